-- Servers for the wire tests, chosen by the first argument:
--   demo        one tool, nothing else (the exact initialize reply)
--   resources   resources only
--   bad-caps    a capabilities table that cannot be written as JSON
--   bad-schema  a tool whose inputSchema is not an object schema
--   uri-tool    a tool that also has a uri
--   full        (default) tools for timing, cancellation, errors and descriptors
local vuk = require("vuk")
local mcp, json = vuk.mcp, vuk.json

local mode = arg[1] or "full"
local object = {type = "object"}

local function tool(name, handler, extra)
    local entry = {name = name, inputSchema = object, handler = handler}
    for key, value in pairs(extra or {}) do entry[key] = value end
    return entry
end

local definitions = {
    demo = {name = "demo", version = "1.0", tools = {tool("echo", function(args) return args end)}},
    resources = {name = "demo", version = "1.0",
        resources = {{uri = "test://a", name = "a", handler = function() return "a" end}}},
    ["bad-caps"] = {name = "demo", version = "1.0", capabilities = {tools = {f = print}}},
    ["bad-schema"] = {name = "demo", version = "1.0", tools = {tool("add", print, {inputSchema = {type = "array"}})}},
    ["uri-tool"] = {name = "demo", version = "1.0", tools = {tool("add", function() return "added" end, {uri = "x://add"})}},
}

-- A binary file of the examples, given as text.
local binary = arg[0]:gsub("[^/]*$", "") .. "../../../examples/mcp/pixel.png"

local countSchema = {type = "object", properties = {n = {type = "integer"}}, required = {"n"}}

-- A context kept from one call for use in a later one.
local kept

local full = {
    name = "wire",
    version = "2.0",
    tools = {
        tool("echo", function(args) return args end),
        tool("text", function(args) return args.text end),
        tool("list", function() return {1, 2, 3} end),
        tool("boom", function() error("boom") end),
        tool("refuse", function() return nil, "too big" end),
        -- Asks the client and returns what came back, or the failure.
        tool("ask", function(args, ctx)
            local result, err = ctx.request(args.method or "x/ask", args.params, args.timeout)
            if result == nil then return {failed = type(err) == "table" and err or tostring(err)} end
            return {answer = result}
        end),
        tool("keep", function(_, ctx)
            kept = ctx
            return "kept"
        end),
        tool("use-kept", function()
            kept.progress(1)
            return {cancelled = kept.cancelled()}
        end),
        tool("progress", function(args, ctx)
            local value = args.value == "inf" and math.huge or args.value
            ctx.progress(value, args.total, args.message)
            return "reported"
        end),
        tool("notify", function(args, ctx)
            local sent, err = ctx.notify(args.method, args.params)
            return {sent = sent or false, err = err}
        end),
        tool("notify-function", function(_, ctx)
            local sent, err = ctx.notify("x/bad", {f = print})
            return {sent = sent or false, err = err}
        end),
        -- Everything a handler or its child writes or reads must stay off the protocol.
        tool("stdio", function()
            print("printed by the handler")
            io.write("written by the handler\n")
            io.stdout:flush()
            os.execute("echo echoed by a child; cat; echo cat done")
            return {read = io.read("l") or "nothing"}
        end),
        tool("big", function(args) return string.rep("x", args.size) end),
        -- Bytes that are not UTF-8, and a string echoed from the request.
        tool("bytes", function() return "ok \xff\xfe end" end),
        tool("boom-table", function() error({message = "told by a table"}) end),
        tool("nested-serve", function() return {served = mcp.serve({name = "inner", version = "1"})} end),
        -- Handlers that never return on their own.
        tool("spin", function() while true do end end),
        tool("sleep", function() vuk.sys.sleep(60000) end),
        tool("unwritable", function() return {f = print} end),
        tool("raw-unwritable", function() return mcp.raw({content = {{type = "text", text = print}}}) end),
        -- Checked arguments and results.
        tool("add", function(args) return {sum = args.a + args.b} end, {inputSchema = {type = "object",
            properties = {a = {type = "integer"}, b = {type = "integer", minimum = 0}}, required = {"a", "b"}}}),
        tool("typed", function(args) return args.result end, {outputSchema = countSchema}),
        tool("raw-typed", function(args)
            return mcp.raw({content = json.array(), structuredContent = args.result, isError = args.isError})
        end, {outputSchema = countSchema}),
        tool("listed", print, {inputSchema = {type = "object", properties = {}, required = {}}}),
    },
    resources = {
        {uri = "test://bytes", name = "bytes", handler = function() return "\xc3\x28 not text" end},
        {uri = "test://text", name = "text", handler = function() return "plain" end},
        {uri = "test://binary-file", name = "binary-file", mimeType = "text/plain", path = binary},
    },
    methods = {
        hello = function(params, ctx)
            ctx.log.warning("a", 2)
            return {hello = params and params.who or "nobody"}
        end,
        unwritable = function() return {f = print} end,
        bad = function() return nil, "bad" end,
        none = function() end,
        raise = function() error({}) end,
    },
}

mcp.serve(definitions[mode] or full)
