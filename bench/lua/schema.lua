-- Checks values against schemas with vuk.json.validate and prints the time
-- beside decoding the same JSON text with vuk.json.decode, measured in the
-- same run: the ratio should stay near 1 and must not grow with the size.
-- Run with vuk-lua: vuk-lua schema.lua [scale], scale 1 (the default) being
-- 300 000 unique integers, 100 000 required names and 40 000 properties.
local json = require("vuk.json")
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local median = require("median")

local scale = tonumber(arg[1]) or 1

-- Median of three runs, or of fewer once they add up to 5 s.
local function measure(fn)
    return median(fn, 3, 0, 5)
end

local function names(count)
    local list = {}
    for i = 1, count do list[i] = "name" .. i end
    return list
end

local function objectOf(keys)
    local object = {}
    for i, key in ipairs(keys) do object[key] = i end
    return object
end

local function uniqueIntegers(count)
    local list = {}
    for i = 1, count do list[i] = i * 7 end
    return {schema = '{"type":"array","uniqueItems":true,"items":{"type":"integer"}}', value = list}
end

local function required(count)
    local keys = names(count)
    return {schema = json.encode({type = "object", required = keys}), value = objectOf(keys)}
end

local function properties(count)
    local keys = names(count)
    local schemas = {}
    for _, key in ipairs(keys) do schemas[key] = {type = "integer", minimum = 0} end
    return {schema = json.encode({type = "object", properties = schemas, additionalProperties = false}),
            value = objectOf(keys)}
end

-- A typical tool input: a few typed properties, a pattern, an enum, nesting.
local function small()
    local schema = {
        type = "object",
        required = {"path", "mode"},
        additionalProperties = false,
        properties = {
            path = {type = "string", pattern = "^/[a-z/]*$", maxLength = 200},
            mode = {enum = {"read", "write", "append"}},
            offset = {type = "integer", minimum = 0},
            flags = {type = "array", items = {type = "string"}, uniqueItems = true},
            options = {type = "object", properties = {sync = {type = "boolean"}}},
        },
    }
    local value = {path = "/var/log/messages", mode = "read", offset = 4096, flags = {"a", "b", "c"},
                   options = {sync = true}}
    return {schema = json.encode(schema), value = value}
end

-- Each case: the check (compile and validate) and its peer (decoding the
-- schema text and the value's text).
local cases = {
    {name = "small schema, small object", build = small},
    {name = "uniqueItems, %d integers", size = 300000, build = uniqueIntegers},
    {name = "%d required names", size = 100000, build = required},
    {name = "%d properties", size = 40000, build = properties},
}

print(string.format("%-34s %12s %12s %8s", "case", "decode ms", "check ms", "ratio"))
for _, case in ipairs(cases) do
    local size = case.size and math.max(1, math.floor(case.size * scale))
    local made = case.build(size)
    local text = json.encode(made.value)
    assert(json.validate(made.schema, made.value) == true, "the value must satisfy its schema")
    local repeats = size and 1 or 1000
    local decodeSeconds = measure(function()
        for _ = 1, repeats do
            json.decode(made.schema)
            json.decode(text)
        end
    end)
    local checkSeconds = measure(function()
        for _ = 1, repeats do json.validate(made.schema, made.value) end
    end)
    local name = size and string.format(case.name, size) or case.name
    print(string.format("%-34s %12.3f %12.3f %8.2f", name, decodeSeconds * 1000 / repeats,
        checkSeconds * 1000 / repeats, checkSeconds / decodeSeconds))
end
