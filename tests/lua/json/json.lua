-- vuk.json: encoding, decoding, the marks, the null value, the depth limit
-- and the exact error messages.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local json = require("vuk.json")
local null = json.null

local function nest(open, close, levels, inner)
    return string.rep(open, levels) .. (inner or "") .. string.rep(close, levels)
end

local function nestTables(levels, inner)
    local value = inner
    for _ = 1, levels do value = {value} end
    return value
end

local selfReferencing = {}
selfReferencing.me = selfReferencing

-- Values whose encoding is one exact text.
local encodeCases = {
    {"empty table", {}, "{}"},
    {"empty array", json.array(), "[]"},
    {"marked empty table", json.array({}), "[]"},
    {"sequence", {1, 2, 3}, "[1,2,3]"},
    {"key 0", {[0] = "a"}, '{"0":"a"}'},
    {"null member", {a = null}, '{"a":null}'},
    {"nil", nil, "null"},
    {"true", true, "true"},
    {"false", false, "false"},
    {"integer", 1, "1"},
    {"float with integral value", 1.0, "1.0"},
    {"2.0", 2.0, "2.0"},
    {"1e30", 1e30, "1e30"},
    {"0.001", 0.001, "0.001"},
    {"0.1", 0.1, "0.1"},
    {"third", 1 / 3, "0.3333333333333333"},
    {"negative zero", -0.0, "-0.0"},
    {"smallest subnormal", 5e-324, "5e-324"},
    {"largest double", 1.7976931348623157e308, "1.7976931348623157e308"},
    {"most negative integer", math.mininteger, "-9223372036854775808"},
    {"largest integer", math.maxinteger, "9223372036854775807"},
    {"escapes", "q\"b\\s/\b\f\n\r\t", '"q\\"b\\\\s/\\b\\f\\n\\r\\t"'},
    {"control characters", "\0\1\31\127", '"\\u0000\\u0001\\u001F\127"'},
    {"bytes kept as they are", "é\255", '"é\255"'},
    {"float key", {[1.5] = "x"}, '{"1.5":"x"}'},
    {"integer key that is no sequence", {[3] = "x"}, '{"3":"x"}'},
    {"marked array ignores other keys", json.array({1, 2, x = 3}), "[1,2]"},
    {"hole in a marked array", json.array({1, nil, 3}), "[1,null,3]"},
    {"own __jsontype array", setmetatable({}, {__jsontype = "array"}), "[]"},
    {"own __jsontype other", setmetatable({}, {__jsontype = "list"}), "{}"},
    {"metamethods are not used", setmetatable({}, {__len = function() return 2 end, __index = function() return 1 end,
     __pairs = function() error("no") end}), "{}"},
    {"nested", {a = {b = {1, {c = "d"}}}}, '{"a":{"b":[1,{"c":"d"}]}}'},
    {"100 levels", nestTables(99, 1), nest("[", "]", 99, "1")},
}
for _, case in ipairs(encodeCases) do
    local ok, text = pcall(json.encode, case[2])
    testing.eq(ok and text, case[3], "encode " .. case[1])
end

-- Values whose members come in no fixed order: compared after decoding.
local function sameMembers(text, expected, name)
    local decoded = testing.check(text:sub(1, 1) == "{", name .. " is an object", text) and json.decode(text)
    for key, value in pairs(expected) do testing.eq(decoded and decoded[key], value, name .. " member " .. key) end
    local count = 0
    for _ in pairs(decoded or {}) do count = count + 1 end
    local wanted = 0
    for _ in pairs(expected) do wanted = wanted + 1 end
    testing.eq(count, wanted, name .. " member count")
end
-- Holes in a sequence are nulls while they are at most half of its length.
testing.eq(json.encode({1, nil, 3}), "[1,null,3]", "sequence with a hole")
testing.eq(json.encode({1, 2, nil, 4}), "[1,2,null,4]", "sequence with a hole before its end")
testing.eq(json.encode({[2] = "b", [4] = "d"}), '[null,"b",null,"d"]', "half of the places empty")
testing.eq(json.encode(json.array({[3] = 1})), "[null,null,1]", "a marked array keeps its holes")
sameMembers(json.encode({[1] = 1, [5] = 5}), {["1"] = 1, ["5"] = 5}, "mostly holes")
sameMembers(json.encode(json.object({1, 2})), {["1"] = 1, ["2"] = 2}, "marked object")
sameMembers(json.encode({1, 2, x = 3}), {["1"] = 1, ["2"] = 2, x = 3}, "sequence with a string key")

-- Encoding failures raise the message alone, with no position.
local encodeErrors = {
    {"no value", {}, "cannot encode a no value"},
    {"infinity", {math.huge}, "cannot encode inf: JSON has no infinity and no NaN"},
    {"minus infinity", {-math.huge}, "cannot encode -inf: JSON has no infinity and no NaN"},
    {"nan", {{x = 0 / 0}}, "^cannot encode %-?nan: JSON has no infinity and no NaN$"},
    {"boolean key", {{[true] = 1}}, "cannot use a boolean as an object key"},
    {"table key", {{[{}] = 1}}, "cannot use a table as an object key"},
    {"function", {print}, "cannot encode a function"},
    {"thread", {coroutine.create(print)}, "cannot encode a thread"},
    {"userdata", {io.stdout}, "cannot encode a userdata"},
    {"self reference", {selfReferencing}, "nested too deeply (over 100 levels)"},
    {"101 levels", {nestTables(100, 1)}, "nested too deeply (over 100 levels)"},
    {"nested function", {{a = {print}}}, "cannot encode a function"},
}
for _, case in ipairs(encodeErrors) do
    local ok, message = pcall(json.encode, table.unpack(case[2], 1, #case[2]))
    testing.check(not ok, "encode " .. case[1] .. " fails")
    if case[3]:sub(1, 1) == "^" then
        testing.matches(message, case[3], "encode " .. case[1] .. " message")
    else
        testing.eq(message, case[3], "encode " .. case[1] .. " message")
    end
end

-- Pretty form: two spaces per level, ": " after keys, no final newline.
testing.eq(json.encode({a = {1}}, {pretty = true}), '{\n  "a": [\n    1\n  ]\n}', "pretty")
testing.eq(json.encode({a = {}}, {pretty = 1}), '{\n  "a": {}\n}', "pretty empty object")
testing.eq(json.encode({json.array()}, {pretty = 1}), "[\n  []\n]", "pretty empty array")
testing.eq(json.encode("x", {pretty = true}), '"x"', "pretty scalar")
testing.eq(json.encode({1}, true), "[1]", "non-table options are ignored")
testing.eq(json.encode({1}, {pretty = false}), "[1]", "pretty false")

-- Decoding: the value, its Lua types and marks.
local decoded = json.decode('[1, 2.5, "s", null, true]')
testing.eq(#decoded, 5, "decoded array length")
testing.eq(math.type(decoded[1]), "integer", "decoded integer")
testing.eq(math.type(decoded[2]), "float", "decoded float")
testing.eq(decoded[4], null, "decoded null")
testing.eq(getmetatable(decoded), getmetatable(json.array()), "decoded array carries the array mark")
testing.eq(json.encode(decoded), '[1,2.5,"s",null,true]', "decoded array encodes back")
testing.eq(getmetatable(json.decode("{}")), getmetatable(json.object()), "decoded object carries the object mark")
testing.eq(json.encode(json.decode("[]")), "[]", "decoded empty array")
testing.eq(json.encode(json.decode("{}")), "{}", "decoded empty object")
testing.eq(json.encode(json.decode('{"1":2}')), '{"1":2}', "decoded object with a numeric key stays an object")
testing.eq(json.decode('{"1":2}')["1"], 2, "numeric keys stay strings")
testing.eq(json.decode('{"a":1,"a":2}').a, 2, "the later duplicate wins")

local numberCases = {
    {"9223372036854775807", math.maxinteger, "integer"},
    {"9223372036854775808", 9223372036854775808.0, "float"},
    {"-9223372036854775808", math.mininteger, "integer"},
    {"-9223372036854775809", -9223372036854775809.0, "float"},
    {"18446744073709551616", 18446744073709551616.0, "float"},
    {"4294967295", 4294967295, "integer"},
    {"-0", -0.0, "float"},
    {"-0.0", -0.0, "float"},
    {"1e2", 100.0, "float"},
    {"1.0", 1.0, "float"},
    {"0.1", 0.1, "float"},
    {"2.2250738585072011e-308", 2.2250738585072011e-308, "float"},
    {"1.7976931348623157e308", 1.7976931348623157e308, "float"},
}
testing.eq(1 / json.decode("-0"), -math.huge, "decode -0 keeps the sign")
testing.eq(1 / json.decode("[-0]")[1], -math.huge, "decode -0 in an array keeps the sign")
testing.eq(math.type(json.decode("[0]")[1]), "integer", "decode 0 is an integer")
for _, case in ipairs(numberCases) do
    local value = json.decode(case[1])
    testing.eq(value, case[2], "decode " .. case[1])
    testing.eq(math.type(value), case[3], "decode " .. case[1] .. " type")
end

local stringCases = {
    {'"\\u00e9\\u0000x"', "é\0x"},
    {'"\\ud83d\\ude00"', "\u{1F600}"},
    {'"\\"\\\\\\/\\b\\f\\n\\r\\t"', "\"\\/\b\f\n\r\t"},
    {'"\255"', "\255"},
    {"\239\187\191[1]", nil, "[1]"},
    {"123", 123},
}
for _, case in ipairs(stringCases) do
    local value, message = json.decode(case[1])
    if case[3] then
        testing.eq(value and json.encode(value), case[3], "decode " .. case[1])
    else
        testing.eq(value, case[2], "decode " .. case[1])
    end
    testing.eq(message, nil, "decode " .. case[1] .. " has no message")
end
testing.eq(json.decode(123), 123, "a number argument is converted")
testing.eq(json.decode("false"), false, "decode false")
testing.eq(json.decode("null"), null, "decode null")

-- Decoding failures: nil and the message, with the byte offset.
local decodeErrors = {
    {"", "The document is empty. (at offset 0)"},
    {"  \n\t", "The document is empty. (at offset 4)"},
    {"[1,]", "Invalid value. (at offset 3)"},
    {"1 2", "The document root must not be followed by other values. (at offset 2)"},
    {'{"a":1,}', "Missing a name for object member. (at offset 7)"},
    {"[1 2]", "Missing a comma or ']' after an array element. (at offset 3)"},
    {'{"a" 1}', "Missing a colon after a name of object member. (at offset 5)"},
    {'{"a":1 "b":2}', "Missing a comma or '}' after an object member. (at offset 7)"},
    {'"abc', "Missing a closing quotation mark in string. (at offset 4)"},
    {'"\\x"', "Invalid escape character in string. (at offset 1)"},
    {'"\\u12"', "Incorrect hex digit after \\u escape in string. (at offset 1)"},
    {'"\\ud800"', "The surrogate pair in string is invalid. (at offset 1)"},
    {"1e400", "Number too big to be stored in double. (at offset 0)"},
    {"-", "Invalid value. (at offset 1)"},
    {"1.", "Miss fraction part in number. (at offset 2)"},
    {"1e", "Miss exponent in number. (at offset 2)"},
    {"NaN", "Invalid value. (at offset 0)"},
    {"// c\n1", "Invalid value. (at offset 0)"},
    {"\239\187\191[1,]", "Invalid value. (at offset 6)"},
    {"[1]\0x", "The document root must not be followed by other values. (at offset 3)"},
    {"[1]\0", "The document root must not be followed by other values. (at offset 3)"},
    {"\0", "The document is empty. (at offset 0)"},
    {'"a\0b"', "Missing a closing quotation mark in string. (at offset 2)"},
    {nest("[", "]", 100, "1"), "nested too deeply (over 100 levels)"},
    {nest("[", "]", 101), "nested too deeply (over 100 levels)"},
    {nest('{"a":', "}", 100, "1"), "nested too deeply (over 100 levels)"},
    {string.rep("[", 1000000), "nested too deeply (over 100 levels)"},
    {nest("[", "]", 1000000), "nested too deeply (over 100 levels)"},
    {string.rep('{"a":', 1000000), "nested too deeply (over 100 levels)"},
}
for _, case in ipairs(decodeErrors) do
    local results = table.pack(json.decode(case[1]))
    local name = "decode " .. (#case[1] > 20 and (case[1]:sub(1, 20) .. "...") or case[1])
    testing.eq(results.n, 2, name .. " returns two values")
    testing.eq(results[1], nil, name .. " returns nil")
    testing.eq(results[2], case[2], name .. " message")
end

-- The depth limit of 100 levels, the same both ways.
testing.check(json.decode(nest("[", "]", 99, "1")) ~= nil, "99 arrays around a number decode")
testing.check(json.decode(nest("[", "]", 100)) ~= nil, "100 nested empty arrays decode")
testing.check(json.decode(nest('{"a":', "}", 99, "1")) ~= nil, "99 objects around a number decode")
testing.check(json.decode(json.encode(nestTables(99, 1))) ~= nil, "the deepest encodable value decodes")
testing.check(json.decode(json.encode(nestTables(99, json.array()))) ~= nil, "100 tables encode and decode")
testing.check(not pcall(json.encode, nestTables(100, json.array())), "101 tables do not encode")

-- The null value and the marks.
testing.eq(tostring(null), "vuk.json.null", "tostring(null)")
testing.eq(getmetatable(null), false, "the null metatable is hidden")
testing.eq(type(null), "userdata", "null is a userdata")
testing.check(not pcall(setmetatable, null, {}), "the null metatable cannot be replaced")
local marked = setmetatable({}, {__index = function() return 1 end})
testing.eq(json.array(marked), marked, "array returns its argument")
testing.eq(getmetatable(marked), getmetatable(json.array()), "array replaces the metatable")
testing.eq(json.encode(json.object({})), "{}", "object of an empty table")
local ok, message = pcall(json.array, 5)
testing.check(not ok and message:find("bad argument #1 to '[%w.]*array' %(table expected, got number%)"),
    "array of a number", message)
ok, message = pcall(json.object, "x")
testing.check(not ok and message:find("bad argument #1 to '[%w.]*object' %(table expected, got string%)"),
    "object of a string", message)
ok, message = pcall(json.decode, {})
testing.check(not ok and message:find("bad argument #1 to '[%w.]*decode' %(string expected, got table%)"),
    "decode of a table", message)

-- A round trip through both directions keeps a realistic value.
local sample = {name = "probe", values = {1, -2, 3.25, 1e-7}, flags = {on = true, off = false}, none = null,
                text = "line\nnext \"quoted\" \0 end", nested = {{}, json.array(), {{{1}}}}}
local again = json.decode(json.encode(sample))
testing.eq(json.encode(again.values), "[1,-2,3.25,1e-7]", "round trip numbers")
testing.eq(again.text, sample.text, "round trip string")
testing.eq(again.none, null, "round trip null")
testing.eq(again.flags.off, false, "round trip false")
testing.eq(json.encode(again.nested), "[{},[],[[[1]]]]", "round trip nested")

-- Large containers are built in steps; every element must arrive in order.
local big, bigObject = {}, {}
for i = 1, 5000 do big[i], bigObject["k" .. i] = i * 2, i end
local bigDecoded = json.decode(json.encode(big))
local bigOk = #bigDecoded == 5000
for i = 1, 5000 do bigOk = bigOk and bigDecoded[i] == i * 2 end
testing.check(bigOk, "5000 elements round trip")
local objectDecoded = json.decode(json.encode(bigObject))
local objectOk = true
for i = 1, 5000 do objectOk = objectOk and objectDecoded["k" .. i] == i end
testing.check(objectOk, "5000 members round trip")
local duplicates = {}
for i = 1, 200 do duplicates[#duplicates + 1] = '"k":' .. i end
testing.eq(json.decode("{" .. table.concat(duplicates, ",") .. "}").k, 200, "the last of many duplicates wins")

testing.finish()
