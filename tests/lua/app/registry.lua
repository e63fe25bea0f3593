-- The umbrella module "vuk": version, lazy submodules, unknown names.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")

testing.eq(type(package.preload["vuk"]), "function", "vuk is preloaded")
testing.eq(rawget(_G, "vuk"), nil, "vuk is not a global")
local vuk = require("vuk")
testing.eq(require("vuk"), vuk, "require gives the same table")
testing.eq(vuk.version, 1, "version")
testing.eq(math.type(vuk.version), "integer", "version is an integer")
testing.eq(getmetatable(vuk).__newindex, nil, "no __newindex")

-- Every preloaded submodule is reached both ways as one table, loaded on first access.
local names = {}
for key in pairs(package.preload) do
    local name = key:match("^vuk%.(.+)$")
    if name then names[#names + 1] = name end
end
table.sort(names)
testing.check(#names >= 2, "submodules are preloaded", table.concat(names, ","))
for _, name in ipairs(names) do
    testing.eq(rawget(vuk, name), nil, name .. " is not loaded before its first access")
    testing.eq(package.loaded["vuk." .. name], nil, name .. " is not in package.loaded before")
    local module = vuk[name]
    testing.eq(type(module), "table", "vuk." .. name .. " is a table")
    testing.eq(require("vuk." .. name), module, "vuk." .. name .. " is the required module")
    testing.eq(rawget(vuk, name), module, "vuk." .. name .. " is kept in the table")
end
testing.eq(vuk.json, require("vuk.json"), "vuk.json")
testing.eq(vuk.log, require("vuk.log"), "vuk.log")

-- Names that are no modules give nil and load nothing.
local loadedBefore = {}
for key in pairs(package.loaded) do loadedBefore[#loadedBefore + 1] = key end
for _, key in ipairs({"nosuch", "version2", 1, 2.5, true}) do
    testing.eq(vuk[key], nil, "vuk[" .. tostring(key) .. "]")
end
local loadedAfter = 0
for _ in pairs(package.loaded) do loadedAfter = loadedAfter + 1 end
testing.eq(loadedAfter, #loadedBefore, "unknown names load nothing")
-- The metamethod checks its table argument as Lua's own functions do.
for _, receiver in ipairs({5, "s", false}) do
    local ok, message = pcall(getmetatable(vuk).__index, receiver, "json")
    testing.eq(ok, false, "__index on a " .. type(receiver))
    testing.matches(message, "bad argument #1 to .*%(table expected, got " .. type(receiver) .. "%)",
        "__index on a " .. type(receiver) .. " message")
end
vuk.mine = 5
testing.eq(vuk.mine, 5, "scripts may add fields")

-- The JSON null exists before vuk.json is loaded, as the same value.
local json = require("vuk.json")
testing.eq(json.null, vuk.json.null, "one null value")
local fields = {}
for key, value in pairs(json) do fields[#fields + 1] = key .. ":" .. type(value) end
table.sort(fields)
testing.eq(table.concat(fields, " "), "array:function decode:function encode:function null:userdata object:function validate:function",
    "vuk.json fields")
fields = {}
for key, value in pairs(vuk.log) do fields[#fields + 1] = key .. ":" .. type(value) end
table.sort(fields)
testing.eq(table.concat(fields, " "),
    "debug:function error:function getlevel:function info:function setlevel:function warn:function", "vuk.log fields")

testing.finish()
