-- vuk.mcp as a module: raw, protocolVersion, and every check serve makes of
-- a definition before it touches stdin or stdout.
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local mcp = require("vuk").mcp

testing.eq(mcp.protocolVersion, "2025-06-18", "protocolVersion")
testing.eq(require("vuk.mcp"), mcp, "vuk.mcp is one module")

local t = setmetatable({}, {__index = {}})
testing.eq(mcp.raw(t), t, "raw returns its table")
testing.eq(getmetatable(t).__vukmcpraw, true, "raw marks the table")
testing.eq(getmetatable(mcp.raw({})), getmetatable(t), "one shared mark")
testing.matches(select(2, pcall(mcp.raw, "x")), "bad argument #1 to 'vuk.mcp.raw' %(table expected", "raw needs a table")

local function tool(name, extra)
    local entry = {name = name, inputSchema = {type = "object"}, handler = print}
    for key, value in pairs(extra or {}) do entry[key] = value end
    return entry
end

local base = {name = "demo", version = "1.0"}
local function definition(fields)
    local copy = {}
    for key, value in pairs(base) do copy[key] = value end
    for key, value in pairs(fields) do copy[key] = value end
    return copy
end

local refused = {
    {nil, "bad argument #1 to 'vuk.mcp.serve' %(table expected"},
    {{}, "^vuk.mcp.serve needs a name$"},
    {{name = "demo"}, "^vuk.mcp.serve needs a version$"},
    {{name = {}, version = "1"}, "^vuk.mcp.serve needs a name$"},
    {definition({tools = "x"}), "^tools must be an array of entries$"},
    {definition({tools = {tool("a"), 5}}), "^tools%[2%] is not a table$"},
    {definition({tools = {tool("a"), {inputSchema = {}}}}), "^tools%[2%] has no name$"},
    {definition({tools = {tool(42)}}), "^tools%[1%] has no name$"},
    {definition({tools = {{name = "a", handler = print}}}), "^tools: 'a' has no inputSchema$"},
    {definition({tools = {{name = "a", inputSchema = {type = "object"}}}}), "^tools: 'a' has no handler$"},
    {definition({tools = {tool("a", {inputSchema = false})}}), "^tools: the inputSchema of 'a' must be a JSON object with the type 'object'$"},
    {definition({tools = {tool("a", {inputSchema = "{"})}}), "^tools: the inputSchema of 'a' is not valid JSON: Missing a name for object member. %(at offset 1%)$"},
    {definition({tools = {tool("a", {inputSchema = {type = print}})}}), "^tools: the inputSchema of 'a' is not valid JSON: cannot encode a function$"},
    {definition({tools = {tool("a", {inputSchema = {}})}}), "^tools: the inputSchema of 'a' must be a JSON object with the type 'object'$"},
    {definition({tools = {tool("a", {inputSchema = '{"type":"array"}'})}}), "must be a JSON object with the type 'object'$"},
    {definition({tools = {tool("a", {outputSchema = {type = "string"}})}}), "^tools: the outputSchema of 'a' must be a JSON object with the type 'object'$"},
    {definition({tools = {tool("a", {inputSchema = {type = "object", properties = {x = {const = 1}}}})}}),
        "^tools: the inputSchema of 'a' cannot be used: 'const' at schema #/properties/x: "},
    {definition({tools = {tool("a", {outputSchema = {type = "object", properties = {x = {["$ref"] = "#/nowhere"}}}})}}),
        "^tools: the outputSchema of 'a' cannot be used: '%$ref' at schema #/properties/x: "},
    {definition({tools = {tool("a"), tool("a")}}), "^tools: 'a' is listed twice$"},
    {definition({prompts = {{name = "x", template = ""}, {name = "x", template = ""}}}), "^prompts: 'x' is listed twice$"},
    {definition({prompts = {{name = "x"}}}), "^prompts: 'x' needs a handler, a path or a template$"},
    {definition({resources = {{name = "r", path = "p"}}}), "^resources%[1%] has no uri$"},
    {definition({resources = {{uri = "u", path = "p"}}}), "^resources: 'u' has no name$"},
    {definition({resources = {{uri = "u", name = "u"}}}), "^resources: 'u' needs a handler, a path or a template$"},
    {definition({capabilities = {x = print}}), "^the capabilities table cannot be written as JSON: cannot encode a function$"},
}
for i, case in ipairs(refused) do
    local ok, message = pcall(mcp.serve, case[1])
    testing.check(not ok, "refused " .. i)
    testing.matches(message, case[2], "message " .. i)
end

-- A valid definition serves until stdin ends and can serve again; stdout
-- belongs to the script again afterwards. A tool and a prompt may share a
-- name; a uri on a tool does not change its name.
local valid = [[
local mcp = require("vuk").mcp
local shared = {name = "demo", version = "1.0",
    tools = {{name = "x", uri = "x://x", inputSchema = {type = "object"}, handler = print}},
    prompts = {{name = "x", template = "t"}},
    resources = {{uri = 7, name = "seven", handler = print}}}
print(mcp.serve(shared), mcp.serve(shared))
]]
local run = testing.run(arg[1], {"-e", valid}, {stdin = ""})
testing.eq(run.status, 0, "served")
testing.eq(run.out, "true\ttrue\n", "serve returns true, stdout is the script's again")
local _, stops = run.err:gsub("demo stopped: stdin ended", "")
testing.eq(stops, 2, "two servers stopped")

testing.finish()
