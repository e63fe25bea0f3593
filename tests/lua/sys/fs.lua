-- vuk.fs on real files, directories and links in a temporary directory.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local fs = require("vuk.fs")

local work = testing.tempDir()
local function path(name) return work .. "/" .. name end

-- The system's text for an error number, as io.open reports it.
local function systemText(file)
    local _, message, code = io.open(file)
    return message:sub(#file + 3), code
end
local missingText = systemText("/nonexistent/x")

local function openDescriptors()
    local count = 0
    for _ in io.popen("ls /proc/" .. require("vuk.sys").pid() .. "/fd"):lines() do count = count + 1 end
    return count
end

testing.writeFile(path("file"), "x")
assert(os.execute("ln -s file " .. path("link") .. " && ln -s gone " .. path("dangling") .. " && mkdir " .. path("empty")))

-- exists and islink: a dangling link is told apart from a missing file.
local existsCases = {
    {"/", "dir", false}, {"/etc/passwd", "file", false}, {"", false, false}, {path("none"), false, false},
    {path("file"), "file", false}, {path("link"), "file", true}, {path("dangling"), false, true},
    {path("empty"), "dir", false}, {path("file") .. "/x", false, false},
}
for _, case in ipairs(existsCases) do
    testing.eq(fs.exists(case[1]), case[2], "exists " .. case[1])
    testing.eq(fs.islink(case[1]), case[3], "islink " .. case[1])
end

-- A path that cannot be checked is no missing path: nil and the reason.
local odd = testing.tempDir()
local loop = odd .. "/loop"
assert(os.execute("ln -s loop " .. loop))
local loopText = select(2, io.open(loop))
local cannotCheck = {{"exists", loop}, {"exists", loop .. "/x"}, {"islink", loop .. "/x"}}
local closed = odd .. "/closed"
assert(os.execute("mkdir " .. closed .. " && touch " .. closed .. "/x && chmod 000 " .. closed))
-- root reads a folder with mode 000 all the same.
local idPipe = assert(io.popen("id -u"))
local isRoot = idPipe:read("l") == "0"
idPipe:close()
if not isRoot then
    table.insert(cannotCheck, {"exists", closed .. "/x"})
    table.insert(cannotCheck, {"islink", closed .. "/x"})
end
for _, case in ipairs(cannotCheck) do
    local result, message = fs[case[1]](case[2])
    testing.eq(result, nil, case[1] .. " " .. case[2])
    testing.matches(message, "^" .. case[2]:gsub("%p", "%%%0") .. ": ", case[1] .. " names the path")
end
testing.eq(fs.islink(loop), true, "a loop of links is a link")
testing.eq(select(2, fs.mkdir(loop)), loopText, "mkdir through a loop names the loop")
assert(os.execute("chmod 700 " .. closed))
os.execute("rm -rf " .. testing.quote(odd))

-- Paths with a zero byte are refused, never cut at the zero.
for _, name in ipairs({"exists", "islink", "listdir", "mkdir", "mtime", "realpath"}) do
    local ok, message = pcall(fs[name], path("made") .. "\0/../../cut")
    testing.check(not ok, name .. " refuses a zero byte")
    testing.matches(message, "^bad argument #1 to '[%w.]*" .. name .. "' %(contains a zero byte%)$", name .. " message")
    ok, message = pcall(fs[name], {})
    testing.matches(message, "bad argument #1 .*string expected, got table", name .. " of a table")
end
testing.eq(fs.exists(path("made")), false, "nothing was created for a path with a zero byte")

-- mkdir creates every level, accepts what exists, names the prefix that failed.
testing.eq(fs.mkdir(path("a/b//c/")), true, "mkdir a/b/c")
testing.eq(fs.exists(path("a/b/c")), "dir", "a/b/c exists")
testing.eq(fs.mkdir(path("a/b/c")), true, "mkdir again")
local notDirectory, notDirectoryCode = systemText("/etc/passwd/x")
local results = table.pack(fs.mkdir("/etc/passwd/x"))
testing.eq(results[1], nil, "mkdir under a file")
testing.eq(results[2], "/etc/passwd: " .. notDirectory, "mkdir under a file: message names the prefix")
testing.eq(results[3], 20, "mkdir under a file: ENOTDIR")
testing.eq(notDirectoryCode, 20, "the system's ENOTDIR")
results = table.pack(fs.mkdir(path("file")))
testing.eq(results[2], path("file") .. ": " .. notDirectory, "mkdir of a file")

-- listdir: names without "." and "..", errors with the path.
local names = fs.listdir(work)
table.sort(names)
testing.eq(table.concat(names, " "), "a dangling empty file link", "listdir")
testing.eq(next(fs.listdir(path("empty"))), nil, "empty directory")
results = table.pack(fs.listdir("/nonexistent"))
testing.eq(results.n, 3, "listdir of a missing directory: three results")
testing.eq(results[2], "/nonexistent: " .. missingText, "listdir message")
testing.eq(results[3], 2, "listdir ENOENT")
testing.eq(select(3, fs.listdir(path("file"))), 20, "listdir of a file")
-- A directory with many entries, and no descriptor left open on any path.
assert(os.execute("mkdir " .. path("many") .. " && cd " .. path("many") .. " && seq 1 3000 | xargs touch"))
local before = openDescriptors()
for _ = 1, 50 do
    testing.eq(#fs.listdir(path("many")), 3000, "3000 entries")
    fs.listdir("/nonexistent")
    fs.listdir(path("file"))
end
testing.eq(openDescriptors(), before, "listdir leaves no descriptor open")

-- Empty paths are missing files, reported without a path.
for _, name in ipairs({"listdir", "mkdir", "mtime", "realpath"}) do
    results = table.pack(fs[name](""))
    testing.eq(results[1], nil, name .. " of an empty path")
    testing.eq(results[2], missingText, name .. " of an empty path: message")
    testing.eq(results[3], 2, name .. " of an empty path: code")
end

-- mtime in whole seconds; realpath resolves links, "." and "..".
assert(os.execute("touch -d @1000000000.7 " .. path("file")))
testing.eq(fs.mtime(path("file")), 1000000000, "mtime")
testing.eq(math.type(fs.mtime(path("file"))), "integer", "mtime is an integer")
testing.eq(select(3, fs.mtime(path("none"))), 2, "mtime of a missing file")
local realWork = fs.realpath(work)
testing.eq(fs.realpath(path("link")), realWork .. "/file", "realpath follows links")
testing.eq(fs.realpath(path("a/b/../b/./c")), realWork .. "/a/b/c", "realpath resolves . and ..")
testing.eq(fs.realpath("/tmp/../tmp/."), fs.realpath("/tmp"), "realpath /tmp/../tmp/.")
testing.eq(select(2, fs.realpath(path("dangling"))), path("dangling") .. ": " .. missingText, "realpath of a dangling link")

-- tempdir follows TMPDIR, TMP, TEMP.
local program = arg[-1]
local run = testing.run(program, {"-e", "io.write(require('vuk.fs').tempdir())"},
    {env = {TMPDIR = "", TMP = "/var/tmp///", TEMP = false}})
testing.eq(run.out, "/var/tmp", "tempdir from TMP")
run = testing.run(program, {"-e", "io.write(require('vuk.fs').tempdir())"}, {env = {TMPDIR = false, TMP = false, TEMP = false}})
testing.eq(run.out, "/tmp", "tempdir default")

os.execute("rm -rf " .. testing.quote(work))
testing.finish()
