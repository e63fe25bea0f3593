-- An MCP server in one script. Run it as the stdio command of any MCP client:
--
--     vuk-lua examples/mcp/server.lua
--
-- It offers a plain `echo` tool and everything the MCP conformance suite asks
-- of a server: tools returning text, images, audio and resources, logging,
-- progress, sampling and elicitation through the client, static and generated
-- resources, prompts with arguments, subscriptions and completion.

local vuk = require("vuk")
local mcp, json = vuk.mcp, vuk.json

-- This script's directory, to find pixel.png beside it.
local here = arg and arg[0] and arg[0]:match("^(.*)/") or "."

-- A 1x1 red PNG (the file pixel.png) and a short 8 kHz WAV tone, in base64.
local pixelPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"
local toneWav = "UklGRjQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YRAAAACAsNr1//XasIBQJgsBCyZQ"

local noArguments = {type = "object", properties = {}}

-- A tool's result made of content items, sent as it is.
local function content(...)
    return mcp.raw({content = {...}})
end

local function text(value)
    return {type = "text", text = value}
end

local function image()
    return {type = "image", data = pixelPng, mimeType = "image/png"}
end

-- The client's error comes back as a table with code and message.
local function describe(err)
    return type(err) == "table" and tostring(err.message) or tostring(err)
end

local tools = {
    {
        name = "echo",
        description = "Returns the message it is given.",
        inputSchema = {type = "object", properties = {message = {type = "string"}}, required = {"message"}},
        handler = function(args) return args.message end,
    },
    {
        name = "test_simple_text",
        description = "Returns a simple text.",
        inputSchema = noArguments,
        handler = function() return "This is a simple text response for testing." end,
    },
    {
        name = "test_image_content",
        description = "Returns a PNG image.",
        inputSchema = noArguments,
        handler = function() return content(image()) end,
    },
    {
        name = "test_audio_content",
        description = "Returns a WAV sound.",
        inputSchema = noArguments,
        handler = function() return content({type = "audio", data = toneWav, mimeType = "audio/wav"}) end,
    },
    {
        name = "test_embedded_resource",
        description = "Returns a resource inside its result.",
        inputSchema = noArguments,
        handler = function()
            return content({type = "resource", resource = {uri = "test://embedded-resource",
                mimeType = "text/plain", text = "This is an embedded resource content."}})
        end,
    },
    {
        name = "test_multiple_content_types",
        description = "Returns text, an image and a resource.",
        inputSchema = noArguments,
        handler = function()
            return content(text("Multiple content types test:"), image(),
                {type = "resource", resource = {uri = "test://mixed-content-resource",
                    mimeType = "application/json", text = json.encode({test = "data", value = 123})}})
        end,
    },
    {
        name = "test_tool_with_logging",
        description = "Sends three log messages while it runs.",
        inputSchema = noArguments,
        handler = function(_, ctx)
            ctx.log.info("Tool execution started")
            vuk.sys.sleep(50)
            ctx.log.info("Tool processing data")
            vuk.sys.sleep(50)
            ctx.log.info("Tool execution completed")
            return "Tool with logging executed successfully"
        end,
    },
    {
        name = "test_error_handling",
        description = "Always fails.",
        inputSchema = noArguments,
        handler = function() error("This tool intentionally returns an error for testing", 0) end,
    },
    {
        name = "test_tool_with_progress",
        description = "Reports its progress while it runs.",
        inputSchema = noArguments,
        handler = function(_, ctx)
            -- A pause after the last report too: the TypeScript SDK client drops
            -- a progress notification that it reads together with the result.
            for _, done in ipairs({0, 50, 100}) do
                ctx.progress(done, 100)
                vuk.sys.sleep(50)
            end
            return "Tool with progress executed successfully"
        end,
    },
    {
        name = "test_sampling",
        description = "Asks the client's language model.",
        inputSchema = {type = "object", properties = {prompt = {type = "string",
            description = "The prompt to send to the LLM"}}, required = {"prompt"}},
        handler = function(args, ctx)
            local result, err = ctx.request("sampling/createMessage",
                {messages = {{role = "user", content = text(args.prompt)}}, maxTokens = 100})
            if not result then return nil, "sampling failed: " .. describe(err) end
            return "LLM response: " .. tostring(result.content and result.content.text)
        end,
    },
    {
        name = "test_elicitation",
        description = "Asks the user for a name and an e-mail address.",
        inputSchema = {type = "object", properties = {message = {type = "string",
            description = "The message to show the user"}}, required = {"message"}},
        handler = function(args, ctx)
            local result, err = ctx.request("elicitation/create", {message = args.message, requestedSchema = {
                type = "object",
                properties = {
                    username = {type = "string", description = "User's response"},
                    email = {type = "string", description = "User's email address"},
                },
                required = {"username", "email"},
            }})
            if not result then return nil, "elicitation failed: " .. describe(err) end
            return "User response: action=" .. tostring(result.action) .. ", content=" .. json.encode(result.content)
        end,
    },
}

local resources = {
    {
        uri = "test://static-text", name = "static-text", mimeType = "text/plain",
        description = "A fixed text.",
        handler = function() return "This is the content of the static text resource." end,
    },
    {
        uri = "test://static-binary", name = "static-binary", mimeType = "image/png",
        description = "A PNG file, sent in base64.",
        path = here .. "/pixel.png",
    },
    {
        uri = "test://template/123/data", name = "template-data", mimeType = "application/json",
        description = "Data made from the id in its uri.",
        handler = function(uri)
            local id = uri:match("^test://template/(.-)/data$")
            return {id = id, templateTest = true, data = "Data for ID: " .. id}
        end,
    },
    {
        uri = "test://watched-resource", name = "watched-resource", mimeType = "text/plain",
        description = "A resource clients can subscribe to.",
        handler = function() return "Watched resource content." end,
    },
}

local prompts = {
    {
        name = "test_simple_prompt",
        description = "A prompt without arguments.",
        template = "This is a simple prompt for testing.",
    },
    {
        name = "test_prompt_with_arguments",
        description = "A prompt filled in from two arguments.",
        arguments = {
            {name = "arg1", description = "First test argument", required = true},
            {name = "arg2", description = "Second test argument", required = true},
        },
        template = "Prompt with arguments: arg1='{{arg1}}', arg2='{{arg2}}'",
    },
    {
        name = "test_prompt_with_embedded_resource",
        description = "A prompt that carries a resource.",
        arguments = {{name = "resourceUri", description = "URI of the resource to embed", required = true}},
        handler = function(args)
            return {
                {role = "user", content = {type = "resource", resource = {uri = args.resourceUri,
                    mimeType = "text/plain", text = "Embedded resource content for testing."}}},
                {role = "user", content = text("Please process the embedded resource above.")},
            }
        end,
    },
    {
        name = "test_prompt_with_image",
        description = "A prompt that carries an image.",
        handler = function()
            return {{role = "user", content = image()}, {role = "user", content = text("Please analyze the image above.")}}
        end,
    },
}

-- Words offered when a client completes a prompt argument.
local words = {"paris", "park", "party", "hello", "world"}
local subscribed = {}

local methods = {
    ["resources/subscribe"] = function(params)
        subscribed[params.uri] = true
        return {}
    end,
    ["resources/unsubscribe"] = function(params)
        subscribed[params.uri] = nil
        return {}
    end,
    ["completion/complete"] = function(params)
        local typed = params.argument and params.argument.value or ""
        local values = json.array()
        for _, word in ipairs(words) do
            if word:sub(1, #typed) == typed then values[#values + 1] = word end
        end
        return {completion = {values = values, total = #values, hasMore = false}}
    end,
}

mcp.serve({
    name = "vuk-example",
    version = "1.0.0",
    instructions = "An example server: echo, and the fixtures of the MCP conformance suite.",
    capabilities = {
        tools = {listChanged = false},
        resources = {listChanged = false, subscribe = true},
        prompts = {listChanged = false},
        logging = {},
        completions = {},
    },
    tools = tools,
    resources = resources,
    prompts = prompts,
    methods = methods,
})
