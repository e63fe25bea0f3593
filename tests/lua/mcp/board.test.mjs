// The official TypeScript SDK client works a board through examples/mcp/board.lua:
// the simulated GDB server behind vuk-gdb, real processes throughout.
// Usage: board.test.mjs <vuk-lua> <board.lua> <vuk-gdbserver-sim> <fixture dir>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { alive, processesWith, waitFor } from './board-support.mjs';

const [vukLua, board, simProgram, fixtures] = process.argv.slice(2);
const kDeadline = 10000;

// The simulated server, serving until its standard input ends; its packets
// are written to a file when it ends.
class Sim {
    constructor(dir, args = []) {
        this.packetsFile = join(dir, `packets-${Date.now()}-${Math.random()}`);
        this.child = spawn(simProgram, ['--packets-file', this.packetsFile, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
        this.exited = new Promise(resolve => this.child.on('exit', resolve));
        this.port = new Promise(resolve => {
            let text = '';
            this.child.stdout.on('data', chunk => {
                text += chunk;
                if (text.includes('\n')) resolve(Number(text.trim()));
            });
        });
    }
    async packets() {
        this.child.stdin.end();
        await this.exited;
        return readFileSync(this.packetsFile, 'utf8').split('\n').filter(Boolean);
    }
}

// A board server for the port, connected through the SDK client.
async function connect(dir, port, { elicit } = {}) {
    const transport = new StdioClientTransport({
        command: vukLua,
        args: [board, '--port', String(port)],
        env: { ...process.env, TMPDIR: dir },
        stderr: 'pipe'
    });
    const session = { transport, log: '', errors: [] };
    transport.stderr.on('data', chunk => (session.log += chunk));
    const client = new Client({ name: 'board-test', version: '1.0.0' }, { capabilities: elicit ? { elicitation: {} } : {} });
    client.onerror = error => session.errors.push(error);
    if (elicit) {
        client.setRequestHandler(ElicitRequestSchema, async request => {
            session.asked = request.params;
            return elicit(request.params);
        });
    }
    await client.connect(transport);
    session.client = client;
    session.pid = transport.pid;
    return session;
}

// Holds the board's lock as another server's load would.
function holdLock(dir, port) {
    const holder = spawn('flock', [join(dir, `vuk-board-127.0.0.1:${port}.lock`), 'sleep', '60'], { stdio: 'ignore' });
    return holder;
}

const kWriting = /^(vFlashErase|vFlashWrite|vFlashDone|X|M|P|G|c|s)/;

// What a board server started in dir: loaders and what they started, not
// the simulated servers or the test's own lock holders.
function loaders(dir) {
    return processesWith(dir).filter(p => !p.includes('--packets-file') && !p.includes('sleep'));
}

// A folder of the test's own with the flash image in it, so that every
// loader's command line names the folder; removed only once nothing runs there.
function makeFolder() {
    const dir = mkdtempSync(join(tmpdir(), 'vuk-board-test-'));
    const flashElf = join(dir, 'flash.elf');
    copyFileSync(join(fixtures, 'flash.elf'), flashElf);
    return { dir, flashElf };
}

function removeFolder(dir) {
    assert.deepEqual(processesWith(dir), []);
    rmSync(dir, { recursive: true });
}

describe('board tools against the simulated server', () => {
    let dir;
    let flashElf;
    before(() => ({ dir, flashElf } = makeFolder()));
    after(() => removeFolder(dir));

    test('annotations and output schemas as the SDK client reads them', async () => {
        const sim = new Sim(dir);
        const session = await connect(dir, await sim.port);
        const { tools } = await session.client.listTools();
        const byName = Object.fromEntries(tools.map(tool => [tool.name, tool]));
        assert.deepEqual(Object.keys(byName).sort(), ['load', 'plan', 'run', 'verify']);
        const hints = name => {
            const a = byName[name].annotations;
            return [a.readOnlyHint, a.destructiveHint, a.idempotentHint];
        };
        assert.deepEqual(hints('plan'), [true, false, true]);
        assert.deepEqual(hints('verify'), [true, false, true]);
        assert.deepEqual(hints('load'), [false, true, true]);
        assert.deepEqual(hints('run'), [false, true, false]);
        assert.deepEqual(byName.load.outputSchema.required, ['bytes', 'skipped', 'seconds', 'rate', 'crc']);
        assert.deepEqual(byName.run.outputSchema.required, ['output', 'truncated', 'code']);
        assert.equal(byName.verify.outputSchema.properties.matches.type, 'boolean');
        const { resources } = await session.client.listResources();
        assert.deepEqual(resources.map(r => r.uri), ['board://last-run']);
        await session.client.close();
        await sim.packets();
        assert.deepEqual(session.errors.map(String), []);
        assert.doesNotMatch(session.log, /Sanitizer|runtime error/);
    });

    // Erasing needs a yes: from the user through elicitation, else confirm: true.
    const refusals = [
        { name: 'no elicitation and no confirm', args: {}, reason: /confirm: true/ },
        { name: 'no elicitation and confirm: false', args: { confirm: false }, reason: /confirm: true/ },
        { name: 'the user declines', elicit: () => ({ action: 'decline' }), reason: /did not confirm \(decline\)/ },
        {
            name: 'the user accepts without a yes',
            elicit: () => ({ action: 'accept', content: { confirm: false } }),
            reason: /did not confirm \(accept\)/
        },
        {
            name: 'confirm: true does not replace the user',
            args: { confirm: true },
            elicit: () => ({ action: 'cancel' }),
            reason: /did not confirm \(cancel\)/
        }
    ];
    for (const { name, args, elicit, reason } of refusals) {
        for (const tool of ['load', 'run']) {
            test(`${tool} is refused when ${name}, and nothing is erased or written`, async () => {
                const sim = new Sim(dir);
                const session = await connect(dir, await sim.port, { elicit });
                const result = await session.client.callTool({
                    name: tool,
                    arguments: { image: flashElf, timeout: 5, ...args }
                });
                assert.equal(result.isError, true);
                assert.match(result.content[0].text, reason);
                assert.equal(result.structuredContent.error.class, 'refused');
                if (elicit) assert.match(session.asked.message, /erases flash on 127\.0\.0\.1:\d+/);
                await session.client.close();
                assert.deepEqual((await sim.packets()).filter(p => kWriting.test(p)), []);
            });
        }
    }

    test('a missing image is an input error', async () => {
        const sim = new Sim(dir);
        const session = await connect(dir, await sim.port);
        for (const tool of ['plan', 'verify', 'load']) {
            const result = await session.client.callTool({
                name: tool,
                arguments: { image: join(dir, 'missing.elf'), confirm: true }
            });
            assert.equal(result.isError, true, tool);
            assert.equal(result.structuredContent.error.class, 'input', tool);
        }
        await session.client.close();
        await sim.packets();
    });

    test('a load waits its turn with progress, or is refused when asked not to wait', async () => {
        const sim = new Sim(dir);
        const port = await sim.port;
        const holder = holdLock(dir, port);
        await waitFor(() => processesWith(dir).some(p => p.includes('sleep')), kDeadline);
        const session = await connect(dir, port);
        const refused = await session.client.callTool({
            name: 'load',
            arguments: { image: flashElf, confirm: true, wait: false }
        });
        assert.equal(refused.isError, true);
        assert.equal(refused.structuredContent.error.class, 'busy');
        assert.match(refused.content[0].text, /another load or run is using 127\.0\.0\.1/);

        // Waiting: progress comes at least every 2 s until the call is cancelled.
        const times = [];
        const controller = new AbortController();
        const call = session.client.callTool({ name: 'load', arguments: { image: flashElf, confirm: true } }, undefined, {
            signal: controller.signal,
            onprogress: () => times.push(Date.now())
        });
        const started = Date.now();
        await waitFor(() => Date.now() - started > 3500, kDeadline);
        controller.abort('the test cancels');
        await assert.rejects(call);
        const gaps = times.map((t, i) => t - (i ? times[i - 1] : started));
        assert.ok(times.length >= 3 && Math.max(...gaps) < 2000, `progress at ${gaps}`);
        // The waiting loader ends.
        assert.ok(await waitFor(() => loaders(dir).length === 0, 2000), loaders(dir).join('\n'));
        holder.kill();
        await session.client.close();
        assert.deepEqual((await sim.packets()).filter(p => kWriting.test(p)), []);
    });

    test('a client that disconnects mid-call: the server ends within 2 s and leaves no process', async () => {
        const sim = new Sim(dir);
        const port = await sim.port;
        const holder = holdLock(dir, port);
        const session = await connect(dir, port);
        let progressed;
        const seen = new Promise(resolve => (progressed = resolve));
        session.client
            .callTool({ name: 'load', arguments: { image: flashElf, confirm: true } }, undefined, { onprogress: progressed })
            .catch(() => {});
        await seen;
        const started = Date.now();
        await session.client.close();
        assert.ok(await waitFor(() => !alive(session.pid), 2000), 'the server still runs');
        assert.ok(Date.now() - started < 2000, `took ${Date.now() - started} ms`);
        assert.ok(await waitFor(() => loaders(dir).length === 0, 1000), loaders(dir).join('\n'));
        assert.doesNotMatch(session.log, /Sanitizer|runtime error/);
        holder.kill();
        await sim.packets();
    });
});

describe('loads on the simulated server', () => {
    let dir;
    let flashElf;
    before(() => ({ dir, flashElf } = makeFolder()));
    after(() => removeFolder(dir));

    test('plan writes nothing; load, verify and a load that skips what is unchanged agree with it', async () => {
        const sim = new Sim(dir);
        const session = await connect(dir, await sim.port);
        const call = (name, args, options) => session.client.callTool({ name, arguments: args }, undefined, options);
        const plan = (await call('plan', { image: flashElf })).structuredContent;
        assert.equal(plan.compared, true);
        assert.ok(plan.bytesToWrite > 0);
        const unloaded = (await call('verify', { image: flashElf })).structuredContent;
        assert.deepEqual([unloaded.matches, unloaded.compared], [false, true]);

        const progress = [];
        const load = await call('load', { image: flashElf, confirm: true, verify: true }, { onprogress: p => progress.push(p) });
        assert.equal(load.isError, undefined, JSON.stringify(load));
        assert.equal(load.structuredContent.bytes, plan.bytesToWrite);
        assert.match(load.structuredContent.crc, /^[0-9a-f]{8}$/);
        assert.ok(progress.length > 0);
        for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].progress > progress[i - 1].progress);

        const loaded = (await call('verify', { image: flashElf })).structuredContent;
        assert.deepEqual([loaded.matches, loaded.compared, loaded.bytesToWrite], [true, true, 0]);
        const again = (await call('load', { image: flashElf, confirm: true, skipUnchanged: true })).structuredContent;
        assert.equal(again.bytes, 0);
        assert.ok(again.skipped >= plan.bytesToWrite);
        await session.client.close();
        assert.ok((await sim.packets()).some(p => p.startsWith('vFlashWrite')));
    });

    const failures = [
        { name: 'the server refuses the erase', args: ['--error-reply', 'vFlashErase'], class: 'target' },
        { name: 'a byte does not read back', args: ['--corrupt-flash', '0x8004'], class: 'verify' }
    ];
    for (const failure of failures) {
        test(`a failed load reports the loader's class: ${failure.name}`, async () => {
            const sim = new Sim(dir, failure.args);
            const session = await connect(dir, await sim.port);
            const result = await session.client.callTool({
                name: 'load',
                arguments: { image: flashElf, confirm: true, verify: true }
            });
            assert.equal(result.isError, true);
            assert.equal(result.structuredContent.error.class, failure.class);
            assert.ok(result.structuredContent.error.message.length > 0);
            await session.client.close();
            await sim.packets();
        });
    }

    test('no server: a connection error', async () => {
        const sim = new Sim(dir);
        const port = await sim.port;
        await sim.packets();
        const session = await connect(dir, port);
        const result = await session.client.callTool({ name: 'plan', arguments: { image: flashElf } });
        assert.equal(result.structuredContent.error.class, 'connection');
        await session.client.close();
    });

    test('cancelling mid-load stops the loader', async () => {
        const sim = new Sim(dir, ['--reply-delay-ms', '50']);
        const session = await connect(dir, await sim.port);
        const controller = new AbortController();
        let writing;
        const seen = new Promise(resolve => (writing = resolve));
        const call = session.client.callTool({ name: 'load', arguments: { image: flashElf, confirm: true } }, undefined, {
            signal: controller.signal,
            onprogress: p => /write/.test(p.message ?? '') && writing()
        });
        await seen;
        assert.ok(loaders(dir).some(p => p.includes('vuk-gdb')));
        controller.abort('the test cancels');
        await assert.rejects(call);
        assert.ok(await waitFor(() => loaders(dir).length === 0, 2000), loaders(dir).join('\n'));
        await session.client.close();
        await sim.packets();
    });
});
