// vuk-lua under slow and bursty clients, beside the reference server
// (@modelcontextprotocol/server-everything in its stdio mode) in the same run:
//   burst   10 000 concurrent tools/call from the SDK client: how many
//           succeed, the time taken and the server's peak memory (median of
//           the rounds);
//   pause   a client that stops reading with 20 replies of 200 KB pending
//           and reads again after the pause: how many arrive intact;
//   lines   four lines of 15.9 MB ([0,0,...] arguments) queued behind a slow
//           call: the server's peak memory.
// The SDK client comes with the reference server's packages.
// Usage: pressure.mjs <vuk-lua> <pressure-server.lua> [pause seconds] [burst rounds]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [vukLua, script, pauseText = '40', roundsText = '3'] = process.argv.slice(2);
const pauseSeconds = Number(pauseText);
const rounds = Number(roundsText);
const kBurst = 10000;
const kPending = 20;
const kPendingSize = 200000;
const kLines = 4;
const kLineBytes = 15.9e6;

const manifest = createRequire(import.meta.url).resolve('@modelcontextprotocol/server-everything/package.json');
const reference = join(dirname(manifest), JSON.parse(readFileSync(manifest, 'utf8')).bin['mcp-server-everything']);
const peers = [
    {
        name: 'vuk-lua',
        command: [vukLua, script],
        slow: { name: 'sleep', arguments: { ms: 3000 } }
    },
    {
        name: 'server-everything',
        command: [process.execPath, reference, 'stdio'],
        slow: { name: 'trigger-long-running-operation', arguments: { duration: 3, steps: 1 } }
    }
];

// 0 once the process is gone.
function peakMemoryMb(pid) {
    try {
        const status = readFileSync(`/proc/${pid}/status`, 'utf8');
        return Number(status.match(/VmHWM:\s+(\d+)/)[1]) / 1024;
    } catch {
        return 0;
    }
}

// Keeps the highest peak seen until stopped, also when the process ends first.
function watchMemory(pid) {
    let peak = 0;
    const timer = setInterval(() => (peak = Math.max(peak, peakMemoryMb(pid))), 100);
    return () => {
        clearInterval(timer);
        return Math.max(peak, peakMemoryMb(pid));
    };
}

async function burst(peer) {
    const transport = new StdioClientTransport({ command: peer.command[0], args: peer.command.slice(1), stderr: 'ignore' });
    const client = new Client({ name: 'vuk-bench', version: '1.0.0' });
    await client.connect(transport);
    const started = Date.now();
    const calls = [];
    for (let i = 0; i < kBurst; ++i) calls.push(client.callTool({ name: 'echo', arguments: { message: `m${i}` } }));
    const outcomes = await Promise.allSettled(calls);
    const seconds = (Date.now() - started) / 1000;
    const ok = outcomes.filter(
        (outcome, i) => outcome.status === 'fulfilled' && !outcome.value.isError && outcome.value.content[0].text.endsWith(`m${i}`)
    ).length;
    const memory = peakMemoryMb(transport.pid);
    await client.close();
    return { ok, seconds, memory };
}

// A JSON-RPC client on raw pipes, for reading late or not at all.
class Pipes {
    constructor(command) {
        this.child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'ignore'] });
        this.exited = new Promise(resolve => this.child.on('exit', resolve));
        this.partial = '';
        this.replies = new Map();
        this.waiters = [];
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', chunk => this.take(chunk));
        this.child.stdin.on('error', () => {});
    }

    take(chunk) {
        const lines = (this.partial + chunk).split('\n');
        this.partial = lines.pop();
        for (const line of lines) {
            const message = JSON.parse(line);
            if (message.id !== undefined && message.method === undefined) this.replies.set(message.id, message);
        }
        for (const waiter of this.waiters.splice(0)) waiter();
    }

    send(id, method, params) {
        this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    }

    async replyTo(id, ms) {
        const deadline = Date.now() + ms;
        while (!this.replies.has(id)) {
            if (Date.now() > deadline || this.child.exitCode !== null || this.child.signalCode !== null) return null;
            await new Promise(resolve => {
                this.waiters.push(resolve);
                setTimeout(resolve, 200);
            });
        }
        return this.replies.get(id);
    }

    async open() {
        this.send('init', 'initialize', {
            protocolVersion: '2025-06-18',
            capabilities: {},
            clientInfo: { name: 'vuk-bench', version: '1.0.0' }
        });
        await this.replyTo('init', 10000);
        this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    }

    async close() {
        this.child.stdin.end();
        const late = setTimeout(() => this.child.kill('SIGKILL'), 5000);
        await this.exited;
        clearTimeout(late);
    }
}

async function pause(peer) {
    const pipes = new Pipes(peer.command);
    await pipes.open();
    pipes.child.stdout.pause();
    const message = 'y'.repeat(kPendingSize);
    for (let id = 1; id <= kPending; ++id) pipes.send(id, 'tools/call', { name: 'echo', arguments: { message } });
    await new Promise(resolve => setTimeout(resolve, pauseSeconds * 1000));
    pipes.child.stdout.resume();
    let intact = 0;
    for (let id = 1; id <= kPending; ++id) {
        const reply = await pipes.replyTo(id, 20000);
        if (reply?.result?.content?.[0]?.text === `Echo: ${message}`) ++intact;
    }
    pipes.send('after', 'ping', {});
    const alive = (await pipes.replyTo('after', 5000)) !== null;
    await pipes.close();
    return { intact, alive };
}

async function lines(peer) {
    const pipes = new Pipes(peer.command);
    await pipes.open();
    const before = peakMemoryMb(pipes.child.pid);
    const stop = watchMemory(pipes.child.pid);
    pipes.send('slow', 'tools/call', peer.slow);
    const pad = '[' + '0,'.repeat(Math.floor(kLineBytes / 2) - 100) + '0]';
    for (let id = 1; id <= kLines; ++id) {
        pipes.child.stdin.write(
            `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"echo","arguments":{"message":"m${id}","pad":${pad}}}}\n`
        );
    }
    let answered = 0;
    for (const id of ['slow', 1, 2, 3, 4]) if ((await pipes.replyTo(id, 60000))?.result) ++answered;
    const peak = stop();
    await pipes.close();
    return { before, peak, answered };
}

const median = values => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const figures = new Map(peers.map(peer => [peer.name, { ok: [], seconds: [], memory: [] }]));
console.log(`burst: ${kBurst} concurrent tools/call of 'echo' from the SDK client, ${rounds} rounds`);
console.log(`${'server'.padEnd(18)} ${'ok'.padStart(6)} ${'seconds'.padStart(8)} ${'peak MB'.padStart(8)}`);
for (let round = 0; round < rounds; ++round) {
    for (const peer of round % 2 ? [...peers].reverse() : peers) {
        const result = await burst(peer);
        const kept = figures.get(peer.name);
        for (const key of ['ok', 'seconds', 'memory']) kept[key].push(result[key]);
        console.log(
            `${peer.name.padEnd(18)} ${String(result.ok).padStart(6)} ${result.seconds.toFixed(2).padStart(8)} ${result.memory.toFixed(1).padStart(8)}`
        );
    }
}
const [ours, theirs] = peers.map(peer => figures.get(peer.name));
console.log(
    `medians: vuk-lua ${median(ours.ok)} ok, ${median(ours.seconds).toFixed(2)} s, ${median(ours.memory).toFixed(1)} MB; ` +
        `server-everything ${median(theirs.ok)} ok, ${median(theirs.seconds).toFixed(2)} s, ${median(theirs.memory).toFixed(1)} MB; ` +
        `time ratio ${(median(ours.seconds) / median(theirs.seconds)).toFixed(2)}, memory ratio ${(median(ours.memory) / median(theirs.memory)).toFixed(2)}`
);

console.log(`pause: ${kPending} replies of ${kPendingSize} bytes pending while the client does not read for ${pauseSeconds} s`);
for (const peer of peers) {
    const result = await pause(peer);
    console.log(`${peer.name.padEnd(18)} ${result.intact}/${kPending} intact, answers afterwards: ${result.alive ? 'yes' : 'no'}`);
}

console.log(`lines: ${kLines} lines of ${(kLineBytes / 1e6).toFixed(1)} MB queued behind a 3 s call`);
for (const peer of peers) {
    const result = await lines(peer);
    console.log(
        `${peer.name.padEnd(18)} ${result.answered}/5 answered, peak ${result.peak.toFixed(0)} MB (${result.before.toFixed(0)} MB at the start)`
    );
}
