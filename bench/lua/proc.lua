-- Starts a short program many times with vuk.proc.run (output captured through
-- pipes under a poll loop) and, as the peer, with Lua's io.popen reading the
-- same output, and prints runs per second each way and the ratio.
-- Run with vuk-lua: vuk-lua proc.lua [runs]
local proc = require("vuk.proc")
local sys = require("vuk.sys")

local runs = tonumber(arg[1]) or 300
local argv = {"echo", "hello"}

local function measure(name, once)
    once()
    local start = sys.clock()
    for _ = 1, runs do once() end
    local seconds = (sys.clock() - start) / 1000
    print(string.format("%-28s %8.0f runs/s", name, runs / seconds))
    return runs / seconds
end

local ours = measure("vuk.proc.run", function()
    local result = assert(proc.run(argv, {timeout = 10000}))
    assert(result.stdout == "hello\n")
end)
local peer = measure("io.popen (peer)", function()
    local pipe = assert(io.popen("echo hello"))
    assert(pipe:read("a") == "hello\n")
    pipe:close()
end)
print(string.format("vuk.proc.run / io.popen: %.2f", ours / peer))
