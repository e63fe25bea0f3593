-- An MCP server for one board: an assistant plans, loads, verifies and runs
-- firmware through vuk-gdb, over any GDB server. Run it as the stdio command
-- of an MCP client:
--
--     vuk-lua examples/mcp/board.lua [--url HOST] [--port N] [--server-cmd "COMMAND"]
--                                    [--nvic ADDR] [--vuk-gdb PATH]
--
-- Each option can come from the environment instead: VUK_BOARD_URL,
-- VUK_BOARD_PORT, VUK_BOARD_SERVER_CMD, VUK_BOARD_NVIC, VUK_BOARD_GDB.

local vuk = require("vuk")
local mcp, json, proc, sys, fs = vuk.mcp, vuk.json, vuk.proc, vuk.sys, vuk.fs

-- Progress goes out at most this often, and at least this often while a
-- load or run lasts, so that clients that reset their time-out on progress
-- keep waiting.
local kProgressGap = 100
local kProgressBeat = 1000
-- How long the loader has to end after SIGTERM before SIGKILL follows.
local kStopGrace = 1000
-- Target output kept from one run, and the loader's standard error kept for
-- a message.
local kOutputLimit = 1024 * 1024
local kErrorTail = 4096
-- flock's exit code when the board is busy and the call asked not to wait.
local kBusy = 75
-- How long the user has to answer the confirmation.
local kConfirmTimeout = 300000

local options = {
    {"--url", "VUK_BOARD_URL", "url"},
    {"--port", "VUK_BOARD_PORT", "port"},
    {"--server-cmd", "VUK_BOARD_SERVER_CMD", "serverCmd"},
    {"--nvic", "VUK_BOARD_NVIC", "nvic"},
    {"--vuk-gdb", "VUK_BOARD_GDB", "gdb"},
}

local function settingsFrom(argv)
    local settings = {}
    for _, option in ipairs(options) do settings[option[3]] = sys.env(option[2]) end
    local i = 1
    while argv[i] do
        local known
        for _, option in ipairs(options) do
            if argv[i] == option[1] then known = option end
        end
        if not known or not argv[i + 1] then
            io.stderr:write("board.lua: unknown option or missing value: ", argv[i], "\n")
            os.exit(2)
        end
        settings[known[3]] = argv[i + 1]
        i = i + 2
    end
    settings.gdb = settings.gdb or (sys.exedir() .. "/vuk-gdb")
    return settings
end

local settings = settingsFrom(arg or {})

-- What names the board to people and to the lock file.
local function boardName()
    if settings.serverCmd then return "the server started by '" .. settings.serverCmd .. "'" end
    return (settings.url or "127.0.0.1") .. ":" .. (settings.port or "3334")
end

local function lockPath()
    local key = boardName():gsub("[^%w.:-]", "_"):sub(1, 120)
    return fs.tempdir() .. "/vuk-board-" .. key .. ".lock"
end

-- The loader's command line, under flock so that one load or run at a time
-- reaches the board, also from other servers.
local function loaderCommand(image, words, wait)
    local argv = {"flock", "--conflict-exit-code", tostring(kBusy)}
    if not wait then argv[#argv + 1] = "--nonblock" end
    for _, word in ipairs({lockPath(), settings.gdb, "load", image, "--json", "--quiet"}) do argv[#argv + 1] = word end
    for _, pair in ipairs({{"--url", settings.url}, {"--port", settings.port}, {"--server-cmd", settings.serverCmd},
        {"--nvic", settings.nvic}}) do
        if pair[2] then
            argv[#argv + 1] = pair[1]
            argv[#argv + 1] = pair[2]
        end
    end
    for _, word in ipairs(words) do argv[#argv + 1] = tostring(word) end
    return argv
end

-- Progress notifications for one call: strictly increasing values, no more
-- than one per kProgressGap, and a beat at least every kProgressBeat.
-- The values count bytes over the phases so far; a beat adds a thousandth.
local function progressReporter(ctx, what)
    local last, lastAt, offset, phase, total = -1, 0, 0, nil, nil
    local message = what .. ": waiting for the board"
    local reporter = {}
    local function send(value, all, force)
        local now = sys.clock()
        if not force and now - lastAt < kProgressGap then return end
        value = math.max(value, last + 0.001)
        ctx.progress(value, all, message)
        last, lastAt = value, now
    end
    function reporter.loaderProgress(event)
        if event.phase ~= phase then
            if phase and total then offset = offset + total end
            phase = event.phase
        end
        total = tonumber(event.total)
        message = string.format("%s: %s %s of %s bytes", what, tostring(phase), tostring(event.done),
            tostring(event.total))
        send(offset + (tonumber(event.done) or 0), total and offset + total, false)
    end
    function reporter.note(text) message = what .. ": " .. text end
    function reporter.beat()
        if sys.clock() - lastAt >= kProgressBeat then send(last, nil, true) end
    end
    return reporter
end

-- Keeps the first limit bytes of what it is given.
local function boundedText(limit)
    local parts, size, truncated = {}, 0, false
    return {
        add = function(text)
            local room = limit - size
            if #text > room then
                text, truncated = text:sub(1, room), true
            end
            parts[#parts + 1] = text
            size = size + #text
        end,
        text = function() return table.concat(parts) end,
        truncated = function() return truncated end,
    }
end

-- Runs the loader to its end, sending progress, and stops it when the call
-- is cancelled or the client goes away. Returns a table: events by kind (the
-- last of each), output (target output, bounded), stderr (its tail), code,
-- stopped (cancelled or disconnected).
local function runLoader(ctx, argv, input, what)
    local handle, problem = proc.spawn(argv, {stdout = "pipe", stderr = "pipe", stdin = input})
    if not handle then return {failure = problem} end
    local outcome = {events = {}, output = boundedText(kOutputLimit), stderr = ""}
    local reporter = progressReporter(ctx, what)
    local nextLine = handle:lines(kProgressGap)
    reporter.beat()
    while true do
        if ctx.cancelled() or ctx.disconnected() then
            handle:kill("TERM", kStopGrace)
            outcome.stopped = true
            return outcome
        end
        local line, stream = nextLine()
        if line == nil and stream ~= "timeout" then break end
        if stream == "stdout" then
            local ok, event = pcall(json.decode, line)
            if ok and type(event) == "table" and event.event then
                outcome.events[event.event] = event
                if event.event == "progress" then reporter.loaderProgress(event) end
                if event.event == "connected" then reporter.note("connected") end
                if event.event == "output" then
                    outcome.output.add(tostring(event.data))
                    reporter.note("running")
                end
            end
        elseif stream == "stderr" then
            outcome.stderr = (outcome.stderr .. line .. "\n"):sub(-kErrorTail)
        end
        reporter.beat()
    end
    outcome.code = handle:wait(kStopGrace) or handle:kill()
    return outcome
end

-- The loader's failure as a tool error, with its class and message.
local function failed(class, message)
    return mcp.raw({content = {{type = "text", text = class .. " error: " .. message}},
        structuredContent = {error = {class = class, message = message}}, isError = true})
end

-- nil when the loader ran and reported; otherwise the tool's error result.
local function problemOf(outcome)
    if outcome.failure then return failed("input", outcome.failure) end
    local result = outcome.events.result
    if outcome.code == kBusy and not result then
        return failed("busy", "another load or run is using " .. boardName() .. "; call again, or with wait")
    end
    if not result then
        return failed("loader", "the loader ended without a result (exit code " .. tostring(outcome.code) .. "): "
            .. outcome.stderr)
    end
    if type(result.error) == "table" then
        return failed(tostring(result.error.class), tostring(result.error.message))
    end
end

-- Asks the client to confirm an erase, through elicitation when it offers
-- it, else by the call's own confirm argument. nil when confirmed, else the
-- reason.
local function refusal(args, ctx, what)
    if not ctx.client.capabilities.elicitation then
        if args.confirm == true then return nil end
        return "this erases flash on " .. boardName() .. ": call again with confirm: true to go ahead"
    end
    local answer, err = ctx.request("elicitation/create", {
        message = what .. " erases flash on " .. boardName() .. " and writes " .. args.image .. ". Go ahead?",
        requestedSchema = {type = "object", properties = {confirm = {type = "boolean", title = "Erase and write"}},
            required = {"confirm"}},
    }, kConfirmTimeout)
    if not answer then
        return "no confirmation: " .. (type(err) == "table" and tostring(err.message) or tostring(err))
    end
    if answer.action == "accept" and type(answer.content) == "table" and answer.content.confirm == true then
        return nil
    end
    return "the user did not confirm (" .. tostring(answer.action) .. ")"
end

local function refused(message)
    return mcp.raw({content = {{type = "text", text = message}}, structuredContent = {error = {class = "refused",
        message = message}}, isError = true})
end

local function imageArgument(args)
    local path = args.image
    if fs.exists(path) ~= "file" then return nil, "no such image file: " .. tostring(path) end
    return fs.realpath(path)
end

-- The plan's summary as structured content.
local function planSummary(plan)
    local summary = {}
    for key, value in pairs(plan) do
        if key ~= "event" then summary[key] = value end
    end
    return summary
end

local lastRun = {output = "", code = json.null, truncated = false}

local function loadWords(args)
    local words = {}
    if args.verify then words[#words + 1] = "--verify" end
    if args.skipUnchanged then words[#words + 1] = "--skip-unchanged" end
    if args.chunkSize then
        words[#words + 1] = "--chunk-size"
        words[#words + 1] = args.chunkSize
    end
    return words
end

-- The plan's summary, or nil and the tool's error result (nil when cancelled).
local function planOf(args, ctx)
    local image, problem = imageArgument(args)
    if not image then return nil, failed("input", problem) end
    local outcome = runLoader(ctx, loaderCommand(image, {"--plan"}, true), nil, "plan")
    if outcome.stopped then return nil end
    local failure = problemOf(outcome)
    if failure then return nil, failure end
    return planSummary(outcome.events.plan or {})
end

local function planTool(args, ctx)
    local summary, failure = planOf(args, ctx)
    return summary or failure
end

-- The image matches when the plan, compared by the server's CRCs, would
-- skip everything. A server without CRCs cannot tell: compared is false.
local function verifyTool(args, ctx)
    local summary, failure = planOf(args, ctx)
    if not summary then return failure end
    return {matches = summary.compared == true and summary.bytesToWrite == 0, compared = summary.compared == true,
        bytesToWrite = summary.bytesToWrite, bytesToSkip = summary.bytesToSkip}
end

local function loadResult(result)
    return {
        bytes = tonumber(result.bytesWritten) or 0,
        skipped = tonumber(result.bytesSkipped) or 0,
        seconds = tonumber(result.seconds) or 0,
        rate = tonumber(result.rateKiBps) or 0,
        crc = tostring(result.imageCrc),
    }
end

local function loadTool(args, ctx)
    local image, problem = imageArgument(args)
    if not image then return failed("input", problem) end
    local no = refusal(args, ctx, "Loading")
    if no then return refused(no) end
    local outcome = runLoader(ctx, loaderCommand(image, loadWords(args), args.wait ~= false), nil, "load")
    if outcome.stopped then return nil end
    return problemOf(outcome) or loadResult(outcome.events.result)
end

local function runTool(args, ctx)
    local image, problem = imageArgument(args)
    if not image then return failed("input", problem) end
    local no = refusal(args, ctx, "Running")
    if no then return refused(no) end
    local words = loadWords(args)
    for _, word in ipairs({"--run", "--timeout", args.timeout}) do words[#words + 1] = word end
    if args["until"] then
        words[#words + 1] = "--until"
        words[#words + 1] = args["until"]
    end
    local outcome = runLoader(ctx, loaderCommand(image, words, args.wait ~= false), args.input or "", "run")
    if outcome.stopped then return nil end
    local failure = problemOf(outcome)
    if failure then return failure end
    -- The result carries the firmware's exit code, which is also the loader's.
    local code = math.tointeger(tonumber(outcome.events.result.exitCode)) or outcome.code
    lastRun = {output = outcome.output.text(), truncated = outcome.output.truncated(), code = code,
        timedOut = code == 124}
    return lastRun
end

local imageSchema = {type = "string", description = "Path of the ELF file on this machine"}
local loadProperties = {
    image = imageSchema,
    verify = {type = "boolean", description = "Read back and compare after writing"},
    skipUnchanged = {type = "boolean", description = "Leave sectors that already hold the image alone"},
    chunkSize = {description = "Data bytes per write request, or auto",
        anyOf = {{type = "integer", minimum = 1}, {type = "string", enum = {"auto"}}}},
    confirm = {type = "boolean", description = "Needed to erase when the client cannot ask its user"},
    wait = {type = "boolean", description = "false: refuse at once while another load or run uses the board"},
}
local runProperties = {
    timeout = {type = "number", description = "Seconds the firmware may run", exclusiveMinimum = true, minimum = 0},
    ["until"] = {type = "string", description = "End with success once the output matches this regular expression"},
    input = {type = "string", description = "Standard input for the firmware"},
}
for key, value in pairs(loadProperties) do runProperties[key] = value end

mcp.serve({
    name = "vuk-board",
    version = "1.0.0",
    instructions = "Works one board through vuk-gdb: plan, load, verify and run firmware images. "
        .. "Loading erases flash and needs the user's confirmation.",
    capabilities = {tools = {listChanged = false}, resources = {listChanged = false, subscribe = false}, logging = {}},
    tools = {
        {
            name = "plan",
            title = "Plan a load",
            description = "What a load of the image would do, sector by sector, without writing anything.",
            inputSchema = {type = "object", properties = {image = imageSchema}, required = {"image"}},
            annotations = {readOnlyHint = true, idempotentHint = true, destructiveHint = false, openWorldHint = false},
            handler = planTool,
        },
        {
            name = "load",
            title = "Load firmware",
            description = "Erases and programs the image into the board, with progress.",
            inputSchema = {type = "object", properties = loadProperties, required = {"image"}},
            outputSchema = {type = "object", properties = {bytes = {type = "integer"}, skipped = {type = "integer"},
                seconds = {type = "number"}, rate = {type = "number", description = "KiB/s"}, crc = {type = "string"}},
                required = {"bytes", "skipped", "seconds", "rate", "crc"}},
            annotations = {readOnlyHint = false, destructiveHint = true, idempotentHint = true, openWorldHint = false},
            handler = loadTool,
        },
        {
            name = "verify",
            title = "Verify firmware",
            description = "Whether the board holds the image, by the server's CRCs; writes nothing.",
            inputSchema = {type = "object", properties = {image = imageSchema}, required = {"image"}},
            outputSchema = {type = "object", properties = {matches = {type = "boolean"}, compared = {type = "boolean"},
                bytesToWrite = {type = "integer"}, bytesToSkip = {type = "integer"}}, required = {"matches", "compared"}},
            annotations = {readOnlyHint = true, idempotentHint = true, destructiveHint = false, openWorldHint = false},
            handler = verifyTool,
        },
        {
            name = "run",
            title = "Load and run firmware",
            description = "Loads the image, runs it and returns its output and exit code.",
            inputSchema = {type = "object", properties = runProperties, required = {"image", "timeout"}},
            outputSchema = {type = "object", properties = {output = {type = "string"}, truncated = {type = "boolean"},
                code = {type = "integer"}, timedOut = {type = "boolean"}},
                required = {"output", "truncated", "code"}},
            annotations = {readOnlyHint = false, destructiveHint = true, idempotentHint = false, openWorldHint = false},
            handler = runTool,
        },
    },
    resources = {
        {
            uri = "board://last-run", name = "last-run", mimeType = "text/plain",
            description = "What the firmware printed in the last run.",
            handler = function() return lastRun.output end,
        },
    },
})
