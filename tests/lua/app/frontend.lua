-- The command line of vuk-lua, run as a real process: options and their
-- errors, exit statuses, arg, LUA_INIT, standard input, error reports, warnings.
-- Usage: vuk-lua frontend.lua path/to/vuk-lua
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")

local program = assert(arg[1], "usage: frontend.lua path/to/vuk-lua")
local work = testing.tempDir()
testing.writeFile(work .. "/args.lua", "print(select('#', ...), ...)\n" ..
    "local first = 0 while arg[first - 1] do first = first - 1 end\n" ..
    "for i = first, #arg do print(i, arg[i]) end\n")
testing.writeFile(work .. "/-", "print('file named -')\n")
testing.writeFile(work .. "/init.lua", "print('init file')\n")
testing.writeFile(work .. "/syntax.lua", "x = = 1\n")
testing.writeFile(work .. "/tostring.lua",
    "error(setmetatable({}, {__tostring = function() return 'custom report' end}))\n")

local usage = [==[
usage: PROG [options] [script [args]]
Available options are:
  -e stat   execute string 'stat'
  -l mod    require library 'mod' into global 'mod'
  -l g=mod  require library 'mod' into global 'g'
  -v        show version information
  -E        ignore environment variables
  -W        turn warnings on
  --log-file path
            write vuk.log and the diagnostics to 'path', not stderr
  --log-level name
            debug, info (the default), warn, error or off
  --        stop handling options
  -         stop handling options and execute stdin
]==]
local versionLines = "^Lua 5%.4[^\n]*\nvuk%-lua %(TALVO Brask 2%.4%.0%)\n"
local notRun = "print('stdin was run')"

-- status, then out/err exact (PROG stands for the program) or outMatch/errMatch patterns.
local cases = {
    {name = "-v alone", args = {"-v"}, stdin = notRun, status = 0, outMatch = versionLines .. "$", err = ""},
    {name = "-v with a script", args = {"-v", "args.lua", "x"}, status = 0,
     outMatch = versionLines .. "1\tx\n"},
    {name = "-i", args = {"-i"}, status = 1, out = "",
     err = "PROG: interactive mode is not supported\n" .. usage},
    {name = "-i with attached characters", args = {"-ix"}, status = 1,
     err = "PROG: interactive mode is not supported\n" .. usage},
    {name = "-i after other options", args = {"-e", "print(1)", "-i"}, status = 1, out = "",
     err = "PROG: interactive mode is not supported\n" .. usage},
    {name = "-e last", args = {"-e"}, status = 1, err = "PROG: '-e' needs argument\n" .. usage},
    {name = "-e before an option", args = {"-e", "-v"}, status = 1, err = "PROG: '-e' needs argument\n" .. usage},
    {name = "-l last", args = {"-l"}, status = 1, err = "PROG: '-l' needs argument\n" .. usage},
    {name = "unknown option", args = {"-x"}, status = 1, err = "PROG: unrecognized option '-x'\n" .. usage},
    {name = "-E with extra", args = {"-Ex"}, status = 1, err = "PROG: unrecognized option '-Ex'\n" .. usage},
    {name = "-W with extra", args = {"-Wall"}, status = 1, err = "PROG: unrecognized option '-Wall'\n" .. usage},
    {name = "-v with extra", args = {"-version"}, status = 1,
     err = "PROG: unrecognized option '-version'\n" .. usage},
    {name = "long option", args = {"--help"}, status = 1, err = "PROG: unrecognized option '--help'\n" .. usage},
    {name = "--log-level with =", args = {"--log-level=debug"}, status = 1,
     err = "PROG: unrecognized option '--log-level=debug'\n" .. usage},
    {name = "--log-file without value", args = {"--log-file"}, status = 1,
     err = "PROG: unrecognized option '--log-file'\n" .. usage},
    {name = "unknown log level stops before any Lua code", args = {"-e", "print(1)", "--log-level", "loud"},
     status = 1, out = "", err = "PROG: unknown log level 'loud'\n"},
    {name = "log level value may begin with -", args = {"--log-level", "-e"}, status = 1,
     err = "PROG: unknown log level '-e'\n"},
    {name = "log file that cannot be opened", args = {"--log-file", work .. "/missing/x.log", "-e", "print(1)"},
     status = 1, out = "", err = "PROG: " .. work .. "/missing/x.log: No such file or directory\n"},
    {name = "log options after the script are its arguments", args = {"args.lua", "--log-level", "debug"},
     status = 0, out = "2\t--log-level\tdebug\n-1\tPROG\n0\targs.lua\n1\t--log-level\n2\tdebug\n"},
    {name = "arg with options before the script", args = {"-e", "x=1", "args.lua", "a", "b"}, status = 0,
     out = "2\ta\tb\n-3\tPROG\n-2\t-e\n-1\tx=1\n0\targs.lua\n1\ta\n2\tb\n"},
    {name = "arg without a script", args = {"-e", "print(#arg, arg[1], arg[2], arg[-1])"}, status = 0,
     out = "2\t-e\tprint(#arg, arg[1], arg[2], arg[-1])\tnil\n"},
    {name = "attached -e value", args = {"-eprint(7)"}, status = 0, out = "7\n"},
    {name = "-e runs in order", args = {"-e", "x=2", "-e", "print(x*3)"}, status = 0, out = "6\n"},
    {name = "-l g=mod", args = {"-l", "g=vuk.json", "-e", "print(g == require('vuk.json'))"}, status = 0,
     out = "true\n"},
    {name = "-l vuk", args = {"-lvuk", "-e", "print(vuk.version)"}, status = 0, out = "1\n"},
    {name = "-l with a dotted name", args = {"-l", "vuk.log", "-e", "print(_G['vuk.log'] == require('vuk.log'))"},
     status = 0, out = "true\n"},
    {name = "-l missing module", args = {"-l", "no_such_module"}, status = 1,
     errMatch = "^PROG: module 'no_such_module' not found:"},
    {name = "-W between two -e", args = {"-e", "warn('first')", "-W", "-e", "warn('second')"}, status = 0,
     err = "Lua warning: second\n"},
    {name = "warning pieces and control messages",
     args = {"-e", "warn('@on') warn('a', 'b', 'c') warn('@off') warn('hidden') warn('@on') warn('@x') warn('d')"},
     status = 0, err = "Lua warning: abc\nLua warning: d\n"},
    {name = "- runs stdin with arguments", args = {"-", "p", "q"}, stdin = "print(...)", status = 0, out = "p\tq\n"},
    {name = "-- then - names a file", args = {"--", "-"}, stdin = notRun, status = 0, out = "file named -\n"},
    {name = "-- alone runs stdin", args = {"--"}, stdin = "print('from stdin')", status = 0, out = "from stdin\n"},
    {name = "stdin not run after -e", args = {"-e", "print(1)"}, stdin = notRun, status = 0, out = "1\n"},
    {name = "no arguments and empty stdin", args = {}, status = 0, out = "", err = ""},
    {name = "error from stdin without a script fails", args = {}, stdin = "error('boom')", status = 1,
     errMatch = "^PROG: stdin:1: boom\nstack traceback:\n"},
    {name = "error in -e", args = {"-e", "error('boom')"}, status = 1,
     errMatch = "^PROG: %(command line%):1: boom\nstack traceback:\n\t%[C%]: in function 'error'\n"},
    {name = "error with a table value", args = {"-e", "error({})"}, status = 1,
     errMatch = "^PROG: %(error object is a table value%)\nstack traceback:\n"},
    {name = "error with __tostring", args = {"tostring.lua"}, status = 1, out = "", err = "PROG: custom report\n"},
    {name = "error with a non-string __tostring", args = {"-e", "error(setmetatable({}, {__tostring = " ..
     "function() return 1 end}))"}, status = 1, errMatch = "^PROG: %(error object is a table value%)\n"},
    {name = "syntax error in the script", args = {"syntax.lua"}, status = 1,
     err = "PROG: syntax.lua:1: unexpected symbol near '='\n"},
    {name = "missing script", args = {"missing.lua"}, status = 1, err = "PROG: cannot open missing.lua: No such file or directory\n"},
    {name = "script exit status", args = {"-e", "os.exit(3)"}, status = 3},
    {name = "LUA_INIT runs first", args = {"-e", "print(x)"}, env = {LUA_INIT = "x = 'init'"}, status = 0,
     out = "init\n"},
    {name = "LUA_INIT_5_4 wins over LUA_INIT", args = {"-e", "print(x)"},
     env = {LUA_INIT = "x = 'plain'", LUA_INIT_5_4 = "x = 'versioned'"}, status = 0, out = "versioned\n"},
    {name = "LUA_INIT naming a file", args = {"-e", ""}, env = {LUA_INIT = "@init.lua"}, status = 0,
     out = "init file\n"},
    {name = "LUA_INIT error", args = {"-e", "print(1)"}, env = {LUA_INIT = "error('bad init')"}, status = 1,
     out = "", errMatch = "^PROG: LUA_INIT:1: bad init\nstack traceback:\n"},
    {name = "LUA_INIT replacing arg", args = {"args.lua"}, env = {LUA_INIT = "arg = 1"}, status = 1, out = "",
     err = "PROG: 'arg' is not a table\n"},
    {name = "-E ignores LUA_INIT and LUA_PATH", args = {"-E", "-e", "print(x, package.path:find('nowhere', 1, true))"},
     env = {LUA_INIT = "x = 1", LUA_PATH = "/nowhere/?.lua"}, status = 0, out = "nil\tnil\n"},
    {name = "LUA_PATH without -E", args = {"-e", "print(package.path)"}, env = {LUA_PATH = "/nowhere/?.lua"},
     status = 0, out = "/nowhere/?.lua\n"},
}

local function expand(text)
    return text and (text:gsub("PROG", function() return program end))
end

for _, case in ipairs(cases) do
    local result = testing.run(program, case.args, {stdin = case.stdin, env = case.env, dir = work})
    testing.eq(result.status, case.status, case.name .. ": exit status")
    if case.out then testing.eq(result.out, expand(case.out), case.name .. ": stdout") end
    if case.err then testing.eq(result.err, expand(case.err), case.name .. ": stderr") end
    if case.outMatch then testing.matches(result.out, case.outMatch, case.name .. ": stdout") end
    if case.errMatch then
        local pattern = case.errMatch:gsub("PROG", function() return program:gsub("%p", "%%%0") end)
        testing.matches(result.err, pattern, case.name .. ": stderr")
    end
end

-- An empty argv[0] leaves the program name as "vuk-lua".
local result = testing.run("bash", {"-c", "exec -a '' " .. testing.quote(program) .. " -x"})
testing.eq(result.err:match("^[^\n]*"), "vuk-lua: unrecognized option '-x'", "empty argv[0]")

os.execute("rm -rf " .. testing.quote(work))
testing.finish()
