-- The server of the pressure benchmark: an echo tool and a slow one.
local vuk = require("vuk")

vuk.mcp.serve({
    name = "pressure",
    version = "1.0",
    tools = {
        {
            name = "echo",
            inputSchema = {type = "object", properties = {message = {type = "string"}}, required = {"message"}},
            handler = function(args) return "Echo: " .. args.message end,
        },
        {
            name = "sleep",
            inputSchema = {type = "object", properties = {ms = {type = "number"}}, required = {"ms"}},
            handler = function(args)
                vuk.sys.sleep(args.ms)
                return "slept"
            end,
        },
    },
})
