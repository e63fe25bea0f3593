-- Running out of memory inside the vuk modules gives Lua's "not enough
-- memory" error, never a crash: each case runs in a vuk-lua whose address
-- space is limited with ulimit -v, at several limits so that the failure
-- comes at different allocations. Usage: vuk-lua memory.lua path/to/vuk-lua
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")

local program = assert(arg[1], "usage: memory.lua path/to/vuk-lua")

local function limited(kilobytes, code)
    return testing.run("sh", {"-c", 'ulimit -v ' .. kilobytes .. ' && exec "$0" "$@"', program, "-e", code})
end

-- Sanitizer builds reserve far more address space than any limit allows.
if limited(200000, "").status ~= 0 then
    print("vuk-lua does not start with a limited address space (sanitizer build?): skipped")
    os.exit(77)
end

-- Each case builds its input and prints what pcall returned for the call
-- under test: "ok" or the message. Building the input may run out of memory
-- too at the lowest limits; then the case only shows that nothing crashes.
local prelude = "local vuk = require('vuk') local json = vuk.json " ..
    "local function try(f, ...) local ok, r = pcall(f, ...) print(ok and 'ok' or r) end "
local function case(setup, call)
    return prelude .. "local ok, input = pcall(function() " .. setup .. " end) " ..
        "if not ok then print(input) else try(" .. call .. ", input) end"
end
local cases = {
    {"encode a 40 MB string", case("return string.rep('x', 40 * 2^20)", "json.encode"), {150000}},
    {"decode a 60 MB string", case("return '\"' .. string.rep('x', 60 * 2^20) .. '\"'", "json.decode"), {200000}},
    {"encode an 8 MB string", case("return string.rep('x', 8 * 2^20)", "json.encode"), {30000, 70000, 100000}},
    {"decode a 12 MB string", case("return '\"' .. string.rep('x', 12 * 2^20) .. '\"'", "json.decode"),
     {30000, 45000, 70000}},
    {"encode a million numbers", case("local t = {} for i = 1, 1e6 do t[i] = i * 0.5 end return t", "json.encode"),
     {40000, 50000}},
    {"decode 600000 numbers", case("return '[' .. string.rep('1,', 6e5) .. '1]'", "json.decode"), {18000, 26000}},
    {"decode 200000 members", case("local p = {} for i = 1, 2e5 do p[i] = '\"k' .. i .. '\":[' .. i .. ']' end " ..
        "return '{' .. table.concat(p, ',') .. '}'", "json.decode"), {45000, 70000}},
    {"validate 30000 objects", case("local t = json.array() for i = 1, 3e4 do t[i] = {name = 'item' .. i} end return t",
        "function(t) return json.validate({type = 'array', uniqueItems = true, items = {properties = " ..
        "{name = {type = 'string', pattern = '^item[0-9]+$'}}}}, t) end"), {12000, 14000}},
}
local outcomes = {}
for _, c in ipairs(cases) do
    for _, kilobytes in ipairs(c[3]) do
        local result = limited(kilobytes, c[2])
        local name = c[1] .. " in " .. kilobytes .. " kB"
        testing.eq(result.status, 0, name .. ": exit status")
        testing.check(result.out == "ok\n" or result.out == "not enough memory\n", name .. ": result",
            result.out .. result.err)
        outcomes[result.out] = (outcomes[result.out] or 0) + 1
    end
end
-- The limits are chosen so that both outcomes occur.
testing.check(outcomes["ok\n"] and outcomes["not enough memory\n"], "both outcomes occur")

testing.finish()
