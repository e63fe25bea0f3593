// Sequential tools/call of an echo tool, vuk-lua running the example server
// beside the reference server (@modelcontextprotocol/server-everything in its
// stdio mode), in the same run and with the same client: calls per second and
// latency percentiles per round, then the ratio of the rounds' medians.
// Usage: echo.mjs <vuk-lua> <examples/mcp/server.lua> [calls per round] [rounds]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const [vukLua, example, callsText = '5000', roundsText = '5'] = process.argv.slice(2);
const calls = Number(callsText);
const rounds = Number(roundsText);
const kWarmUp = 300;
const kReplyDeadline = 10000;

// The reference's program, as its package names it.
const manifest = createRequire(import.meta.url).resolve('@modelcontextprotocol/server-everything/package.json');
const reference = join(dirname(manifest), JSON.parse(readFileSync(manifest, 'utf8')).bin['mcp-server-everything']);
const peers = [
    { name: 'vuk-lua', command: [vukLua, example] },
    { name: 'server-everything', command: [process.execPath, reference, 'stdio'] }
];

// A JSON-RPC client on the server's pipes that waits for one reply at a time.
class Session {
    constructor(command) {
        this.child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'ignore'] });
        this.exited = new Promise(resolve => this.child.on('exit', resolve));
        this.partial = '';
        this.nextId = 1;
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', chunk => this.take(chunk));
    }

    take(chunk) {
        const lines = (this.partial + chunk).split('\n');
        this.partial = lines.pop();
        for (const line of lines) {
            const message = JSON.parse(line);
            if (message.id === this.waiting?.id && message.method === undefined) this.waiting.resolve(message);
        }
    }

    request(method, params) {
        const id = this.nextId++;
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no reply to ${method} within ${kReplyDeadline} ms`)), kReplyDeadline);
            this.waiting = {
                id,
                resolve: message => {
                    clearTimeout(timer);
                    if (message.error) reject(new Error(message.error.message));
                    else resolve(message.result);
                }
            };
            this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
        });
    }

    async open() {
        await this.request('initialize', {
            protocolVersion: '2025-06-18',
            capabilities: {},
            clientInfo: { name: 'vuk-bench', version: '1.0.0' }
        });
        this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    }

    async close() {
        this.child.stdin.end();
        const late = setTimeout(() => this.child.kill('SIGKILL'), 5000);
        await this.exited;
        clearTimeout(late);
    }
}

async function echoes(session, count) {
    const latencies = new Float64Array(count);
    const started = process.hrtime.bigint();
    for (let i = 0; i < count; ++i) {
        const sent = process.hrtime.bigint();
        const result = await session.request('tools/call', { name: 'echo', arguments: { message: `hello ${i}` } });
        if (!result.content[0].text.endsWith(`hello ${i}`)) throw new Error(`wrong echo: ${JSON.stringify(result)}`);
        latencies[i] = Number(process.hrtime.bigint() - sent) / 1000;
    }
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    latencies.sort();
    const at = fraction => latencies[Math.min(count - 1, Math.floor(fraction * count))];
    return { perSecond: count / seconds, p50: at(0.5), p90: at(0.9), p99: at(0.99), max: latencies[count - 1] };
}

async function measure(peer) {
    const session = new Session(peer.command);
    await session.open();
    await echoes(session, kWarmUp);
    const figures = await echoes(session, calls);
    await session.close();
    return figures;
}

const format = value => value.toFixed(0).padStart(9);
const median = values => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`${calls} sequential tools/call of 'echo' per round, ${rounds} rounds, the first peer alternating`);
// A round for each peer that is not counted: the client warms up too.
for (const peer of peers) await measure(peer);
console.log(`${'server'.padEnd(18)} ${'calls/s'.padStart(9)} ${'p50 us'.padStart(9)} ${'p90 us'.padStart(9)} ${'p99 us'.padStart(9)} ${'max us'.padStart(9)}`);
const rates = new Map(peers.map(peer => [peer.name, []]));
for (let round = 0; round < rounds; ++round) {
    for (const peer of round % 2 ? [...peers].reverse() : peers) {
        const figures = await measure(peer);
        console.log(
            `${peer.name.padEnd(18)} ${format(figures.perSecond)} ${format(figures.p50)} ${format(figures.p90)} ${format(figures.p99)} ${format(figures.max)}`
        );
        rates.get(peer.name).push(figures.perSecond);
    }
}
const ours = median(rates.get('vuk-lua'));
const theirs = median(rates.get('server-everything'));
console.log(`median of rounds: vuk-lua ${ours.toFixed(0)} calls/s, server-everything ${theirs.toFixed(0)} calls/s, ratio ${(ours / theirs).toFixed(2)}`);
