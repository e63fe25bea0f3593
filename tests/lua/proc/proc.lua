-- vuk.proc with real child processes: results, time-outs that bound the whole
-- run, the output limit, what children inherit, zombies, leaks, bad input.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local proc = require("vuk.proc")
local sys = require("vuk.sys")
local fs = require("vuk.fs")

local program = arg[-1]
local work = testing.tempDir()
local missingText = select(2, io.open("/nonexistent/x")):match(": (.*)$")

local function run(argv, options)
    local result, message = proc.run(argv, options)
    return result or {message = message}
end

-- Descriptors of this process, and its children that the system still lists
-- (running or zombie).
local function openDescriptors() return #fs.listdir("/proc/self/fd") end
local function children()
    local count, me = 0, sys.pid()
    for _, name in ipairs(fs.listdir("/proc")) do
        local stat = name:match("^%d+$") and testing.readFile("/proc/" .. name .. "/stat")
        local parent = stat and stat:match("%) %S+ (%d+)")
        if parent and tonumber(parent) == me then count = count + 1 end
    end
    return count
end

-- The cases of the interface.
local cases = {
    {{"true"}, nil, {code = 0, stdout = "", stderr = "", timedOut = false, truncated = false}},
    {{"sh", "-c", "exit 3"}, nil, {code = 3}},
    {{"sh", "-c", "kill -TERM $$"}, nil, {code = 143}},
    {{"cat"}, {stdin = "abc"}, {stdout = "abc"}},
    {{"cat"}, nil, {stdout = "", code = 0}},
    {{"cat"}, {stdin = ""}, {stdout = ""}},
    {{"cat"}, {stdin = "a\0b"}, {stdout = "a\0b"}},
    {{"sh", "-c", "echo out; echo err >&2"}, nil, {stdout = "out\n", stderr = "err\n"}},
    {{"sh", "-c", "echo out; echo err >&2; echo more"}, {mergeStderr = true}, {stdout = "out\nerr\nmore\n", stderr = ""}},
    {{"pwd"}, {cwd = "/tmp"}, {stdout = fs.realpath("/tmp") .. "\n"}},
    {{"printf", "%s|", 1, 2.5, "x y"}, nil, {stdout = "1|2.5|x y|"}},
    {{"sh", "-c", "echo $X; echo ${HOME:-none}"}, {env = {HOME = false, X = "1"}}, {stdout = "1\nnone\n"}},
    {{"sh", "-c", "echo $X"}, {env = {X = 42}}, {stdout = "42\n"}},
    {{"no-such-program"}, nil, {message = "no-such-program: not found on PATH"}},
    -- A path names what is wrong with it; a missing cwd names the folder.
    {{"./missing"}, nil, {message = "./missing: " .. missingText}},
    {{"/nonexistent/program"}, nil, {message = "/nonexistent/program: " .. missingText}},
    {{"/tmp"}, nil, {message = "/tmp: Is a directory"}},
    {{"/etc/passwd"}, nil, {message = "/etc/passwd: Permission denied"}},
    {{"pwd"}, {cwd = "/nonexistent"}, {message = "cwd '/nonexistent': " .. missingText}},
    {{"pwd"}, {cwd = "/etc/passwd"}, {message = "cwd '/etc/passwd': Not a directory"}},
    -- Every signal at its default, the C library's own two included.
    {{"sh", "-c", "grep SigIgn /proc/self/status"}, nil, {stdout = "SigIgn:\t0000000000000000\n"}},
    -- A time-out of 0 waits for nothing.
    {{"sleep", "5"}, {timeout = 0}, {timedOut = true}},
    {{"true"}, {env = {PATH = false}}, {message = "true: not found on PATH"}},
}
for _, case in ipairs(cases) do
    local name = "run " .. table.concat(case[1], " ", 1, #case[1]):gsub("%z", "\\0")
    local result = run(case[1], case[2])
    for key, value in pairs(case[3]) do testing.eq(result[key], value, name .. ": " .. key) end
end

-- Misuse raises, naming what is wrong; a zero byte is never cut.
local misuse = {
    {{"ls"}, "^argv must be a table, not a string$", true},
    {{{}}, "^argv must hold at least the program name$"},
    {{{"echo", true}}, "^argv%[2%] is not a string$"},
    {{{"echo", "a\0b"}}, "^argv%[2%] contains a zero byte$"},
    {{{"echo"}, 5}, "^the options must be a table, not a number$"},
    {{{"echo"}, {timeout = "soon"}}, "^timeout must be a number of milliseconds %(0 or more%)$"},
    {{{"echo"}, {timeout = 0 / 0}}, "^timeout must be a number of milliseconds %(0 or more%)$"},
    {{{"echo"}, {timeout = -1}}, "^timeout must be a number of milliseconds %(0 or more%)$"},
    {{{"echo"}, {outputLimit = -1}}, "^outputLimit must be a number of bytes$"},
    {{{"echo"}, {env = "X=1"}}, "^env must be a table of names and values$"},
    {{{"echo"}, {env = {[1] = "x"}}}, "^env: every name must be a string$"},
    {{{"echo"}, {env = {["A=B"] = "1"}}}, "^env: 'A=B' is not a usable variable name$"},
    {{{"echo"}, {env = {["A\0B"] = "1"}}}, "^env: 'A' is not a usable variable name$"},
    {{{"echo"}, {env = {X = true}}}, "^env: the value of 'X' must be a string or false$"},
    {{{"echo"}, {env = {X = "1\0"}}}, "^env: the value of 'X' contains a zero byte$"},
    {{{"echo"}, {cwd = "/tmp\0/x"}}, "^cwd contains a zero byte$"},
}
for _, fn in ipairs({"run", "spawn"}) do
    for _, case in ipairs(misuse) do
        local ok, message = pcall(proc[fn], table.unpack(case[1], 1, 2))
        testing.check(not ok, fn .. " raises " .. case[2])
        testing.matches(message, case[2], fn .. " message " .. case[2])
    end
end
testing.matches(select(2, pcall(proc.spawn, {"echo"}, {stdout = "a\0b"})), "^stdout contains a zero byte$",
    "spawn refuses an output path with a zero byte")
testing.matches(select(2, pcall(proc.which, "s\0h")), "%(contains a zero byte%)", "which refuses a zero byte")

-- One deadline covers waiting and reading: a grandchild that holds the
-- pipes, even one in its own session, does not hold up the return.
for _, script in ipairs({"sleep 30 & exit 0", "setsid sleep 5 & exit 0", "exec sleep 30"}) do
    local start = sys.clock()
    local result = run({"sh", "-c", script}, {timeout = 300})
    local took = sys.clock() - start
    testing.eq(result.timedOut, true, script .. ": timed out")
    testing.eq(result.code, -1, script .. ": code")
    testing.check(took >= 300 and took < 5000, script .. ": returns after the time-out", tostring(took))
end
local early = run({"sh", "-c", "echo before; sleep 30"}, {timeout = 300})
testing.eq(early.stdout, "before\n", "output before the time-out is kept")

-- The output limit kills the group and says so.
local limited = run({"yes"}, {outputLimit = 100000})
testing.eq(limited.truncated, true, "yes: truncated")
testing.eq(#limited.stdout, 100000, "yes: exactly the limit kept")
testing.eq(limited.code, -1, "yes: code")
limited = run({"sh", "-c", "yes out & yes err >&2"}, {outputLimit = 50000})
testing.eq(#limited.stdout + #limited.stderr, 50000, "the limit covers both streams")
limited = run({"yes"})
testing.eq(limited.truncated, true, "yes under the default limit")
testing.eq(#limited.stdout, 64 * 1024 * 1024, "the default limit is 64 MiB")
limited = nil
testing.eq(run({"head", "-c", "1000", "/dev/zero"}, {outputLimit = 1000}).truncated, false, "output at the limit")

-- Children start clean: default signal dispositions and an empty mask, and
-- no descriptor of this process but the three standard ones, even files it
-- opened without close-on-exec and the log file.
local fdScript = "for f in /proc/$$/fd/*; do echo ${f##*/}; done"
local kept = io.open(work .. "/kept", "w")
testing.eq(run({"sh", "-c", fdScript}).stdout, "0\n1\n2\n3\n", "only the standard descriptors (3 is the shell's glob)")
kept:close()
-- Signals 32 and 33 are the C library's own, which it sets up itself.
local function standardSignals(status, field)
    return tonumber(status:match("\n" .. field .. ":%s+(%x+)\n"), 16) & 0x7fffffff
end
local status = run({"cat", "/proc/self/status"}).stdout
testing.eq(standardSignals(status, "SigIgn"), 0, "no ignored signals")
testing.eq(standardSignals(status, "SigBlk"), 0, "no blocked signals")
local child = testing.run("sh", {"-c", 'trap "" PIPE; exec "$0" "$@"', program, "--log-file", work .. "/log", "-e",
    "local r = require('vuk.proc').run({'sh', '-c', '" .. fdScript .. "; cat /proc/self/status'}) " ..
    "io.write(r.stdout)"})
testing.matches(child.out, "^0\n1\n2\n3\n", "a host with a log file: only the standard descriptors")
testing.eq(standardSignals(child.out, "SigIgn"), 0, "a host that ignores SIGPIPE: the child does not")
-- A host whose standard streams are closed still gives its child pipes.
child = testing.run("sh", {"-c", 'exec "$0" "$@" <&- 2>&-', program, "-e",
    "local r = require('vuk.proc').run({'cat'}, {stdin = 'through'}) io.write(r.stdout, r.code)"})
testing.eq(child.out, "through0", "with standard input and error closed")

-- A relative program name is looked up from cwd, a bare one on env's PATH.
fs.mkdir(work .. "/bin")
testing.writeFile(work .. "/bin/tool", "#!/bin/sh\necho tool in $(pwd)\n")
assert(os.execute("chmod +x " .. work .. "/bin/tool"))
local realBin = fs.realpath(work .. "/bin")
testing.eq(run({"./tool"}, {cwd = work .. "/bin"}).stdout, "tool in " .. realBin .. "\n", "relative name with cwd")
testing.eq(run({"bin/tool"}, {cwd = work}).stdout, "tool in " .. fs.realpath(work) .. "\n", "relative path with cwd")
testing.eq(run({"tool"}, {env = {PATH = work .. "/bin"}}).stdout, "tool in " .. fs.realpath(".") .. "\n",
    "PATH from env")
testing.eq(run({"tool"}, {env = {PATH = "bin"}, cwd = work}).stdout, "tool in " .. fs.realpath(work) .. "\n",
    "relative PATH entry from cwd")
testing.eq(proc.which("sh"):sub(1, 1), "/", "which finds sh on PATH")
testing.eq(proc.which("./missing"), nil, "which of a missing path")
testing.eq(proc.which(""), nil, "which of an empty name")
testing.eq(proc.which(work .. "/bin/tool"), work .. "/bin/tool", "which of an absolute path")

-- spawn: handles, wait, kill with a signal and a grace, output files.
local handle = proc.spawn({"sleep", "60"})
testing.matches(tostring(handle), "^vuk%.proc%.handle %(pid %d+%)$", "tostring")
testing.eq(handle.pid, tonumber(tostring(handle):match("%d+")), "pid field")
testing.eq(handle:alive(), true, "alive")
testing.eq(handle:kill(), 137, "kill")
testing.eq(handle:alive(), false, "not alive after kill")
testing.eq(handle:kill(), 137, "kill again")
testing.eq(handle:wait(), 137, "wait after kill")
handle = proc.spawn({"sh", "-c", "exit 4"})
testing.eq(handle:wait(5000), 4, "wait for an exit")
handle = proc.spawn({"sleep", "60"})
local results = table.pack(handle:wait(50))
testing.eq(results[1], nil, "wait times out")
testing.eq(results[2], "the process is still running", "wait time-out message")
testing.eq(handle:kill("TERM"), 143, "kill with TERM")
handle = proc.spawn({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"})
sys.sleep(100)
local start = sys.clock()
testing.eq(handle:kill("SIGTERM", 200), 137, "a process that ignores TERM is killed after the grace")
testing.check(sys.clock() - start >= 200, "the grace was given")
testing.eq(proc.spawn({"sleep", "60"}):kill(15, 1000), 143, "kill with a signal number")
testing.matches(select(2, pcall(handle.kill, handle, "NOPE")), "unknown signal 'NOPE'", "unknown signal name")
testing.matches(select(2, pcall(handle.kill, handle, 99)), "not a signal number", "unknown signal number")
testing.matches(select(2, pcall(handle.wait, handle, -1)), "0 or more", "negative wait")
testing.matches(select(2, pcall(handle.wait, handle, 0 / 0)), "0 or more", "NaN wait")
handle = proc.spawn({"sh", "-c", "echo out; echo err >&2"}, {stdout = work .. "/out", stderr = work .. "/err"})
handle:wait(5000)
handle = proc.spawn({"sh", "-c", "echo again"}, {stdout = work .. "/out"})
handle:wait(5000)
testing.eq(testing.readFile(work .. "/out"), "out\nagain\n", "spawn appends standard output")
testing.eq(testing.readFile(work .. "/err"), "err\n", "spawn writes standard error")
handle = proc.spawn({"sh", "-c", "echo both >&2"}, {stdout = work .. "/merged", mergeStderr = true})
handle:wait(5000)
testing.eq(testing.readFile(work .. "/merged"), "both\n", "spawn merges standard error")
results = table.pack(proc.spawn({"true"}, {stdout = work .. "/none/out"}))
testing.eq(results[2], work .. "/none/out: " .. missingText, "spawn with an output file that cannot be opened")
testing.eq(select(2, proc.spawn({"no-such-program"})), "no-such-program: not found on PATH", "spawn of a missing program")

-- spawn with pipes: chunks and lines as they come, the end, time-outs,
-- stdin text, the buffer bound, and pipes closed by kill.
local function collect(handle, timeout)
    local got = {}
    for line, stream in handle:lines(timeout) do got[#got + 1] = stream .. ":" .. line end
    return table.concat(got, "|")
end
local streaming = {
    {{"sh", "-c", "echo one; echo two >&2; printf three"}, {stdout = "pipe", stderr = "pipe"},
        "stdout:one|stderr:two|stdout:three"},
    {{"sh", "-c", "echo one; echo two >&2"}, {stdout = "pipe", stderr = "merge"}, "stdout:one|stdout:two"},
    {{"sh", "-c", "echo out; echo err >&2"}, {stdout = "pipe"}, "stdout:out"},
    {{"sh", "-c", "echo out; echo err >&2"}, {stderr = "pipe"}, "stderr:err"},
    {{"cat"}, {stdout = "pipe", stdin = "a\n\nb\0c"}, "stdout:a|stdout:|stdout:b\0c"},
    {{"printf", "%s", string.rep("x", 25)}, {stdout = "pipe", outputLimit = 10}, "stdout:xxxxxxxxxx|stdout:xxxxxxxxxx|stdout:xxxxx"},
    {{"true"}, {stdout = "pipe"}, ""},
}
for _, case in ipairs(streaming) do
    local name = "lines of " .. table.concat(case[1], " ")
    local handle = assert(proc.spawn(case[1], case[2]))
    testing.eq(collect(handle, 5000), case[3], name)
    testing.eq(handle:read(5000), nil, name .. ": nil after the end")
    handle:wait(5000)
end
local big = string.rep("0123456789", 100000)
handle = assert(proc.spawn({"cat"}, {stdout = "pipe", stdin = big}))
local pieces, largest = {}, 0
for chunk in handle.read, handle do
    pieces[#pieces + 1] = chunk
    largest = math.max(largest, #chunk)
end
testing.eq(table.concat(pieces), big, "read gives the whole output in chunks")
testing.check(largest <= 65536, "read gives at most 64 KiB at a time", tostring(largest))
testing.eq(handle:wait(5000), 0, "cat ended")

handle = assert(proc.spawn({"sh", "-c", "echo first; sleep 30"}, {stdout = "pipe"}))
local nextLine = handle:lines(100)
testing.eq(nextLine(), "first", "a line before the pause")
results = table.pack(nextLine())
testing.eq(results[1], nil, "lines time out")
testing.eq(results[2], "timeout", "lines time-out message")
results = table.pack(handle:read(50))
testing.eq(results[2], "timeout", "read times out")
testing.eq(handle:kill(), 137, "kill a streaming process")
testing.eq(handle:read(1000), nil, "kill closes the pipes")
-- A line that stays unfinished is not given out until it ends or fills the bound.
handle = assert(proc.spawn({"sh", "-c", "printf part; sleep 0.2; echo ial"}, {stdout = "pipe"}))
testing.eq(handle:lines(5000)(), "partial", "an unfinished line waits for its end")
handle:wait(5000)
-- A process that writes more than anyone reads is held up by the pipe, not
-- buffered here: the handle holds no more than the bound.
handle = assert(proc.spawn({"yes"}, {stdout = "pipe", outputLimit = 1000}))
testing.eq(handle:lines(5000)(), "y", "yes: a line")
sys.sleep(100)
testing.eq(handle:alive(), true, "a writer nobody reads waits on the pipe")
testing.eq(handle:kill(), 137, "and is killed")
testing.matches(select(2, pcall(proc.spawn({"true"}).read, proc.spawn({"true"}))), "is a pipe",
    "read without a pipe raises")
-- A collected handle closes its pipes: a writer then ends on SIGPIPE and is reaped.
handle = nil
collectgarbage()
local descriptorsBefore, childrenBefore = openDescriptors(), children()
for _ = 1, 20 do proc.spawn({"yes"}, {stdout = "pipe", stderr = "pipe"}) end
collectgarbage()
collectgarbage()
local deadline = sys.clock() + 5000
while children() > childrenBefore and sys.clock() < deadline do
    sys.sleep(20)
    run({"true"})
end
testing.eq(openDescriptors(), descriptorsBefore, "collected handles close their pipes")
-- At most as many: a child of an earlier case may still have been counted before.
local childrenAfter = children()
testing.check(childrenAfter <= childrenBefore, "writers of collected handles end and are reaped",
    string.format("%d children, %d before", childrenAfter, childrenBefore))

-- Dropped handles leave no zombie: reaped when collected, or by a later call.
local before = children()
proc.spawn({"true"})
proc.spawn({"sleep", "0.2"})
sys.sleep(100)
collectgarbage()
collectgarbage()
sys.sleep(300)
proc.which("sh")
run({"true"})
testing.eq(children(), before, "no zombie from dropped handles")

-- A few hundred runs of every kind leave descriptors and children flat.
local descriptors = openDescriptors()
before = children()
for i = 1, 300 do
    local kind = i % 6
    if kind == 0 then
        run({"true"})
    elseif kind == 1 then
        run({"cat"}, {stdin = string.rep("x", 100000)})
    elseif kind == 2 then
        run({"pwd"}, {cwd = "/nonexistent"})
    elseif kind == 3 then
        run({"sh", "-c", "sleep 5 & echo x"}, {timeout = 20})
    elseif kind == 4 then
        proc.spawn({"sleep", "60"}):kill()
    else
        run({"head", "-c", "100000", "/dev/zero"}, {outputLimit = 1000})
    end
end
testing.eq(openDescriptors(), descriptors, "descriptors stay flat over 300 runs")
testing.eq(children(), before, "children stay flat over 300 runs")

os.execute("rm -rf " .. testing.quote(work))
testing.finish()
