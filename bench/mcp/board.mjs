// The board server's load beside vuk-gdb run directly, in the same run, on
// the simulated GDB server: the 200 KiB bench image with the same loader
// options, timed from the tool call to its result (the SDK client) and from
// the start of vuk-gdb to its end. Then a load slowed to about 90 s, called
// by an SDK client that keeps its default 60 s request time-out and resets it
// on progress: the call must complete, with progress at least every 2 s.
// Usage: board.mjs <vuk-lua> <board.lua> <vuk-gdb> <vuk-gdbserver-sim> <image> [rounds] [slow reply delay ms]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [vukLua, board, vukGdb, simProgram, image, roundsText = '7', slowDelayText = '14'] = process.argv.slice(2);
const rounds = Number(roundsText);
const dir = mkdtempSync(join(tmpdir(), 'vuk-board-bench-'));

function startSim(args = []) {
    const child = spawn(simProgram, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise(resolve => child.on('exit', resolve));
    const port = new Promise(resolve => {
        let text = '';
        child.stdout.on('data', chunk => {
            text += chunk;
            if (text.includes('\n')) resolve(Number(text.trim()));
        });
    });
    return { port, stop: async () => (child.stdin.end(), await exited) };
}

async function connect(port) {
    const transport = new StdioClientTransport({
        command: vukLua,
        args: [board, '--port', String(port), '--vuk-gdb', vukGdb],
        env: { ...process.env, TMPDIR: dir },
        stderr: 'ignore'
    });
    const client = new Client({ name: 'vuk-board-bench', version: '1.0.0' }, { capabilities: {} });
    await client.connect(transport);
    return client;
}

// The loader options both sides use; the board server adds --json and --quiet itself.
const options = ['--chunk-size', 'auto'];

function direct(port) {
    const started = process.hrtime.bigint();
    const child = spawn(vukGdb, ['load', image, '--json', '--quiet', '--port', String(port), ...options], { stdio: 'ignore' });
    return new Promise((resolve, reject) =>
        child.on('exit', code =>
            code === 0 ? resolve(Number(process.hrtime.bigint() - started) / 1e6) : reject(new Error(`vuk-gdb exited ${code}`))
        )
    );
}

async function throughMcp(client) {
    const started = process.hrtime.bigint();
    const result = await client.callTool({ name: 'load', arguments: { image, chunkSize: 'auto', confirm: true } });
    if (result.isError) throw new Error(`load failed: ${result.content[0].text}`);
    return Number(process.hrtime.bigint() - started) / 1e6;
}

const median = values => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function compare() {
    const sim = startSim();
    const port = await sim.port;
    const client = await connect(port);
    await direct(port);
    await throughMcp(client);
    const times = { direct: [], mcp: [] };
    console.log(`load of ${image} (${options.join(' ')}), ${rounds} rounds, the first side alternating`);
    for (let round = 0; round < rounds; ++round) {
        const sides = round % 2 ? ['mcp', 'direct'] : ['direct', 'mcp'];
        for (const side of sides) times[side].push(side === 'mcp' ? await throughMcp(client) : await direct(port));
        console.log(`round ${round + 1}: vuk-gdb ${times.direct.at(-1).toFixed(1)} ms, MCP load ${times.mcp.at(-1).toFixed(1)} ms`);
    }
    await client.close();
    await sim.stop();
    const ratio = median(times.mcp) / median(times.direct);
    console.log(`median: vuk-gdb ${median(times.direct).toFixed(1)} ms, MCP load ${median(times.mcp).toFixed(1)} ms, ratio ${ratio.toFixed(3)} (goal: at most 1.15)`);
}

async function longLoad() {
    const sim = startSim(['--reply-delay-ms', slowDelayText]);
    const client = await connect(await sim.port);
    const times = [];
    const started = Date.now();
    const result = await client.callTool({ name: 'load', arguments: { image, confirm: true } }, undefined, {
        resetTimeoutOnProgress: true,
        onprogress: () => times.push(Date.now())
    });
    const seconds = (Date.now() - started) / 1000;
    const gaps = times.map((t, i) => t - (i ? times[i - 1] : started));
    await client.close();
    await sim.stop();
    console.log(
        `slow load (reply delay ${slowDelayText} ms, default 60 s time-out, resetTimeoutOnProgress): ` +
            `${result.isError ? 'failed' : 'completed'} in ${seconds.toFixed(1)} s, ${times.length} progress notifications, ` +
            `longest gap ${Math.max(...gaps)} ms (goal: under 2000)`
    );
}

try {
    await compare();
    await longLoad();
} finally {
    rmSync(dir, { recursive: true });
}
