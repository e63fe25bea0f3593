-- vuk.log and the log options: line format, levels, the log file.
-- Usage: vuk-lua log.lua path/to/vuk-lua
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")

local program = assert(arg[1], "usage: log.lua path/to/vuk-lua")
local work = testing.tempDir()
local logFile = work .. "/test.log"

local stamp = "%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%d%.%d%d%dZ"

-- Runs code with the log going to a fresh file; returns the file's lines.
local function logLines(code, options)
    os.remove(logFile)
    local args = {"--log-file", logFile}
    for _, option in ipairs(options or {}) do args[#args + 1] = option end
    args[#args + 1] = "-e"
    args[#args + 1] = "local log = require('vuk.log') " .. code
    local result = testing.run(program, args)
    local lines = {}
    for line in (testing.readFile(logFile) or ""):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
    return lines, result
end

-- Each case: code, extra options, the lines expected after the time stamp
-- ("=" starts a line expected as it is).
local cases = {
    {"default threshold", "log.debug('x') log.info('a', 1, nil, true)", {}, {"info  vuk-lua: a\t1\tnil\ttrue"}},
    {"all four at debug", "log.debug('d') log.info('i') log.warn('w') log.error('e')", {"--log-level", "debug"},
     {"debug vuk-lua: d", "info  vuk-lua: i", "warn  vuk-lua: w", "error vuk-lua: e"}},
    {"threshold warn", "log.debug('d') log.info('i') log.warn('w') log.error('e')", {"--log-level", "warning"},
     {"warn  vuk-lua: w", "error vuk-lua: e"}},
    {"off silences all", "log.setlevel('off') log.debug(1) log.info(2) log.warn(3) log.error(4)", {}, {}},
    {"no arguments", "log.info()", {}, {"info  vuk-lua: "}},
    {"__tostring and __name", "log.info(setmetatable({}, {__tostring = function() return 'T' end}))", {},
     {"info  vuk-lua: T"}},
    {"message with a newline", "log.warn('one\\ntwo')", {}, {"warn  vuk-lua: one", "=two"}},
    {"later --log-level wins", "log.info('i') log.error('e')", {"--log-level", "debug", "--log-level", "error"},
     {"error vuk-lua: e"}},
}
for _, case in ipairs(cases) do
    local lines, result = logLines(case[2], case[3])
    testing.eq(result.status, 0, case[1] .. ": status")
    testing.eq(result.out .. result.err, "", case[1] .. ": nothing on stdout or stderr")
    testing.eq(#lines, #case[4], case[1] .. ": line count")
    for i, expected in ipairs(case[4]) do
        if expected:sub(1, 1) == "=" then
            testing.eq(lines[i], expected:sub(2), case[1] .. ": line " .. i)
        else
            testing.matches(lines[i], "^" .. stamp .. " " .. expected:gsub("%p", "%%%0") .. "$", case[1] .. ": line " .. i)
        end
    end
end

-- The time stamp is UTC now.
local before = os.time()
local lines = logLines("log.info('now')")
local stamped = lines[1] and lines[1]:sub(1, 16)
testing.check(stamped == os.date("!%Y-%m-%dT%H:%M", before) or stamped == os.date("!%Y-%m-%dT%H:%M", os.time()),
    "time stamp is UTC", lines[1])

-- Level names from Lua: canonical names back, case-sensitive lookup.
local levelCases = {
    {"warning", "warn"}, {"notice", "info"}, {"critical", "error"}, {"alert", "error"}, {"emergency", "error"},
    {"debug", "debug"}, {"off", "off"}, {"warn", "warn"},
}
local log = require("vuk.log")
testing.eq(log.getlevel(), "info", "default level")
for _, case in ipairs(levelCases) do
    log.setlevel(case[1])
    testing.eq(log.getlevel(), case[2], "setlevel " .. case[1])
end
log.setlevel("error")
for _, bad in ipairs({"Warn", "INFO", "", "verbose", "warn\0junk", "off\0"}) do
    local ok, message = pcall(log.setlevel, bad)
    testing.eq(ok, false, "setlevel " .. bad .. " fails")
    testing.eq(message, "unknown log level '" .. bad .. "'", "setlevel " .. bad .. " message")
end
testing.eq(log.getlevel(), "error", "a refused name leaves the level alone")
testing.check(not pcall(log.setlevel), "setlevel without a name")
log.setlevel("info")

-- Without --log-file the lines go to stderr; --log-file appends.
local result = testing.run(program, {"--log-level", "debug", "-e", "require('vuk.log').debug('to stderr')"})
testing.matches(result.err, "^" .. stamp .. " debug vuk%-lua: to stderr\n$", "lines go to stderr")
testing.eq(result.out, "", "nothing on stdout")
testing.writeFile(logFile, "kept\n")
testing.run(program, {"--log-file", logFile, "-e", "require('vuk.log').info('appended')"})
testing.matches(testing.readFile(logFile), "^kept\n" .. stamp .. " info  vuk%-lua: appended\n$", "log file appends")
-- A log file opened before a bad option stays, and Lua errors still go to stderr.
os.remove(logFile)
result = testing.run(program, {"--log-file", logFile, "-x"})
testing.eq(result.status, 1, "bad option after --log-file")
testing.eq(testing.readFile(logFile), "", "the log file was created")
result = testing.run(program, {"--log-file", logFile, "-e", "error('boom')"})
testing.matches(result.err, "boom", "errors are reported on stderr")

os.execute("rm -rf " .. testing.quote(work))
testing.finish()
