-- vuk.sys: clock and sleep, the environment, directories, process id.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local sys = require("vuk.sys")
local program = arg[-1]

testing.eq(sys.platform, "linux", "platform")

-- The clock never goes back; sleep waits at least as long as asked.
local start = sys.clock()
testing.eq(math.type(start), "float", "clock is a float")
sys.sleep(0)
sys.sleep(-5)
testing.check(sys.clock() - start < 1000, "sleep of 0 or less returns at once")
local before = sys.clock()
sys.sleep(60)
testing.check(sys.clock() - before >= 60, "sleep(60) waits 60 ms")
-- Numbers that cannot be a sleep are refused, never cast.
for _, value in ipairs({math.huge, -math.huge, 0 / 0, 1e300, 9.3e12}) do
    local ok, message = pcall(sys.sleep, value)
    testing.check(not ok, "sleep(" .. tostring(value) .. ") is refused")
    testing.matches(message, "bad argument #1 to '[%w.]*sleep' %(a finite number of milliseconds expected%)",
        "sleep(" .. tostring(value) .. ") message")
end
testing.matches(select(2, pcall(sys.sleep, "x")), "number expected, got string", "sleep of a string")

-- The environment: read, set, remove, and the errors of each.
testing.eq(select("#", sys.env("VUK_NO_SUCH_VARIABLE")), 0, "a missing variable gives no result")
testing.eq(sys.env("VUK_TEST_X", "1"), true, "set")
testing.eq(sys.env("VUK_TEST_X"), "1", "get")
testing.eq(sys.env("VUK_TEST_X", 25), true, "set a number")
testing.eq(sys.env("VUK_TEST_X"), "25", "a number is set as text")
testing.eq(sys.env().VUK_TEST_X, "25", "the whole environment")
testing.eq(sys.env(nil).PATH, os.getenv("PATH"), "env(nil) is the whole environment")
testing.eq(sys.env("VUK_TEST_X", false), true, "remove with false")
testing.eq(sys.env("VUK_TEST_X"), nil, "removed")
sys.env("VUK_TEST_X", "1")
testing.eq(sys.env("VUK_TEST_X", false), true, "remove with false after a set")
testing.eq(os.getenv("VUK_TEST_X"), nil, "removed for the process")
local results = table.pack(sys.env("A=B", "1"))
testing.eq(results[1], nil, "a name with '='")
testing.matches(results[2], "^A=B: ", "the message names the variable")
testing.eq(results[3], 22, "EINVAL")
local refused = {
    {{"X", true}, "bad argument #2 to '[%w.]*env' %(string expected, got boolean%)"},
    {{"X", {}}, "bad argument #2 to '[%w.]*env' %(string expected, got table%)"},
    -- Only false removes; a nil passed by mistake is refused.
    {{"X", nil}, "bad argument #2 to '[%w.]*env' %(string or false expected, got nil%)"},
    {{"X\0Y", "1"}, "bad argument #1 to '[%w.]*env' %(contains a zero byte%)"},
    {{"X", "1\0rest"}, "bad argument #2 to '[%w.]*env' %(contains a zero byte%)"},
    {{"X\0Y"}, "bad argument #1 to '[%w.]*env' %(contains a zero byte%)"},
    {{{}}, "bad argument #1 to '[%w.]*env' %(string expected, got table%)"},
}
for _, case in ipairs(refused) do
    local ok, message = pcall(sys.env, table.unpack(case[1], 1, 2))
    testing.check(not ok, "refused: " .. case[2])
    testing.matches(message, case[2], "message: " .. case[2])
end
testing.eq(sys.env("X"), nil, "nothing was set by a refused call")

-- Directories and the process id.
local exe = io.popen("readlink -f " .. testing.quote(program)):read("l")
testing.eq(sys.exedir(), exe:match("^(.*)/[^/]*$"), "exedir")
testing.eq(math.type(sys.pid()), "integer", "pid is an integer")
local homeCases = {{"/home/someone", "/home/someone\n"}, {"", "nil\tno home directory in the environment\n"},
                   {false, "nil\tno home directory in the environment\n"}}
for _, case in ipairs(homeCases) do
    local run = testing.run(program, {"-e", "print(require('vuk.sys').homedir())"}, {env = {HOME = case[1]}})
    testing.eq(run.out, case[2], "homedir with HOME " .. tostring(case[1]))
end
local run = testing.run(program, {"-e", "io.write(require('vuk.sys').pid() == tonumber(io.open('/proc/self/stat')" ..
    ":read('a'):match('^%d+')) and 'same' or 'different')"})
testing.eq(run.out, "same", "pid is the process id")

testing.finish()
