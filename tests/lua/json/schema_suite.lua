-- vuk.json.validate against the JSON Schema Test Suite (Debian package
-- json-schema-test-suite). The gate: every draft-04 test passes except the
-- expected failures listed below, each with its reason, and those fail. The
-- pass rates of draft-04's optional tests and of drafts 6 and 7 are printed
-- only: the validator implements draft-04.
-- Usage: vuk-lua schema_suite.lua /usr/share/json-schema-test-suite/tests
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local json = require("vuk.json")

local root = arg[1] or "/usr/share/json-schema-test-suite/tests"
if not testing.readFile(root .. "/draft4/type.json") then
    print("the JSON Schema Test Suite is not installed at " .. root .. ": skipped")
    os.exit(77)
end

local otherDocument = "needs another document (references to other documents are not supported)"
local byId = "refers to a subschema by its 'id' (not supported)"
-- "file|group" for a whole group, "file|group|test" for one test.
local expectedFailures = {
    ["refRemote.json"] = otherDocument,
    ["definitions.json|valid definition"] = otherDocument .. ": the draft-04 meta-schema",
    ["definitions.json|invalid definition"] = otherDocument .. ": the draft-04 meta-schema",
    ["ref.json|remote ref, containing refs itself"] = otherDocument .. ": the draft-04 meta-schema",
    ["ref.json|Recursive references between schemas"] = byId,
}

local function listJson(dir)
    local names = {}
    local pipe = assert(io.popen("ls " .. testing.quote(dir)))
    for name in pipe:lines() do
        if name:match("%.json$") then names[#names + 1] = name end
    end
    pipe:close()
    table.sort(names)
    return names
end

-- Runs every test of dir; returns passed, total and the failures as
-- {key, message}. A schema the validator refuses fails all its tests.
local function runDirectory(dir)
    local passed, total, failures = 0, 0, {}
    for _, file in ipairs(listJson(dir)) do
        local groups = assert(json.decode(assert(testing.readFile(dir .. "/" .. file))))
        for _, group in ipairs(groups) do
            for _, test in ipairs(group.tests) do
                total = total + 1
                local ok, valid = pcall(json.validate, group.schema, test.data)
                local key = file .. "|" .. group.description .. "|" .. test.description
                if ok and (valid == true) == test.valid then
                    passed = passed + 1
                else
                    local why = ok and ("validate gave " .. tostring(valid)) or ("schema refused: " .. valid)
                    failures[#failures + 1] = {key = key, file = file, group = file .. "|" .. group.description,
                                               message = why}
                end
            end
        end
    end
    return passed, total, failures
end

local function expectedReason(failure)
    return expectedFailures[failure.key] or expectedFailures[failure.group] or expectedFailures[failure.file]
end

local passed, total, failures = runDirectory(root .. "/draft4")
local expectedCount = 0
for _, failure in ipairs(failures) do
    local reason = expectedReason(failure)
    if reason then
        expectedCount = expectedCount + 1
        print("expected failure: " .. failure.key .. " (" .. reason .. ")")
    else
        testing.check(false, "draft4: " .. failure.key, failure.message)
    end
end
-- Every expected failure must still fail, so that the list stays true.
local failed = {}
for _, failure in ipairs(failures) do
    failed[failure.key], failed[failure.group], failed[failure.file] = true, true, true
end
for key in pairs(expectedFailures) do testing.check(failed[key], "expected failure still fails: " .. key) end
print(string.format("draft4: %d of %d passed (%.1f%%), %d expected failures", passed, total, 100 * passed / total,
    expectedCount))

for _, dir in ipairs({"draft4/optional", "draft6", "draft6/optional", "draft7", "draft7/optional"}) do
    local dirPassed, dirTotal = runDirectory(root .. "/" .. dir)
    print(string.format("%s: %d of %d passed (%.1f%%)", dir, dirPassed, dirTotal, 100 * dirPassed / dirTotal))
end

testing.finish()
