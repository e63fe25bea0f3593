-- Small helpers for the vuk-lua test scripts: checks that count failures,
-- and running a real program with captured output.
local testing = {}

local failures, checks = 0, 0

local function show(value)
    if type(value) == "string" then return string.format("%q", value) end
    return tostring(value)
end

function testing.check(ok, name, detail)
    checks = checks + 1
    if not ok then
        failures = failures + 1
        io.stderr:write("FAIL ", name, detail and ("\n     " .. detail) or "", "\n")
    end
    return ok
end

function testing.eq(actual, expected, name)
    return testing.check(actual == expected, name,
        "expected " .. show(expected) .. "\n     got      " .. show(actual))
end

function testing.matches(text, pattern, name)
    return testing.check(type(text) == "string" and text:find(pattern) ~= nil, name,
        "pattern " .. show(pattern) .. "\n     text    " .. show(text))
end

-- Ends the script: status 0 only when every check passed.
function testing.finish()
    print(string.format("%d checks, %d failed", checks, failures))
    os.exit(failures == 0 and 0 or 1)
end

function testing.quote(text)
    return "'" .. text:gsub("'", "'\\''") .. "'"
end

function testing.readFile(path)
    local file = io.open(path, "rb")
    if not file then return nil end
    local text = file:read("a")
    file:close()
    return text
end

function testing.writeFile(path, text)
    local file = assert(io.open(path, "wb"))
    file:write(text)
    file:close()
end

function testing.tempDir()
    local pipe = assert(io.popen("mktemp -d"))
    local dir = pipe:read("l")
    pipe:close()
    return dir
end

-- Runs program with args. Options: stdin (text), env (name to value; false
-- unsets), dir (working directory). LUA_INIT and LUA_INIT_5_4 are unset unless
-- given. Returns {out, err, status}.
function testing.run(program, args, options)
    options = options or {}
    local dir = testing.tempDir()
    testing.writeFile(dir .. "/stdin", options.stdin or "")
    local env = {LUA_INIT = false, LUA_INIT_5_4 = false}
    for name, value in pairs(options.env or {}) do env[name] = value end
    local words, settings = {"env"}, {}
    for name, value in pairs(env) do
        if value then
            settings[#settings + 1] = testing.quote(name .. "=" .. value)
        else
            words[#words + 1] = "-u " .. name
        end
    end
    table.move(settings, 1, #settings, #words + 1, words)
    words[#words + 1] = testing.quote(program)
    for _, argument in ipairs(args) do words[#words + 1] = testing.quote(argument) end
    local command = table.concat(words, " ") .. " <" .. dir .. "/stdin >" .. dir .. "/out 2>" .. dir .. "/err"
    if options.dir then command = "cd " .. testing.quote(options.dir) .. " && " .. command end
    local _, how, code = os.execute(command)
    local result = {
        out = testing.readFile(dir .. "/out"),
        err = testing.readFile(dir .. "/err"),
        status = how == "exit" and code or -code,
    }
    os.execute("rm -rf " .. testing.quote(dir))
    return result
end

return testing
