-- vuk-lua beside the stand-alone lua5.4 of the system on the same command
-- lines, scripts, standard input and environment: standard output, standard
-- error (with the program name replaced) and exit status must agree, except
-- for the differences listed at the end, which are checked on both sides.
-- Usage: vuk-lua peer.lua path/to/vuk-lua path/to/lua5.4
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")

local vukLua = assert(arg[1], "usage: peer.lua path/to/vuk-lua path/to/lua5.4")
local lua54 = assert(arg[2], "usage: peer.lua path/to/vuk-lua path/to/lua5.4")

local work = testing.tempDir()
testing.writeFile(work .. "/args.lua", "print(select('#', ...), ...)\n" ..
    "for i = -2, #arg do print(i, arg[i]) end\n")
testing.writeFile(work .. "/-", "print('file named -')\n")
testing.writeFile(work .. "/fail.lua", "local function inner() error('deep') end\ninner()\n")
testing.writeFile(work .. "/object.lua", "error(setmetatable({}, {__tostring = function() return 'as text' end}))\n")
testing.writeFile(work .. "/table.lua", "error({code = 1})\n")
testing.writeFile(work .. "/syntax.lua", "x = = 1\n")
testing.writeFile(work .. "/init.lua", "print('init file', ...)\n")
testing.writeFile(work .. "/mod.lua", "return {name = 'mod'}\n")

local function runBoth(args, options)
    local results = {}
    for name, program in pairs({vuk = vukLua, peer = lua54}) do
        local result = testing.run(program, args, options)
        local escaped = program:gsub("%p", "%%%0")
        result.out = result.out:gsub(escaped, "PROG")
        result.err = result.err:gsub(escaped, "PROG")
        results[name] = result
    end
    return results.vuk, results.peer
end

local shared = {
    {"-e", {"-e", "print(1 + 1)"}},
    {"-e attached and in order", {"-ex = 3", "-e", "print(x * 2)"}},
    {"arg with a script", {"-e", "y = 1", "args.lua", "a", "b c"}},
    {"arg without a script", {"-e", "for i = -1, #arg do print(i, arg[i]) end"}},
    {"-l mod", {"-l", "mod", "-e", "print(mod.name)"}},
    {"-l g=mod", {"-l", "g=mod", "-e", "print(g.name, mod)"}},
    {"-l of a standard library", {"-lstring", "-e", "print(type(string.rep))"}},
    {"-l missing module", {"-l", "no_such_module"}},
    {"-E", {"-E", "-e", "print(x, package.path:find('nowhere', 1, true))"},
     {env = {LUA_INIT = "x = 1", LUA_PATH = "/nowhere/?.lua"}}},
    {"LUA_PATH", {"-e", "print(package.path)"}, {env = {LUA_PATH = "/nowhere/?.lua"}}},
    {"LUA_INIT", {"-e", "print(x)"}, {env = {LUA_INIT = "x = 'init'"}}},
    {"LUA_INIT_5_4 first", {"-e", "print(x)"}, {env = {LUA_INIT = "x = 1", LUA_INIT_5_4 = "x = 2"}}},
    {"LUA_INIT from a file", {"-e", ""}, {env = {LUA_INIT = "@init.lua"}}},
    {"LUA_INIT error", {"-e", "print(1)"}, {env = {LUA_INIT = "error('bad')"}}},
    {"LUA_INIT replacing arg", {"args.lua"}, {env = {LUA_INIT = "arg = 1"}}},
    {"-W between two -e", {"-e", "warn('one')", "-W", "-e", "warn('two', 'three')"}},
    {"warning control messages", {"-e", "warn('@on') warn('a') warn('@off') warn('b') warn('@on') warn('c')"}},
    {"error in -e", {"-e", "error('boom')"}},
    {"error in a script", {"fail.lua"}},
    {"error with __tostring", {"object.lua"}},
    {"error with a table", {"table.lua"}},
    {"error with nil", {"-e", "error()"}},
    {"syntax error", {"syntax.lua"}},
    {"missing script", {"missing.lua"}},
    {"exit status", {"-e", "os.exit(7)"}},
    {"- with arguments", {"-", "p", "q"}, {stdin = "print(...)"}},
    {"-- then -", {"--", "-"}, {stdin = "print('stdin')"}},
    {"-- alone", {"--"}, {stdin = "print('stdin')"}},
    {"stdin script", {}, {stdin = "print('from stdin', #arg)"}},
    {"empty stdin", {}},
    {"stdin not read after -e", {"-e", "print(1)"}, {stdin = "print('stdin')"}},
    {"stdin not read after -v", {"-v"}, {stdin = "print('stdin')"}, firstLine = true},
    {"-v with a script", {"-v", "args.lua"}, firstLine = true},
}

local function compare(name, vuk, peer, firstLineOnly)
    testing.eq(vuk.status, peer.status, name .. ": exit status")
    if firstLineOnly then
        testing.eq(vuk.out:match("^[^\n]*"), peer.out:match("^[^\n]*"), name .. ": first line of stdout")
    else
        testing.eq(vuk.out, peer.out, name .. ": stdout")
    end
    testing.eq(vuk.err, peer.err, name .. ": stderr")
end

for _, case in ipairs(shared) do
    local options = case[3] or {}
    options.dir = work
    local vuk, peer = runBoth(case[2], options)
    compare(case[1], vuk, peer, case.firstLine)
end

-- Bad options: the same first line of the report and status; the usage texts
-- differ because vuk-lua has its own options.
for _, args in ipairs({{"-x"}, {"-e"}, {"-l"}, {"-e", "-v"}, {"-Ex"}, {"-Wx"}, {"-vx"}, {"--x"}}) do
    local vuk, peer = runBoth(args, {dir = work})
    local name = "bad option " .. table.concat(args, " ")
    testing.eq(vuk.status, peer.status, name .. ": exit status")
    testing.eq(vuk.err:match("^[^\n]*"), peer.err:match("^[^\n]*"), name .. ": first line")
    testing.matches(vuk.err, "\n  %-%-log%-file path\n", name .. ": vuk-lua's usage names its log options")
end

-- Known differences.
local vuk, peer
-- 1. The program name: every report above was compared with it replaced.
-- 2. -v: vuk-lua adds a second line naming the product.
vuk, peer = runBoth({"-v"}, {dir = work})
testing.eq(select(2, peer.out:gsub("\n", "")), 1, "lua5.4 -v prints one line")
testing.matches(vuk.out, "\nvuk%-lua %(TALVO Brask 2%.4%.0%)\n$", "vuk-lua -v prints the product line")
-- 3. -i: lua5.4 prints its version and reads standard input interactively;
--    vuk-lua has no interactive mode.
vuk, peer = runBoth({"-i"}, {dir = work, stdin = "print('typed')"})
testing.eq(peer.status, 0, "lua5.4 -i runs")
testing.matches(peer.out, "^Lua 5%.4", "lua5.4 -i prints its version")
testing.eq(vuk.status, 1, "vuk-lua -i fails")
testing.matches(vuk.err, "^PROG: interactive mode is not supported\nusage: PROG ", "vuk-lua -i refuses")
testing.eq(vuk.out, "", "vuk-lua -i runs nothing")
-- 4. An error in a script read from standard input with no script named:
--    the same report, but lua5.4 exits 0 and vuk-lua exits 1.
vuk, peer = runBoth({}, {dir = work, stdin = "error('from stdin')"})
testing.eq(vuk.err, peer.err, "stdin error: same report")
testing.eq(peer.status, 0, "stdin error: lua5.4 exits 0")
testing.eq(vuk.status, 1, "stdin error: vuk-lua exits 1")

os.execute("rm -rf " .. testing.quote(work))
testing.finish()
