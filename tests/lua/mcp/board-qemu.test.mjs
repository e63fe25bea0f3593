// The official TypeScript SDK client works QEMU's lm3s6965evb through
// examples/mcp/board.lua: the board server starts QEMU through vuk-gdb's
// --server-cmd, with semihosting through the GDB stub.
// Usage: board-qemu.test.mjs <vuk-lua> <board.lua> <erased.bin> <hello.elf> <semihosting dir>
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { alive, processesWith, waitFor } from './board-support.mjs';

const [vukLua, board, erased, hello, semihosting] = process.argv.slice(2);
const kFirmware = ['echo.elf', 'exit3.elf', 'exit255.elf', 'spin.elf'];

// A free loopback port: taken by the system, then given back.
function freePort() {
    return new Promise(resolve => {
        const server = createServer();
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// A board server that starts QEMU, paused at reset with erased flash, itself.
async function connectQemu(dir) {
    const port = await freePort();
    const command =
        `qemu-system-arm -M lm3s6965evb -S -nographic -monitor none -gdb tcp:127.0.0.1:${port} ` +
        `-semihosting-config enable=on,target=gdb -kernel ${join(dir, 'erased.bin')}`;
    const transport = new StdioClientTransport({
        command: vukLua,
        args: [board, '--port', String(port), '--nvic', '0x0', '--server-cmd', command],
        env: { ...process.env, TMPDIR: dir },
        stderr: 'pipe'
    });
    const session = { transport, log: '', errors: [] };
    transport.stderr.on('data', chunk => (session.log += chunk));
    session.client = new Client({ name: 'board-test', version: '1.0.0' }, { capabilities: {} });
    session.client.onerror = error => session.errors.push(error);
    await session.client.connect(transport);
    session.pid = transport.pid;
    return session;
}

// What the board server started: its own command line names our folder too.
function startedBy(session, dir) {
    return processesWith(dir).filter(p => !p.startsWith(`${session.pid}:`));
}

describe('the board on QEMU', () => {
    let dir;
    const image = name => join(dir, name);
    before(() => {
        dir = mkdtempSync(join(tmpdir(), 'vuk-board-qemu-'));
        // In our folder, so that every command line of a call names it, QEMU's too.
        copyFileSync(erased, image('erased.bin'));
        copyFileSync(hello, image('hello.elf'));
        for (const name of kFirmware) copyFileSync(join(semihosting, name), image(name));
    });
    after(() => {
        assert.deepEqual(processesWith(dir), []);
        rmSync(dir, { recursive: true });
    });

    test('plan, verify and load through QEMU, which has no CRCs', async () => {
        const session = await connectQemu(dir);
        const call = async (name, args) => {
            const result = await session.client.callTool({ name, arguments: args });
            assert.equal(result.isError, undefined, `${name}: ${JSON.stringify(result)}\n${session.log}`);
            return result.structuredContent;
        };
        const plan = await call('plan', { image: image('hello.elf') });
        assert.equal(plan.compared, false);
        assert.ok(plan.bytesToWrite > 0);
        const verify = await call('verify', { image: image('hello.elf') });
        assert.deepEqual([verify.matches, verify.compared], [false, false]);
        const load = await call('load', { image: image('hello.elf'), confirm: true, chunkSize: 'auto', verify: true });
        assert.equal(load.bytes, plan.bytesToWrite);
        assert.match(load.crc, /^[0-9a-f]{8}$/);
        await session.client.close();
        assert.ok(await waitFor(() => !alive(session.pid), 2000), 'the server still runs');
        assert.deepEqual(session.errors.map(String), []);
    });

    test('run: exit codes, standard input, output and the time-out', async () => {
        const session = await connectQemu(dir);
        const runs = [
            {
                name: 'echo.elf',
                args: { input: '7 from the test\n' },
                code: 7,
                output: 'line 1\nline 2\nline 3\ninput: 7 from the test\n'
            },
            { name: 'echo.elf', args: {}, code: 0, output: 'line 1\nline 2\nline 3\ninput: \n' },
            { name: 'exit3.elf', args: {}, code: 3, output: 'line 1\n' },
            { name: 'exit255.elf', args: {}, code: 255, output: 'line 1\n' },
            { name: 'spin.elf', args: { timeout: 2 }, code: 124, output: 'line 1\nline 2\n' }
        ];
        for (const run of runs) {
            const result = await session.client.callTool({
                name: 'run',
                arguments: { image: image(run.name), timeout: 60, confirm: true, ...run.args }
            });
            const what = `${run.name}: ${JSON.stringify(result)}\n${session.log}`;
            assert.equal(result.isError, undefined, what);
            const { code, timedOut, truncated, output } = result.structuredContent;
            assert.deepEqual({ code, timedOut, truncated, output },
                { code: run.code, timedOut: run.code === 124, truncated: false, output: run.output }, what);
            const { contents } = await session.client.readResource({ uri: 'board://last-run' });
            assert.equal(contents[0].text, run.output, run.name);
        }
        await session.client.close();
        assert.ok(await waitFor(() => !alive(session.pid), 2000), 'the server still runs');
        assert.deepEqual(session.errors.map(String), []);
    });

    // A run of spin.elf, seen running (its output has come) with its processes.
    async function spinning(session, signal) {
        let running;
        const seen = new Promise(resolve => (running = resolve));
        const call = session.client.callTool(
            { name: 'run', arguments: { image: image('spin.elf'), timeout: 600, confirm: true } },
            undefined,
            { signal, onprogress: p => /running/.test(p.message ?? '') && running() }
        );
        call.catch(() => {});
        await seen;
        const children = startedBy(session, dir);
        for (const program of ['flock', 'vuk-gdb', 'qemu-system-arm']) {
            assert.ok(children.some(p => p.includes(program)), `no ${program} in\n${children.join('\n')}`);
        }
        return { call, pids: children.map(p => Number(p.split(':')[0])) };
    }

    test('cancelling a run leaves no loader, relay or QEMU', async () => {
        const session = await connectQemu(dir);
        const controller = new AbortController();
        const { call, pids } = await spinning(session, controller.signal);
        controller.abort('the test cancels');
        await assert.rejects(call);
        assert.ok(await waitFor(() => !pids.some(alive) && startedBy(session, dir).length === 0, 5000),
            startedBy(session, dir).join('\n'));
        // The board is free again: the next call gets it at once.
        const result = await session.client.callTool({
            name: 'run',
            arguments: { image: image('exit3.elf'), timeout: 60, confirm: true, wait: false }
        });
        assert.equal(result.structuredContent.code, 3, JSON.stringify(result));
        await session.client.close();
    });

    test('a client that disconnects mid-run: the server ends and leaves no process', async () => {
        const session = await connectQemu(dir);
        const { pids } = await spinning(session);
        await session.client.close();
        // A handler still running at the end has 2 s to return before the server ends anyway.
        assert.ok(await waitFor(() => !alive(session.pid), 5000), 'the server still runs');
        assert.ok(await waitFor(() => !pids.some(alive) && processesWith(dir).length === 0, 5000),
            processesWith(dir).join('\n'));
        assert.doesNotMatch(session.log, /Sanitizer|runtime error/);
    });
});
