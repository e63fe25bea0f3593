// The official TypeScript SDK client drives the example server over stdio.
// Usage: sdk.test.mjs <vuk-lua> <examples/mcp/server.lua> <wire-server.lua>
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
    CreateMessageRequestSchema,
    ElicitRequestSchema,
    EmptyResultSchema,
    ErrorCode,
    LoggingMessageNotificationSchema,
    McpError
} from '@modelcontextprotocol/sdk/types.js';

const [vukLua, example, wireServer] = process.argv.slice(2);
const fixtureTools = [
    'echo',
    'test_simple_text',
    'test_image_content',
    'test_audio_content',
    'test_embedded_resource',
    'test_multiple_content_types',
    'test_tool_with_logging',
    'test_error_handling',
    'test_tool_with_progress',
    'test_sampling',
    'test_elicitation'
];
const pixelPng = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC',
    'base64'
);

// The SDK asks for its newest revision; this transport asks for the one the
// server implements, as a 2025-06-18 client would.
class VersionedTransport extends StdioClientTransport {
    constructor(params, version) {
        super(params);
        this.version = version;
    }
    send(message) {
        if (this.version && message.method === 'initialize') {
            message = { ...message, params: { ...message.params, protocolVersion: this.version } };
        }
        return super.send(message);
    }
    // The client reports the revision the server chose.
    setProtocolVersion(version) {
        this.negotiated = version;
    }
}

// A connected client; problems the SDK saw (a line that is not a JSON-RPC
// message among them) land in `errors`, the server's log in `log`.
async function connect(version, script = example, capabilities = { sampling: {}, elicitation: {} }) {
    const transport = new VersionedTransport(
        { command: vukLua, args: [script], env: { ...process.env }, stderr: 'pipe' },
        version
    );
    const session = { transport, errors: [], log: '', logs: [] };
    transport.stderr.on('data', chunk => (session.log += chunk));
    const client = new Client(
        { name: 'vuk-sdk-test', version: '1.0.0' },
        { capabilities }
    );
    client.onerror = error => session.errors.push(error);
    client.setNotificationHandler(LoggingMessageNotificationSchema, n => session.logs.push(n.params));
    // The SDK takes handlers only for the capabilities the client declares.
    if (capabilities.sampling) {
        client.setRequestHandler(CreateMessageRequestSchema, async (request, extra) => {
            if (session.sampling) return session.sampling(request, extra);
            const prompt = request.params.messages[0].content.text;
            return { model: 'test-model', role: 'assistant', content: { type: 'text', text: `echo of ${prompt}` } };
        });
    }
    if (capabilities.elicitation) {
        client.setRequestHandler(ElicitRequestSchema, async request => ({
            action: 'accept',
            content: { username: 'ann', email: `ann@${request.params.message}` }
        }));
    }
    await client.connect(transport);
    session.client = client;
    session.pid = transport.pid;
    return session;
}

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

async function waitFor(condition, ms) {
    const deadline = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > deadline) return false;
        await new Promise(resolve => setTimeout(resolve, 10));
    }
    return true;
}

describe('the SDK client asking for 2025-06-18', () => {
    let session;
    let client;
    before(async () => {
        session = await connect('2025-06-18');
        client = session.client;
    });
    after(async () => {
        if (session.errors.length || process.exitCode) process.stderr.write(session.log);
    });

    test('initialize', () => {
        assert.equal(session.transport.negotiated, '2025-06-18');
        assert.equal(client.getServerVersion().name, 'vuk-example');
        const capabilities = client.getServerCapabilities();
        for (const name of ['tools', 'resources', 'prompts', 'logging', 'completions']) assert.ok(capabilities[name], name);
        assert.equal(capabilities.resources.subscribe, true);
        assert.match(client.getInstructions(), /conformance/);
    });

    test('ping answers exactly {}', async () => {
        const result = await client.request({ method: 'ping' }, EmptyResultSchema.passthrough());
        assert.deepEqual(result, {});
    });

    test('tools are listed with object input schemas', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map(tool => tool.name).sort(), [...fixtureTools].sort());
        for (const tool of tools) {
            assert.equal(tool.inputSchema.type, 'object', tool.name);
            assert.equal(typeof tool.description, 'string', tool.name);
        }
        const echo = tools.find(tool => tool.name === 'echo');
        assert.deepEqual(echo.inputSchema.required, ['message']);
    });

    test('tool results: text, image, audio, resources, errors', async () => {
        const cases = [
            ['echo', { message: 'hi' }, [{ type: 'text', text: 'hi' }]],
            ['test_simple_text', {}, [{ type: 'text', text: 'This is a simple text response for testing.' }]],
            ['test_image_content', {}, [{ type: 'image', data: pixelPng.toString('base64'), mimeType: 'image/png' }]],
            [
                'test_embedded_resource',
                {},
                [
                    {
                        type: 'resource',
                        resource: {
                            uri: 'test://embedded-resource',
                            mimeType: 'text/plain',
                            text: 'This is an embedded resource content.'
                        }
                    }
                ]
            ]
        ];
        for (const [name, args, content] of cases) {
            const result = await client.callTool({ name, arguments: args });
            assert.deepEqual(result.content, content, name);
            assert.ok(!result.isError, name);
        }
        const audio = await client.callTool({ name: 'test_audio_content', arguments: {} });
        assert.equal(audio.content[0].mimeType, 'audio/wav');
        assert.equal(Buffer.from(audio.content[0].data, 'base64').subarray(0, 4).toString(), 'RIFF');
        const mixed = await client.callTool({ name: 'test_multiple_content_types', arguments: {} });
        assert.deepEqual(
            mixed.content.map(item => item.type),
            ['text', 'image', 'resource']
        );
        assert.deepEqual(JSON.parse(mixed.content[2].resource.text), { test: 'data', value: 123 });
        const failed = await client.callTool({ name: 'test_error_handling', arguments: {} });
        assert.equal(failed.isError, true);
        assert.equal(failed.content[0].text, 'This tool intentionally returns an error for testing');
    });

    test('arguments are checked against the input schema', async () => {
        await assert.rejects(client.callTool({ name: 'echo', arguments: { message: 5 } }), error => {
            assert.equal(error.code, ErrorCode.InvalidParams);
            assert.match(error.message, /the arguments of 'echo' do not match its inputSchema: #\/message does not satisfy 'type'/);
            return true;
        });
        await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /there is no tool called 'no_such_tool'/);
    });

    test('log messages follow logging/setLevel', async () => {
        session.logs.length = 0;
        await client.callTool({ name: 'test_tool_with_logging', arguments: {} });
        assert.deepEqual(
            session.logs.map(entry => [entry.level, entry.logger, entry.data]),
            [
                ['info', 'vuk-example', 'Tool execution started'],
                ['info', 'vuk-example', 'Tool processing data'],
                ['info', 'vuk-example', 'Tool execution completed']
            ]
        );
        await client.setLoggingLevel('warning');
        session.logs.length = 0;
        await client.callTool({ name: 'test_tool_with_logging', arguments: {} });
        assert.equal(session.logs.length, 0);
        await client.setLoggingLevel('info');
        await assert.rejects(client.request({ method: 'logging/setLevel', params: { level: 'verbose' } }, EmptyResultSchema), /'verbose' is not a logging level/);
    });

    test('progress arrives with increasing values', async () => {
        const seen = [];
        const result = await client.callTool({ name: 'test_tool_with_progress', arguments: {} }, undefined, {
            onprogress: progress => seen.push(progress)
        });
        assert.equal(result.content[0].text, 'Tool with progress executed successfully');
        assert.deepEqual(
            seen.map(p => [p.progress, p.total]),
            [
                [0, 100],
                [50, 100],
                [100, 100]
            ]
        );
    });

    test('the server asks the client: sampling and elicitation', async () => {
        const sampled = await client.callTool({ name: 'test_sampling', arguments: { prompt: 'two words' } });
        assert.equal(sampled.content[0].text, 'LLM response: echo of two words');
        const elicited = await client.callTool({ name: 'test_elicitation', arguments: { message: 'example.org' } });
        const [, action, content] = elicited.content[0].text.match(/^User response: action=(\w+), content=(.*)$/);
        assert.equal(action, 'accept');
        assert.deepEqual(JSON.parse(content), { username: 'ann', email: 'ann@example.org' });
    });

    test('resources: list and read text, binary and generated', async () => {
        const { resources } = await client.listResources();
        assert.deepEqual(
            resources.map(resource => resource.uri),
            ['test://static-text', 'test://static-binary', 'test://template/123/data', 'test://watched-resource']
        );
        const text = await client.readResource({ uri: 'test://static-text' });
        assert.deepEqual(text.contents, [
            { uri: 'test://static-text', mimeType: 'text/plain', text: 'This is the content of the static text resource.' }
        ]);
        const binary = await client.readResource({ uri: 'test://static-binary' });
        assert.deepEqual(Buffer.from(binary.contents[0].blob, 'base64'), pixelPng);
        const generated = await client.readResource({ uri: 'test://template/123/data' });
        assert.deepEqual(JSON.parse(generated.contents[0].text), { id: '123', templateTest: true, data: 'Data for ID: 123' });
        await assert.rejects(client.readResource({ uri: 'test://nothing' }), /there is no resource at 'test:\/\/nothing'/);
        const { resourceTemplates } = await client.listResourceTemplates();
        assert.deepEqual(resourceTemplates, []);
    });

    test('subscriptions and completion', async () => {
        assert.deepEqual(await client.subscribeResource({ uri: 'test://watched-resource' }), {});
        assert.deepEqual(await client.unsubscribeResource({ uri: 'test://watched-resource' }), {});
        const { completion } = await client.complete({
            ref: { type: 'ref/prompt', name: 'test_prompt_with_arguments' },
            argument: { name: 'arg1', value: 'par' }
        });
        assert.deepEqual(completion.values, ['paris', 'park', 'party']);
        const none = await client.complete({
            ref: { type: 'ref/prompt', name: 'test_prompt_with_arguments' },
            argument: { name: 'arg1', value: 'zzz' }
        });
        assert.deepEqual(none.completion.values, []);
    });

    test('prompts: list and get', async () => {
        const { prompts } = await client.listPrompts();
        assert.deepEqual(
            prompts.map(prompt => prompt.name),
            ['test_simple_prompt', 'test_prompt_with_arguments', 'test_prompt_with_embedded_resource', 'test_prompt_with_image']
        );
        const simple = await client.getPrompt({ name: 'test_simple_prompt' });
        assert.deepEqual(simple.messages, [{ role: 'user', content: { type: 'text', text: 'This is a simple prompt for testing.' } }]);
        const filled = await client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'hello', arg2: 'world' } });
        assert.equal(filled.messages[0].content.text, "Prompt with arguments: arg1='hello', arg2='world'");
        const embedded = await client.getPrompt({ name: 'test_prompt_with_embedded_resource', arguments: { resourceUri: 'test://x' } });
        assert.equal(embedded.messages[0].content.resource.uri, 'test://x');
        const image = await client.getPrompt({ name: 'test_prompt_with_image' });
        assert.equal(image.messages[0].content.mimeType, 'image/png');
        await assert.rejects(client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'a' } }), /'test_prompt_with_arguments' needs the argument 'arg2'/);
    });

    test('an unknown method is -32601', async () => {
        await assert.rejects(client.request({ method: 'foo/bar', params: {} }, EmptyResultSchema), error => {
            assert.ok(error instanceof McpError);
            assert.equal(error.code, ErrorCode.MethodNotFound);
            assert.equal(error.message, 'MCP error -32601: this server does not implement foo/bar');
            return true;
        });
    });

    test('cancelling a running tool reaches the request it waits on', async () => {
        let aborted;
        const asked = new Promise(resolve => {
            session.sampling = (request, extra) => {
                resolve();
                return new Promise((_, reject) => {
                    aborted = new Promise(done => extra.signal.addEventListener('abort', done));
                    extra.signal.addEventListener('abort', () => reject(new Error('aborted')));
                });
            };
        });
        const controller = new AbortController();
        const call = client.callTool({ name: 'test_sampling', arguments: { prompt: 'wait' } }, undefined, {
            signal: controller.signal
        });
        await asked;
        controller.abort('the test cancels');
        await assert.rejects(call);
        // The server gives up its own request to the client when its handler's request is cancelled.
        await aborted;
        session.sampling = undefined;
        const echo = await client.callTool({ name: 'echo', arguments: { message: 'still here' } });
        assert.equal(echo.content[0].text, 'still here');
    });

    test('every line on stdout was a JSON-RPC message', () => {
        assert.deepEqual(session.errors.map(String), []);
    });

    test('the server ends within 2 s of its stdin closing', async () => {
        const started = Date.now();
        await client.close();
        assert.ok(Date.now() - started < 1900, `took ${Date.now() - started} ms`);
        assert.ok(await waitFor(() => !alive(session.pid), 500));
        assert.match(session.log, /vuk-example stopped: stdin ended/);
        assert.doesNotMatch(session.log, /Sanitizer|runtime error/);
    });
});

describe('the SDK client asking for its newest revision', () => {
    test('is answered with 2025-06-18 and works', async () => {
        const session = await connect();
        const { tools } = await session.client.listTools();
        assert.ok(tools.length > 0);
        assert.equal(session.transport.negotiated, '2025-06-18');
        await session.client.close();
        assert.deepEqual(session.errors.map(String), []);
    });
});

describe('a handler knows its client', () => {
    const cases = [
        { capabilities: { sampling: {}, elicitation: {} }, version: '2025-06-18' },
        { capabilities: {}, version: '2024-11-05' }
    ];
    for (const { capabilities, version } of cases) {
        test(`capabilities ${JSON.stringify(capabilities)}, revision ${version}`, async () => {
            const session = await connect(version, wireServer, capabilities);
            const result = await session.client.callTool({ name: 'client', arguments: {} });
            const client = result.structuredContent;
            assert.deepEqual(client.info, { name: 'vuk-sdk-test', version: '1.0.0' });
            assert.equal(client.protocolVersion, version);
            assert.deepEqual(client.capabilities, capabilities);
            assert.equal('elicitation' in client.capabilities, 'elicitation' in capabilities);
            await session.client.close();
            assert.deepEqual(session.errors.map(String), []);
        });
    }
});
