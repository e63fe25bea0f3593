-- vuk.json.validate: verdicts and their messages (the first failure in the
-- order of the value), schemas refused with a message naming the keyword,
-- and draft-04's equality of values.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local json = require("vuk.json")

local function results(...) return table.pack(...) end

local function describe(value)
    if type(value) == "string" then return #value > 60 and value:sub(1, 60) .. "..." or value end
    return json.encode(value):sub(1, 60)
end

-- "x" inside levels arrays.
local function nested(levels)
    local value = "x"
    for _ = 1, levels do value = {value} end
    return value
end

-- Each case: schema, value, then the expected results (true, or nil, the
-- value's location and the message).
local verdicts = {
    {{type = "integer"}, 3, true},
    {{type = "integer"}, 3.0, nil, "#", "does not satisfy 'type' at schema #"},
    {'{"type":"object","required":["a"]}', {}, nil, "#", "does not satisfy 'required' at schema #"},
    {'{"type":"array"}', {}, nil, "#", "does not satisfy 'type' at schema #"},
    {'{"type":"array"}', json.array(), true},
    {{type = "object", properties = {age = {minimum = 0}}}, {age = -1}, nil, "#/age",
     "does not satisfy 'minimum' at schema #/properties/age"},
    {{type = "string"}, '{"a":1}', true},
    {{type = "null"}, nil, true},
    {{type = "null"}, json.null, true},
    {{items = {{type = "string"}}, additionalItems = false}, {"a", 1}, nil, "#/1",
     "does not satisfy 'additionalItems' at schema #"},
    {{items = {{type = "string"}}, additionalItems = {type = "integer"}}, {"a", 1, "b"}, nil, "#/2",
     "does not satisfy 'type' at schema #/additionalItems"},
    {{items = {type = "string"}, additionalItems = false}, {"a", "b"}, true},
    {{properties = {list = {items = {properties = {name = {type = "string"}}}}}}, {list = {{name = "a"}, {name = 2}}},
     nil, "#/list/1/name", "does not satisfy 'type' at schema #/properties/list/items/properties/name"},
    {{properties = {["a/b~c"] = {type = "string"}}}, {["a/b~c"] = 1}, nil, "#/a~1b~0c",
     "does not satisfy 'type' at schema #/properties/a~1b~0c"},
    {{["$schema"] = "http://json-schema.org/draft-07/schema#", type = "object", additionalProperties = false},
     {x = 1}, nil, "#/x", "does not satisfy 'additionalProperties' at schema #"},
    {{enum = {"a", json.array({1})}}, json.array({1}), true},
    {{enum = {"a", json.array({1})}}, {1, 2}, nil, "#", "does not satisfy 'enum' at schema #"},
    {{definitions = {n = {type = "integer"}}, properties = {a = {["$ref"] = "#/definitions/n"}}}, {a = "x"}, nil, "#/a",
     "does not satisfy 'type' at schema #/definitions/n"},
    -- A recursive schema: a tree of nodes.
    {'{"type":"object","properties":{"child":{"$ref":"#"},"v":{"type":"integer"}}}',
     {v = 1, child = {v = 2, child = {v = "x"}}}, nil, "#/child/child/v", "does not satisfy 'type' at schema #/properties/v"},
    -- rapidjson's regex engine finds no empty match: these patterns match everything.
    {{pattern = "^a*"}, "b", true},
    {{pattern = "x?"}, "", true},
    {{patternProperties = {["a*"] = {type = "integer"}}}, {b = "x"}, nil, "#/b",
     "does not satisfy 'patternProperties' at schema #"},
    {{pattern = "^a*$"}, "b", nil, "#", "does not satisfy 'pattern' at schema #"},
    -- Beside 'patternProperties', 'additionalProperties' applies to the other names only.
    {{patternProperties = {["^a"] = {}}, additionalProperties = false}, {ab = 1}, true},
    {{patternProperties = {["^a"] = {}}, additionalProperties = false}, {ab = 1, c = 2}, nil, "#/c",
     "does not satisfy 'additionalProperties' at schema #"},
    {{patternProperties = {["^a"] = {type = "string"}}, additionalProperties = {type = "integer"}}, {ab = 5}, nil,
     "#/ab", "does not satisfy 'patternProperties' at schema #"},
    {{patternProperties = {["^a"] = {type = "string"}}, additionalProperties = {type = "integer"}}, {ab = "x", c = 1},
     true},
    {{patternProperties = {["^a"] = {type = "string"}}, additionalProperties = {type = "integer"}}, {c = "y"}, nil,
     "#/c", "does not satisfy 'type' at schema #/additionalProperties"},
    -- A name with a property schema and a matching pattern gets both.
    {{properties = {ab = {minimum = 3}}, patternProperties = {["^a"] = {type = "integer"}}}, {ab = 2}, nil, "#/ab",
     "does not satisfy 'minimum' at schema #/properties/ab"},
    {{properties = {ab = {minimum = 3}}, patternProperties = {["^a"] = {type = "integer"}}}, {ab = 3.5}, nil, "#/ab",
     "does not satisfy 'patternProperties' at schema #"},
    -- A $ref into an 'additionalProperties' schema beside 'patternProperties'.
    {'{"patternProperties":{"^a":{}},"additionalProperties":{"properties":{"b":{"type":"integer"}}},' ..
        '"properties":{"c":{"$ref":"#/additionalProperties/properties/b"}}}', {c = "x"}, nil, "#/c",
     "does not satisfy 'type' at schema #/additionalProperties/properties/b"},
    -- Objects outside schema keywords are data, never compiled.
    {'{"enum":[{"$ref":"#/enum/0"}]}', {["$ref"] = "#/enum/0"}, true},
    {'{"default":{"patternProperties":5},"x":{"pattern":"(a{1000}){100}"}}', "b", true},
    -- Equality as draft-04 has it: numbers by value, members in any order,
    -- and values whose hashes meet are still compared.
    {{uniqueItems = true}, {1, 1.0}, nil, "#/1", "does not satisfy 'uniqueItems' at schema #"},
    {{uniqueItems = true}, {0, -0.0}, nil, "#/1", "does not satisfy 'uniqueItems' at schema #"},
    {{uniqueItems = true}, {{1, {a = 2}}, {1.0, {a = 2.0}}}, nil, "#/1", "does not satisfy 'uniqueItems' at schema #"},
    {{uniqueItems = true}, {9007199254740993, 9007199254740992.0}, true},
    {{uniqueItems = true}, {{a = "b"}, {b = "a"}}, true},
    {{uniqueItems = true}, {"1", 1, true, json.null, json.array(), json.object()}, true},
    {{uniqueItems = true}, {{}, json.array()}, true},
    {{enum = {{a = "b"}}}, {b = "a"}, nil, "#", "does not satisfy 'enum' at schema #"},
    {{enum = {0}}, -0.0, true},
    {{enum = {json.array({1, 2})}}, {1.0, 2.0}, true},
    {{items = {uniqueItems = true}}, {{1, 2}, {3, 3}}, nil, "#/1/1", "does not satisfy 'uniqueItems' at schema #/items"},
    -- 'required' and 'dependencies' through the names of the object.
    {{required = {"a", "b", "a"}}, {a = 1, b = 2}, true},
    {{required = {"a", "b"}, properties = {a = {}}}, {a = 1, c = 2}, nil, "#", "does not satisfy 'required' at schema #"},
    {{dependencies = {a = {"b", "c"}}}, {a = 1, b = 2}, nil, "#", "does not satisfy 'dependencies' at schema #"},
    {{dependencies = {a = {"b", "c"}}}, {a = 1, b = 2, c = 3}, true},
    {{dependencies = {a = {"b"}}}, {b = 1}, true},
    {{dependencies = {a = {required = {"c"}}}}, {a = 1}, nil, "#", "does not satisfy 'dependencies' at schema #"},
    {{dependencies = {a = {required = {"c"}}}}, {a = 1, c = 1}, true},
    -- Exact comparison of integers beyond a double's precision.
    {{maximum = 9007199254740992}, 9007199254740993, nil, "#", "does not satisfy 'maximum' at schema #"},
    {{minimum = 9007199254740993}, 9007199254740992.0, nil, "#", "does not satisfy 'minimum' at schema #"},
    {{minimum = 1, exclusiveMinimum = true}, 1.0, nil, "#", "does not satisfy 'minimum' at schema #"},
    {{multipleOf = 3}, -9, true},
    {{multipleOf = 0.5}, 2.5, true},
    -- The first failure in the order of the value: a member before 'allOf' on the object.
    {{allOf = {{required = {"z"}}}, properties = {a = {type = "string"}}}, {a = 1}, nil, "#/a",
     "does not satisfy 'type' at schema #/properties/a"},
    {{allOf = {{required = {"z"}}}, properties = {a = {type = "string"}}}, {a = "x"}, nil, "#",
     "does not satisfy 'allOf' at schema #"},
    {{oneOf = {{type = "integer"}, {minimum = 0}}}, 1, nil, "#", "does not satisfy 'oneOf' at schema #"},
    {{oneOf = {{type = "integer"}, {minimum = 0}}}, -1, true},
    {{anyOf = {{type = "integer"}, {minimum = 0}}}, -1.5, nil, "#", "does not satisfy 'anyOf' at schema #"},
    {{["not"] = {type = "string"}}, "x", nil, "#", "does not satisfy 'not' at schema #"},
    -- Two branches that both descend check each level of a deep value once,
    -- not once per path (2^99 paths here).
    {'{"type":"array","anyOf":[{"items":{"$ref":"#"}},{"items":{"$ref":"#"},"minItems":1}]}', nested(99), nil, "#",
     "does not satisfy 'anyOf' at schema #"},
    {'{"anyOf":[{"items":{"$ref":"#"}},{"items":{"$ref":"#"},"minItems":1}]}', nested(99), true},
    -- Zero bytes and bytes that are not UTF-8 count as U+FFFD.
    {{pattern = "^[a-z]+$"}, "abc\0;rm", nil, "#", "does not satisfy 'pattern' at schema #"},
    {{maxLength = 2}, "\255\255\255", nil, "#", "does not satisfy 'maxLength' at schema #"},
    {{pattern = "^a.$"}, "a\255", true},
    {{patternProperties = {["^[a-z]+$"] = {type = "integer"}}}, {["ab\0c"] = "x"}, true},
    {{pattern = "é+"}, "xéé", true},
}
for _, case in ipairs(verdicts) do
    local name = "validate " .. describe(case[1]) .. " with " .. describe(case[2])
    local got = results(json.validate(case[1], case[2]))
    testing.eq(got.n, case[3] and 1 or 3, name .. ": result count")
    for i = 1, 3 do testing.eq(got[i], case[i + 2], name .. ": result " .. i) end
end

-- Raised errors: the argument, the schema text, the value.
local raised = {
    {{"{", 1}, "^Missing a name for object member%. %(at offset 1%)$"},
    {{{}, print}, "^cannot encode a function$"},
    {{{}, {[true] = 1}}, "^cannot use a boolean as an object key$"},
    {{5, 1}, "^bad argument #1 to '[%w.]*validate' %(table expected, got number%)$"},
    {{{f = print}, 1}, "^cannot encode a function$"},
}
for _, case in ipairs(raised) do
    local ok, message = pcall(json.validate, table.unpack(case[1], 1, 2))
    testing.check(not ok, "raises: " .. case[2])
    testing.matches(message, case[2], "message: " .. case[2])
end
local ok, message = pcall(json.validate, {})
testing.matches(message, "^bad argument #2 to '[%w.]*validate' %(value expected%)$", "a missing value is refused")
testing.eq(json.validate({}, nil), true, "an explicit nil is a value")

-- Schemas refused before compiling, each with the keyword and where it stands.
local function chain(levels)
    local definitions = {}
    for i = 1, levels do definitions["d" .. i] = {allOf = {{["$ref"] = "#/definitions/d" .. (i + 1)}}} end
    definitions["d" .. (levels + 1)] = {type = "integer"}
    return {definitions = definitions, ["$ref"] = "#/definitions/d1"}
end
local function doubling(levels)
    local definitions = {}
    for i = 1, levels do
        local next = {["$ref"] = "#/definitions/d" .. (i + 1)}
        definitions["d" .. i] = {allOf = {next, next}}
    end
    definitions["d" .. (levels + 1)] = {}
    return {definitions = definitions, ["$ref"] = "#/definitions/d1"}
end
local refused = {
    {'{"$ref":"#"}', "'$ref' at schema #: refers to '#', which leads back to itself"},
    {'{"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}}}',
     "'$ref' at schema #/definitions/a: refers to '#/definitions/a', which leads back to itself"},
    {'{"allOf":[true]}', "'allOf' at schema #: #/allOf/0 must be a schema object, not a boolean (boolean schemas " ..
        "belong to a later draft)"},
    {'{"not":true}', "'not' at schema #: #/not must be a schema object, not a boolean (boolean schemas belong to a " ..
        "later draft)"},
    {'{"properties":{"a":5}}', "'properties' at schema #: #/properties/a must be a schema object, not a number"},
    {'{"items":[{},"x"]}', "'items' at schema #: #/items/1 must be a schema object, not a string"},
    {'{"patternProperties":{"\233":{}}}', "'patternProperties' at schema #: '\233' is not UTF-8 without zero bytes"},
    {'{"pattern":"a\\u0000b"}', "'pattern' at schema #: 'a\\0b' is not UTF-8 without zero bytes"},
    {'{"$ref":"#/definitions/missing"}', "'$ref' at schema #: refers to '#/definitions/missing', which does not exist"},
    {'{"properties":{"a":{"$ref":"http://example.com/s.json"}}}', "'$ref' at schema #/properties/a: " ..
        "'http://example.com/s.json' is not a reference within this schema (other documents are not supported)"},
    {'{"$ref":"other.json#/a"}', "'$ref' at schema #: 'other.json#/a' is not a reference within this schema " ..
        "(other documents are not supported)"},
    {'{"$ref":"#foo"}', "'$ref' at schema #: '#foo' is not a JSON pointer (references to an 'id' are not supported)"},
    {'{"$ref":5}', "'$ref' at schema #: must be a string, not a number"},
    {'{"properties":{"a":{"id":"http://x/y.json","items":{"$ref":"#/definitions/b"}}},"definitions":{"b":{}}}',
     "'$ref' at schema #/properties/a/items: '#/definitions/b' would be resolved against the 'id' of a subschema, " ..
        "which is not supported"},
    {'{"$ref":"#/minimum","minimum":3}', "'$ref' at schema #: refers to '#/minimum', which is a number, not a schema object"},
    {'{"pattern":"\\\\d+"}', "'pattern' at schema #: '\\d+' uses the escape '\\d', which is not supported"},
    {'{"pattern":"[\\\\w]"}', "'pattern' at schema #: '[\\w]' uses the escape '\\w', which is not supported"},
    {'{"pattern":"(?:a)b"}', "'pattern' at schema #: '(?:a)b' uses a group beginning with '(?', which is not supported"},
    {'{"pattern":"a^b"}', "'pattern' at schema #: 'a^b' uses '^' inside the pattern; it is supported only at its start"},
    {'{"pattern":"a$|b"}', "'pattern' at schema #: 'a$|b' uses '$' inside the pattern; it is supported only at its end"},
    {'{"pattern":"^a|b"}', "'pattern' at schema #: '^a|b' anchors a '|' outside parentheses, which is not supported"},
    {'{"pattern":"a{2,1}"}', "'pattern' at schema #: 'a{2,1}' is not a regular expression the validator supports"},
    {'{"patternProperties":{"(":{}}}', "'patternProperties' at schema #: '(' is not a regular expression the " ..
        "validator supports"},
    {'{"pattern":"((a{1000}){1000}){1000}"}', "'pattern' at schema #: '((a{1000}){1000}){1000}' is too large"},
    {'{"pattern":"a{4000000000}"}', "'pattern' at schema #: 'a{4000000000}' is too large"},
    {'{"minimum":"10"}', "'minimum' at schema #: must be a number, not a string"},
    {'{"maxLength":2.5}', "'maxLength' at schema #: must be a non-negative integer"},
    {'{"minItems":-1}', "'minItems' at schema #: must be a non-negative integer"},
    {'{"minLength":5000000000}', "'minLength' at schema #: is too large"},
    {'{"multipleOf":0}', "'multipleOf' at schema #: must be a number greater than 0"},
    {'{"uniqueItems":"yes"}', "'uniqueItems' at schema #: must be a boolean, not a string"},
    {'{"required":true}', "'required' at schema #: must be an array of strings, not a boolean"},
    {'{"type":"int"}', "'type' at schema #: must be a type name or a non-empty array of type names"},
    {'{"type":[]}', "'type' at schema #: must be a type name or a non-empty array of type names"},
    {'{"enum":[]}', "'enum' at schema #: must be a non-empty array"},
    {'{"anyOf":[]}', "'anyOf' at schema #: must be a non-empty array"},
    {'{"dependencies":{"a":[1]}}', "'dependencies' at schema #: 'a' must list names as strings"},
    {'{"dependencies":{"a":true}}', "'dependencies' at schema #: #/dependencies/a must be a schema object, not a " ..
        "boolean (boolean schemas belong to a later draft)"},
    {'{"const":1}', "'const' at schema #: belongs to a later draft; this validator implements draft-04"},
    {'{"if":{},"then":{}}', "'if' at schema #: belongs to a later draft; this validator implements draft-04"},
    {'{"properties":{"a":{"propertyNames":{}}}}',
     "'propertyNames' at schema #/properties/a: belongs to a later draft; this validator implements draft-04"},
    {'{"contains":{}}', "'contains' at schema #: belongs to a later draft; this validator implements draft-04"},
    {'{"exclusiveMinimum":5}', "'exclusiveMinimum' at schema #: must be a boolean; a number here belongs to a later " ..
        "draft, and this validator implements draft-04"},
    {'{"anyOf":[{"$ref":"#"}]}', "applies .* to the same value again, without end"},
    {'{"definitions":{"a":{"not":{"$ref":"#/definitions/a"}}}}', "applies .* to the same value again, without end"},
    {'5', "'schema' at schema #: must be a schema object, not a number"},
    {'[]', "'schema' at schema #: must be a schema object, not an array"},
    {chain(40), "nests more than 32 subschemas applied to one value"},
    {doubling(12), "applies more than 1000 subschemas to one value"},
}
for _, case in ipairs(refused) do
    local ok, message = pcall(json.validate, case[1], 1)
    local name = "refuses " .. describe(case[1])
    testing.check(not ok, name)
    if case[2]:find("^'") then
        testing.eq(message, case[2], name .. ": message")
    else
        testing.matches(message, case[2], name .. ": message")
    end
end
testing.check(json.validate(chain(30), 1), "30 nested subschemas are fine")
testing.check(json.validate(doubling(8), 1), "510 subschemas for one value are fine")

-- Keywords the validator ignores, as draft-04 does: annotations, unknown ones, 'format'.
testing.eq(json.validate({title = 5, description = {}, ["x-vendor"] = {pattern = "\\d"}, format = "email"}, "no"), true,
    "annotations and unknown keywords are ignored")

testing.finish()
