-- Encodes and decodes a generated ~2 MB document with vuk.json, lua-cjson and
-- dkjson, and prints MB/s each way. Run with vuk-lua: vuk-lua json.lua [MB]
local json = require("vuk.json")
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local median = require("median")

local targetBytes = (tonumber(arg[1]) or 2) * 1000 * 1000

local function loadOptional(name)
    local ok, module = pcall(require, name)
    if ok then return module end
    io.stderr:write(string.format("%s not loaded: %s\n", name, tostring(module)))
end

local codecs = {
    {name = "vuk.json", encode = json.encode, decode = json.decode},
}
local cjson = loadOptional("cjson")
if cjson then
    cjson.encode_max_depth(100)
    table.insert(codecs, {name = "lua-cjson", encode = cjson.encode, decode = cjson.decode})
end
local dkjson = loadOptional("dkjson")
if dkjson then
    table.insert(codecs, {name = "dkjson", encode = dkjson.encode, decode = dkjson.decode})
end

-- Customer-like records: strings, integers, floats, booleans, nested arrays and objects.
local words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
               "juliett", "kilo", "lima", "mike", "november", "oscar", "papa", "Zürich", "naïve"}
local function word() return words[math.random(#words)] end

local function record(id)
    local history = {}
    for i = 1, math.random(2, 6) do
        history[i] = {at = 1700000000 + math.random(0, 9999999), value = math.random() * 1000, unit = word()}
    end
    return {
        id = id,
        name = word() .. " " .. word(),
        email = word() .. id .. "@example.com",
        active = math.random() < 0.5,
        score = math.random() * 100,
        balance = math.random(-100000, 100000) / 100,
        tags = {word(), word(), word()},
        location = {lat = math.random() * 180 - 90, lon = math.random() * 360 - 180, city = word()},
        matrix = {{math.random(9), math.random(9)}, {math.random(9), math.random(9)}},
        history = history,
        note = "line one\nline \"two\"\t" .. word(),
    }
end

math.randomseed(7)
local document, text = {}, ""
while #text < targetBytes do
    for _ = 1, 500 do document[#document + 1] = record(#document + 1) end
    text = json.encode(document)
end
local megabytes = #text / 1e6

-- Median of at least three runs and half a second in all.
local function measure(fn)
    return median(fn, 3, 0.5, math.huge)
end

print(string.format("document: %d records, %.2f MB of JSON", #document, megabytes))
print(string.format("%-10s %14s %14s", "codec", "encode MB/s", "decode MB/s"))
for _, codec in ipairs(codecs) do
    assert(#codec.encode(document) > 0)
    local decoded = codec.decode(text)
    assert(#decoded == #document and decoded[1].id == 1, codec.name .. " decoded something else")
    local encodeSeconds = measure(function() codec.encode(document) end)
    local decodeSeconds = measure(function() codec.decode(text) end)
    print(string.format("%-10s %14.1f %14.1f", codec.name, megabytes / encodeSeconds, megabytes / decodeSeconds))
end
