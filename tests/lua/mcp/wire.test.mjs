// vuk.mcp on raw pipes: exact lines, bad input, ids, timing, cancellation,
// descriptors. Usage: wire.test.mjs <vuk-lua> <wire-server.lua>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach, describe, test } from 'node:test';

import { RawServer } from './RawServer.mjs';

const [vukLua, script] = process.argv.slice(2);
const running = [];

function start(mode, options = {}) {
    const server = new RawServer([vukLua, ...(options.args ?? []), script, ...(mode ? [mode] : [])], options);
    running.push(server);
    return server;
}

function call(server, id, name, args, meta) {
    const params = { name, arguments: args ?? {} };
    if (meta) params._meta = meta;
    server.request(id, 'tools/call', params);
}

function error(id, code, message) {
    return { jsonrpc: '2.0', id, error: { code, message } };
}

function textOf(reply) {
    return reply.result.content[0].text;
}

afterEach(() => {
    for (const server of running.splice(0)) {
        server.kill();
        assert.equal(server.sanitizerReport, false, server.log);
        assert.equal(server.invalidUtf8, false, 'the server wrote bytes that are not UTF-8');
    }
});

describe('the wire format', () => {
    test('initialize reply, exactly', async () => {
        const server = start('demo');
        server.request(1, 'initialize', { protocolVersion: '2025-06-18' });
        assert.equal(
            await server.nextLine(),
            '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false},"logging":{}},"serverInfo":{"name":"demo","version":"1.0"}}}'
        );
        server.request(2, 'tools/list');
        assert.equal(
            await server.nextLine(),
            '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}}'
        );
    });

    test('capabilities follow the catalogue', async () => {
        const server = start('resources');
        server.request(1, 'initialize', {});
        assert.deepEqual((await server.next()).result.capabilities, {
            resources: { listChanged: false, subscribe: false },
            logging: {}
        });
    });

    test('protocol versions: ours are echoed, others get 2025-06-18', async () => {
        const server = start('demo');
        const cases = [
            ['2025-06-18', '2025-06-18'],
            ['2024-11-05', '2024-11-05'],
            ['2025-03-26', '2025-06-18'],
            ['2099-01-01', '2025-06-18'],
            [undefined, '2025-06-18'],
            [7, '2025-06-18']
        ];
        for (const [asked, answered] of cases) {
            server.request(1, 'initialize', asked === undefined ? {} : { protocolVersion: asked });
            assert.equal((await server.next()).result.protocolVersion, answered, String(asked));
        }
    });

    test('ids come back exactly as they were sent', async () => {
        const server = start('demo');
        for (const id of ['7.9', '"7"', '7', '123456789012345678901234567890', '-0', '1E2', '-9223372036854775809']) {
            server.send(`{"jsonrpc":"2.0","id":${id},"method":"ping"}`);
            assert.equal(await server.nextLine(), `{"jsonrpc":"2.0","id":${id},"result":{}}`);
        }
        // A string comes back as the same string.
        server.send('{"jsonrpc":"2.0","id":"\\u00e9\\n\\u0000","method":"ping"}');
        assert.equal((await server.next()).id, '\u00e9\n\u0000');
    });

    test('bad lines are answered and the server goes on', async () => {
        const server = start('demo');
        const deep = n => '['.repeat(n) + ']'.repeat(n);
        const cases = [
            ['not json', error(null, -32700, 'the message is not valid JSON')],
            ['{"jsonrpc":"2.0","id":1,', error(null, -32700, 'the message is not valid JSON')],
            ['{"a":1} {"b":2}', error(null, -32700, 'the message is not valid JSON')],
            ['{"id":1,"method":"ping"}\u0000x', error(null, -32700, 'the message is not valid JSON')],
            ['[]', error(null, -32600, 'this server does not accept batched requests')],
            ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', error(null, -32600, 'this server does not accept batched requests')],
            ['42', error(null, -32600, 'a JSON-RPC message must be an object')],
            ['{"jsonrpc":"2.0","id":null,"method":"ping"}', error(null, -32600, 'the id must be a string or a number')],
            ['{"jsonrpc":"2.0","id":[1],"method":"tools/list"}', error(null, -32600, 'the id must be a string or a number')],
            [`{"jsonrpc":"2.0","id":4,"method":"echo","params":${deep(99)}}`, error(4, -32601, 'this server does not implement echo')],
            [`{"jsonrpc":"2.0","id":5,"method":"echo","params":${deep(100)}}`, error(5, -32600, 'the message is nested too deeply')],
            [`{"jsonrpc":"2.0","id":"d","params":${deep(1000000)}}`, error('d', -32600, 'the message is nested too deeply')],
            [deep(1000000), error(null, -32600, 'the message is nested too deeply')],
            // Every request gets an answer with its id.
            ['{"jsonrpc":"2.0","id":7,"method":5}', error(7, -32600, 'the method must be a string')],
            ['{"jsonrpc":"2.0","id":8,"method":null}', error(8, -32600, 'the method must be a string')],
            ['{"jsonrpc":"2.0","id":9}', error(9, -32600, 'a message needs a method, a result or an error')],
            ['{"jsonrpc":"2.0","id":"x","params":{}}', error('x', -32600, 'a message needs a method, a result or an error')],
            ['{"jsonrpc":"1.0","id":10,"method":"ping"}', error(10, -32600, 'jsonrpc must be "2.0"')],
            ['{"id":11,"method":"tools/list"}', error(11, -32600, 'jsonrpc must be "2.0"')],
            [
                '{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":{"a":1e400}}}',
                error(12, -32700, 'a number in the message is beyond the range of a double')
            ],
            [
                '{"jsonrpc":"2.0","method":"tools/call","params":{"a":-1e999},"id":"late"}',
                error('late', -32700, 'a number in the message is beyond the range of a double')
            ],
            [
                '{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":"a"}}',
                error(13, -32602, "the arguments of 'echo' must be an object")
            ],
            [
                '{"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"echo","arguments":[1]}}',
                error(14, -32602, "the arguments of 'echo' must be an object")
            ]
        ];
        for (const [line, expected] of cases) {
            server.send(line);
            assert.deepEqual(await server.next(), expected, line.slice(0, 60));
        }
        // 98 levels of params inside the message are still fine.
        server.send(`{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"a":${deep(97)}}}}`);
        assert.equal((await server.next()).id, 6);
        assert.deepEqual(await server.sync(), []);
    });

    test('notifications are never answered', async () => {
        const server = start(undefined, { args: ['--log-level', 'debug'] });
        server.send({ jsonrpc: '2.0', method: 'foo/bar' });
        server.send({ jsonrpc: '2.0', method: 'tools/call', params: { name: 'boom' } });
        server.send({ jsonrpc: '2.0', method: 'bad' });
        server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        server.send({ jsonrpc: '2.0', method: 'ping' });
        assert.deepEqual(await server.sync(), []);
        assert.ok(await server.logged(/ignoring the notification foo\/bar/));
    });

    test('methods handlers: results, failures and the unknown', async () => {
        const server = start();
        server.request('h', 'hello', { who: 'Ann' });
        assert.deepEqual(await server.next(), {
            jsonrpc: '2.0',
            method: 'notifications/message',
            params: { level: 'warning', logger: 'wire', data: 'a\t2' }
        });
        assert.deepEqual((await server.next()).result, { hello: 'Ann' });
        const cases = [
            ['none', { jsonrpc: '2.0', id: 'none', result: {} }],
            ['bad', error('bad', -32603, 'bad')],
            ['unwritable', error('unwritable', -32603, "the result cannot be written as JSON: cannot encode a function")],
            ['foo/bar', error('foo/bar', -32601, 'this server does not implement foo/bar')]
        ];
        for (const [method, expected] of cases) {
            server.request(method, method);
            assert.deepEqual(await server.next(), expected);
        }
        server.request('raise', 'raise');
        const raised = await server.next();
        assert.equal(raised.error.code, -32603);
        assert.match(raised.error.message, /^\(the error is not a string\)$/);
    });

    test('lines end in CRLF or LF; empty lines are skipped', async () => {
        const server = start('demo');
        server.write('\n\r\n{"jsonrpc":"2.0","id":1,"method":"ping"}\r\n\n');
        assert.equal(await server.nextLine(), '{"jsonrpc":"2.0","id":1,"result":{}}');
    });
});

describe('tools', () => {
    test('results: text, structured objects, lists, failures', async () => {
        const server = start();
        const cases = [
            ['text', { text: 'plain' }, { content: [{ type: 'text', text: 'plain' }] }],
            ['echo', { sum: 3 }, { content: [{ type: 'text', text: '{"sum":3}' }], structuredContent: { sum: 3 } }],
            ['list', {}, { content: [{ type: 'text', text: '[1,2,3]' }] }],
            ['refuse', {}, { content: [{ type: 'text', text: 'too big' }], isError: true }],
            [
                'unwritable',
                {},
                { content: [{ type: 'text', text: "the result of 'unwritable' cannot be written as JSON: cannot encode a function" }], isError: true }
            ],
            [
                'raw-unwritable',
                {},
                { content: [{ type: 'text', text: "the result of 'raw-unwritable' cannot be written as JSON: cannot encode a function" }], isError: true }
            ]
        ];
        for (const [name, args, result] of cases) {
            call(server, name, name, args);
            assert.deepEqual((await server.next()).result, result, name);
        }
        call(server, 'boom', 'boom');
        const boom = await server.next();
        assert.equal(boom.result.isError, true);
        // The place without the folders of the server's machine.
        assert.match(textOf(boom), /^wire-server\.lua:\d+: boom$/);
        assert.ok(await server.logged(/error vuk-lua: .*boom\nstack traceback:/), server.log);
    });

    test('arguments are checked against the input schema', async () => {
        const server = start();
        const refusal = where => error(1, -32602, `the arguments of 'add' do not match its inputSchema: ${where}`);
        const cases = [
            [{ a: 1, b: 2 }, { jsonrpc: '2.0', id: 1, result: { content: [{ type: 'text', text: '{"sum":3}' }], structuredContent: { sum: 3 } } }],
            [{ a: 1 }, refusal("# does not satisfy 'required'")],
            [{ a: 1, b: 'x' }, refusal("#/b does not satisfy 'type'")],
            [{ a: 1.5, b: 1 }, refusal("#/a does not satisfy 'type'")],
            [{ a: 1, b: -1 }, refusal("#/b does not satisfy 'minimum'")],
            [undefined, refusal("# does not satisfy 'required'")]
        ];
        for (const [args, expected] of cases) {
            server.request(1, 'tools/call', args === undefined ? { name: 'add' } : { name: 'add', arguments: args });
            assert.deepEqual(await server.next(), expected, JSON.stringify(args));
        }
    });

    test('results are checked against the output schema', async () => {
        const server = start();
        const mismatch = where => ({ content: [{ type: 'text', text: where }], isError: true });
        const cases = [
            ['typed', { result: { n: 3 } }, { content: [{ type: 'text', text: '{"n":3}' }], structuredContent: { n: 3 } }],
            ['typed', { result: { n: 'x' } }, mismatch("the result of 'typed' does not match its outputSchema: #/n does not satisfy 'type'")],
            ['typed', { result: [1] }, mismatch("the result of 'typed' is not an object, as its outputSchema requires")],
            ['typed', {}, mismatch("the result of 'typed' is not an object, as its outputSchema requires")],
            ['raw-typed', { result: { n: 1 } }, { content: [], structuredContent: { n: 1 } }],
            ['raw-typed', { result: { m: 1 } }, mismatch("the result of 'raw-typed' does not match its outputSchema: # does not satisfy 'required'")],
            ['raw-typed', { isError: true }, { content: [], isError: true }]
        ];
        for (const [name, args, result] of cases) {
            call(server, 1, name, args);
            assert.deepEqual((await server.next()).result, result, `${name} ${JSON.stringify(args)}`);
        }
    });

    test('schemas are listed parsed, an empty required list as []', async () => {
        const server = start();
        server.request(1, 'tools/list');
        const { tools } = (await server.next()).result;
        const listed = name => tools.find(tool => tool.name === name);
        assert.deepEqual(listed('listed').inputSchema, { type: 'object', properties: {}, required: [] });
        assert.deepEqual(listed('typed').outputSchema, { type: 'object', properties: { n: { type: 'integer' } }, required: ['n'] });
    });

    test('a tool with a uri is still called by its name', async () => {
        const server = start('uri-tool');
        call(server, 1, 'add');
        assert.equal(textOf(await server.next()), 'added');
        call(server, 2, 'x://add');
        assert.deepEqual(await server.next(), error(2, -32602, "there is no tool called 'x://add'"));
    });

    test('tools/call needs a name', async () => {
        const server = start();
        const cases = [
            [undefined, 'tools/call needs a name and arguments'],
            [{ arguments: {} }, 'tools/call needs a tool name'],
            [{ name: 'nope' }, "there is no tool called 'nope'"]
        ];
        for (const [params, message] of cases) {
            server.request(1, 'tools/call', params);
            assert.deepEqual(await server.next(), error(1, -32602, message));
        }
    });
});

describe('the handler context', () => {
    test('progress: the token of its own request, doubles, refused non-finite values', async () => {
        const server = start();
        call(server, 1, 'progress', { value: 3, total: 4, message: 'step' }, { progressToken: 'p1' });
        assert.equal(
            await server.nextLine(),
            '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p1","progress":3.0,"total":4.0,"message":"step"}}'
        );
        assert.equal((await server.next()).id, 1);
        call(server, 2, 'progress', { value: 1 });
        assert.equal((await server.next()).id, 2);
        call(server, 3, 'keep', {}, { progressToken: 77 });
        await server.next();
        // A context kept past its request reports no progress for it.
        call(server, 4, 'use-kept', {}, { progressToken: 'other' });
        assert.deepEqual((await server.next()).result.structuredContent, { cancelled: false });
        // Only a string or a number is a progress token.
        call(server, 6, 'progress', { value: 2 }, { progressToken: { a: 1 } });
        assert.equal((await server.next()).id, 6);
        call(server, 5, 'progress', { value: 'inf' }, { progressToken: 'p5' });
        const refused = await server.next();
        assert.equal(refused.result.isError, true);
        assert.match(textOf(refused), /bad argument #1 to 'progress' \(finite number expected\)/);
    });

    test('notify sends what converts and refuses what does not', async () => {
        const server = start();
        call(server, 1, 'notify', { method: 'x/note', params: { a: 1 } });
        assert.deepEqual(await server.next(), { jsonrpc: '2.0', method: 'x/note', params: { a: 1 } });
        assert.deepEqual((await server.next()).result.structuredContent, { sent: true });
        call(server, 2, 'notify-function');
        assert.deepEqual((await server.next()).result.structuredContent, { sent: false, err: 'cannot encode a function' });
    });

    test('request: an answer, an error, and ids counted from vuk-1', async () => {
        const server = start();
        call(server, 1, 'ask', { method: 'roots/list' });
        assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 'vuk-1', method: 'roots/list' });
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: { roots: [] } });
        assert.deepEqual((await server.next()).result.structuredContent, { answer: { roots: [] } });
        call(server, 2, 'ask', { params: { q: 1 } });
        assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 'vuk-2', method: 'x/ask', params: { q: 1 } });
        server.send({ jsonrpc: '2.0', id: 'vuk-2', error: { code: -1, message: 'no' } });
        assert.deepEqual((await server.next()).result.structuredContent, { failed: { code: -1, message: 'no' } });
    });

    test('a request that times out is cancelled at the client', async () => {
        const server = start();
        const started = Date.now();
        call(server, 1, 'ask', { method: 'roots/list', timeout: 150 });
        assert.equal((await server.next()).id, 'vuk-1');
        assert.deepEqual(await server.next(), {
            jsonrpc: '2.0',
            method: 'notifications/cancelled',
            params: { requestId: 'vuk-1', reason: 'the client did not answer in time' }
        });
        assert.ok(Date.now() - started >= 150);
        assert.deepEqual((await server.next()).result.structuredContent, { failed: 'roots/list: the client did not answer in time' });
        // The late answer is dropped, not kept.
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: {} });
        assert.deepEqual(await server.sync(), []);
    });

    test('odd time-outs: negative ones are refused, 0 waits for nothing, huge ones wait', async () => {
        const server = start();
        server.send('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask","arguments":{"timeout":1e308}}}');
        assert.equal((await server.next()).id, 'vuk-1');
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: { ok: true } });
        assert.deepEqual((await server.next()).result.structuredContent, { answer: { ok: true } });
        // A negative time is refused; 0 waits for nothing.
        call(server, 2, 'ask', { timeout: -1 });
        assert.match(textOf(await server.next()), /a number of milliseconds \(0 or more\) expected/);
        call(server, 3, 'ask', { timeout: 0 });
        const ids = [];
        for (let i = 0; i < 3; ++i) ids.push((await server.next()).id ?? 'cancel');
        assert.deepEqual(ids, ['vuk-2', 'cancel', 3]);
    });

    test('an answer that nobody waits for is not kept', async () => {
        const server = start();
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: { early: true } });
        call(server, 1, 'ask', { timeout: 200 });
        assert.equal((await server.next()).id, 'vuk-1');
        assert.equal((await server.next()).method, 'notifications/cancelled');
        assert.deepEqual((await server.next()).result.structuredContent, { failed: 'x/ask: the client did not answer in time' });
    });

    test('a ping is answered while a handler waits', async () => {
        const server = start();
        call(server, 1, 'ask', { timeout: 3000 });
        assert.equal((await server.next()).id, 'vuk-1');
        server.request('p', 'ping');
        assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: 'p', result: {} });
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: {} });
        assert.equal((await server.next()).id, 1);
    });

    test('cancelling the waiting request wakes it and cancels its own request', async () => {
        const server = start();
        call(server, 1, 'ask', { timeout: 20000 });
        assert.equal((await server.next()).id, 'vuk-1');
        const started = Date.now();
        server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
        assert.deepEqual(await server.next(), {
            jsonrpc: '2.0',
            method: 'notifications/cancelled',
            params: { requestId: 'vuk-1', reason: 'the request was cancelled' }
        });
        assert.ok(Date.now() - started < 2000);
        // The cancelled tool call itself gets no answer.
        assert.deepEqual(await server.sync(), []);
    });

    test('cancellation applies to queued and running requests only', async () => {
        const server = start();
        call(server, 1, 'ask', { timeout: 300 });
        assert.equal((await server.next()).id, 'vuk-1');
        call(server, 2, 'text', { text: 'queued' });
        server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 2 } });
        // A cancellation for an id that is not live is forgotten at once.
        server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 3 } });
        assert.equal((await server.next()).method, 'notifications/cancelled');
        assert.equal((await server.next()).id, 1);
        assert.deepEqual(await server.sync(), []);
        call(server, 3, 'text', { text: 'answered' });
        assert.equal(textOf(await server.next()), 'answered');
    });

    test('cancelled() turns true while the handler runs', async () => {
        const server = start();
        call(server, 1, 'keep');
        await server.next();
        call(server, 2, 'ask', { timeout: 20000 });
        await server.next();
        server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
        assert.deepEqual(await server.sync(), []);
        server.send({ jsonrpc: '2.0', id: 'vuk-1', result: {} });
        assert.equal((await server.next()).id, 2);
    });

    test('logging/setLevel', async () => {
        const server = start();
        const cases = [
            [{ level: 'error' }, { jsonrpc: '2.0', id: 1, result: {} }],
            [{ level: 'verbose' }, error(1, -32602, "'verbose' is not a logging level")],
            [{ level: 'warn\u0000x' }, error(1, -32602, "'warn\u0000x' is not a logging level")],
            [undefined, { jsonrpc: '2.0', id: 1, result: {} }]
        ];
        server.request(1, 'logging/setLevel', { level: 'error' });
        assert.deepEqual(await server.next(), cases[0][1]);
        server.request(2, 'hello');
        assert.equal((await server.next()).id, 2);
        for (const [params, expected] of cases.slice(1)) {
            server.request(1, 'logging/setLevel', params);
            assert.deepEqual(await server.next(), expected);
        }
        server.request(3, 'hello');
        assert.equal((await server.next()).method, 'notifications/message');
    });
});

describe('hostile input and vanishing clients', () => {
    test('a line of 256 MB is refused and never held', async () => {
        const server = start('demo');
        await server.sync();
        const before = server.peakMemory();
        const piece = 'x'.repeat(1 << 20);
        server.write('{"jsonrpc":"2.0","id":1,"method":"ping","params":"');
        for (let i = 0; i < 256; ++i) {
            server.write(piece);
            if (i % 10 === 9) await new Promise(resolve => server.child.stdin.once('drain', resolve));
        }
        server.write('"}\n');
        assert.deepEqual(await server.next(60000), error(null, -32600, 'the message is longer than 16777216 bytes'));
        assert.deepEqual(await server.sync(), []);
        // Holding the line would take all of it, and more under a sanitizer.
        const grown = server.peakMemory() - before;
        assert.ok(grown < 128 * 1024, `grew by ${grown} kB`);
    });

    test('a last line without a line feed is refused', async () => {
        const server = start('demo');
        server.write('{"jsonrpc":"2.0","id":1,"method":"ping"}');
        server.close();
        assert.deepEqual(await server.next(), error(null, -32600, 'the input ended inside a message'));
        assert.deepEqual(await server.exit(), { code: 0, signal: null });
    });

    test('requests queued when stdin ends are all answered', async () => {
        const server = start();
        call(server, 1, 'ask', { timeout: 200 });
        call(server, 2, 'text', { text: 'two' });
        call(server, 3, 'text', { text: 'three' });
        server.close();
        const ids = [];
        for (let i = 0; i < 4; ++i) ids.push((await server.next()).id ?? 'note');
        assert.deepEqual(ids, ['vuk-1', 1, 2, 3]);
        assert.deepEqual(await server.exit(), { code: 0, signal: null });
    });

    test('a client that vanishes mid-request: the server ends within 2 s', async () => {
        const server = start();
        call(server, 1, 'ask', { timeout: 30000 });
        assert.equal((await server.next()).id, 'vuk-1');
        const started = Date.now();
        server.child.stdin.destroy();
        server.child.stdout.destroy();
        await server.exit(2000);
        assert.ok(Date.now() - started < 2000);
    });

    test('handlers and their children cannot touch the protocol', async () => {
        const server = start();
        call(server, 1, 'stdio');
        assert.deepEqual((await server.next()).result.structuredContent, { read: 'nothing' });
        server.close();
        await server.exit();
        for (const text of ['printed by the handler', 'written by the handler', 'echoed by a child', 'cat done']) {
            assert.ok(server.log.includes(text), text);
        }
        for (const line of server.all) assert.equal(JSON.parse(line).jsonrpc, '2.0');
    });

    test('non-blocking stdin and stdout are waited on', async () => {
        const wrapper = [
            'python3',
            '-c',
            'import os, sys; os.set_blocking(0, False); os.set_blocking(1, False); os.execv(sys.argv[1], sys.argv[1:])',
            vukLua,
            script
        ];
        const server = new RawServer(wrapper);
        running.push(server);
        server.child.stdout.pause();
        call(server, 1, 'big', { size: 4 << 20 });
        await new Promise(resolve => setTimeout(resolve, 300));
        server.child.stdout.resume();
        assert.equal(textOf(await server.next(10000)).length, 4 << 20);
        await new Promise(resolve => setTimeout(resolve, 100));
        call(server, 2, 'text', { text: 'after a pause' });
        assert.equal(textOf(await server.next()), 'after a pause');
        server.close();
        assert.deepEqual(await server.exit(), { code: 0, signal: null });
    });
});

describe('slow, bursty and odd clients', () => {
    test('every line is UTF-8; content that is not goes as a blob', async () => {
        const server = start();
        call(server, 1, 'bytes');
        server.send('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"s":"\\udc00 lone"}}}');
        server.request(3, 'resources/read', { uri: 'test://bytes' });
        server.request(4, 'resources/read', { uri: 'test://binary-file' });
        server.request(5, 'resources/read', { uri: 'test://text' });
        const [bytes, lone, handled, file, text] = [
            await server.next(),
            await server.next(),
            await server.next(),
            await server.next(),
            await server.next()
        ];
        assert.equal(server.invalidUtf8, false);
        assert.equal(textOf(bytes), 'ok \ufffd\ufffd end');
        assert.equal(lone.result.structuredContent.s, '\ufffd\ufffd\ufffd lone');
        assert.equal(Buffer.from(handled.result.contents[0].blob, 'base64').toString('latin1'), '\xc3\x28 not text');
        assert.deepEqual(
            Buffer.from(file.result.contents[0].blob, 'base64'),
            readFileSync(new URL('../../../examples/mcp/pixel.png', import.meta.url))
        );
        assert.equal(text.result.contents[0].text, 'plain');
    });

    test('handler errors: the message of a table; a nested serve is refused', async () => {
        const server = start();
        call(server, 1, 'boom-table');
        assert.match(textOf(await server.next()), /told by a table/);
        call(server, 2, 'nested-serve');
        const nested = await server.next();
        assert.equal(nested.result.isError, true);
        assert.match(textOf(nested), /already serving/);
    });

    test('10 000 requests written before reading: all answered, none refused', async () => {
        const server = start();
        const count = 10000;
        for (let id = 0; id < count; ++id) call(server, id, 'text', { text: `n${id}` });
        const seen = new Set();
        for (let i = 0; i < count; ++i) {
            const reply = await server.next(30000);
            assert.equal(textOf(reply), `n${reply.id}`);
            seen.add(reply.id);
        }
        assert.equal(seen.size, count);
    });

    test('a client that pauses with large replies pending gets them whole', async () => {
        const server = start();
        server.child.stdout.pause();
        for (let id = 1; id <= 4; ++id) call(server, id, 'big', { size: 200000 });
        server.request('p', 'ping');
        await new Promise(resolve => setTimeout(resolve, 1500));
        server.child.stdout.resume();
        // The ping is answered by the reader and may come before the tools.
        const replies = [];
        for (let i = 0; i < 5; ++i) replies.push(await server.next(10000));
        assert.deepEqual(replies.find(reply => reply.id === 'p'), { jsonrpc: '2.0', id: 'p', result: {} });
        for (let id = 1; id <= 4; ++id) assert.equal(textOf(replies.find(reply => reply.id === id)).length, 200000);
        call(server, 5, 'text', { text: 'still here' });
        assert.equal(textOf(await server.next()), 'still here');
    });

    test('a handler that does not return ends the process 2 s after stdin ends or SIGTERM', async () => {
        for (const [tool, end] of [
            ['spin', 'close'],
            ['sleep', 'close'],
            ['sleep', 'term']
        ]) {
            const server = start();
            call(server, 1, tool);
            await server.sync();
            if (end === 'close') server.close();
            else server.child.kill('SIGTERM');
            const status = await server.exit(10000);
            assert.notDeepEqual(status, { code: 0, signal: null }, `${tool} ${end}`);
            assert.ok(await server.logged(/a handler did not return within 2 s/), server.log);
        }
    });

    test('SIGTERM with nothing running ends the serving at once', async () => {
        const server = start();
        await server.sync();
        server.child.kill('SIGTERM');
        assert.deepEqual(await server.exit(), { code: null, signal: 'SIGTERM' });
        assert.ok(server.log.includes('stopped: SIGTERM'), server.log);
    });

    test('a client that closes stdout ends the server', async () => {
        const server = start();
        server.child.stdout.destroy();
        for (let id = 1; id <= 20; ++id) call(server, id, 'big', { size: 100000 });
        assert.equal((await server.exit()).code, 0);
        assert.ok(await server.logged(/the client closed its end of stdout/), server.log);
    });
});

describe('start-up checks', () => {
    test('a definition that cannot be served fails before the first message', async () => {
        const cases = [
            ['bad-caps', 'the capabilities table cannot be written as JSON: cannot encode a function'],
            ['bad-schema', "tools: the inputSchema of 'add' must be a JSON object with the type 'object'"]
        ];
        for (const [mode, message] of cases) {
            const server = start(mode);
            assert.deepEqual(await server.exit(), { code: 1, signal: null });
            assert.ok(server.log.includes(message), server.log);
            assert.deepEqual(server.all, []);
        }
    });
});
