// Serves a stdio MCP server as Streamable HTTP on 127.0.0.1, for clients that
// only connect by URL. Each session gets its own server process; messages
// pass through unchanged. Notifications and requests that the server sends
// while it handles a request travel on that request's stream: the one it is
// handling is the oldest unanswered one (it handles them in order), and a
// progress notification names its request through the progress token.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

// Generous: servers built with sanitizers that end together take seconds for
// their exit checks.
const kStopGrace = 15000;

class BridgeSession {
    constructor(command, hosts, sessions, log) {
        this.command = command;
        this.sessions = sessions;
        this.log = log;
        this.pending = [];
        this.tokens = new Map();
        this.transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: id => sessions.set(id, this),
            enableDnsRebindingProtection: true,
            allowedHosts: hosts
        });
        this.transport.onmessage = message => this.toServer(message);
        this.transport.onclose = () => this.stop();
    }

    spawnServer() {
        this.child = spawn(this.command[0], this.command.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
        this.exited = new Promise(resolve =>
            this.child.on('exit', (code, signal) => {
                this.status = { code, signal };
                resolve();
            })
        );
        this.child.stdin.on('error', () => {});
        this.child.stderr.on('data', chunk => this.log(chunk.toString()));
        let partial = '';
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', chunk => {
            const lines = (partial + chunk).split('\n');
            partial = lines.pop();
            for (const line of lines) this.toClient(JSON.parse(line));
        });
    }

    toServer(message) {
        if (!this.child) this.spawnServer();
        if (message.method && message.id !== undefined && message.method !== 'ping') {
            this.pending.push(message.id);
            const token = message.params?._meta?.progressToken;
            if (token !== undefined) this.tokens.set(token, message.id);
        }
        this.child.stdin.write(JSON.stringify(message) + '\n');
    }

    toClient(message) {
        if (message.method === undefined) {
            this.pending = this.pending.filter(id => id !== message.id);
            for (const [token, id] of this.tokens) if (id === message.id) this.tokens.delete(token);
            this.transport.send(message).catch(error => this.log(`bridge: ${error}\n`));
            return;
        }
        const token = message.params?.progressToken;
        const related = message.method === 'notifications/progress' && this.tokens.has(token) ? this.tokens.get(token) : this.pending[0];
        const options = related === undefined ? undefined : { relatedRequestId: related };
        this.transport.send(message, options).catch(error => this.log(`bridge: ${error}\n`));
    }

    // Ends the server by closing its input; kills it only if it outstays the grace.
    async stop() {
        if (this.transport.sessionId) this.sessions.delete(this.transport.sessionId);
        if (!this.child || this.stopping) return this.stopping;
        this.child.stdin.end();
        this.stopping = Promise.race([this.exited, new Promise(resolve => setTimeout(resolve, kStopGrace))]).then(() => {
            if (this.child.exitCode === null && this.child.signalCode === null) {
                this.log('bridge: the server outstayed its stdin; killed\n');
                this.child.kill('SIGKILL');
                return this.exited;
            }
        });
        return this.stopping;
    }
}

export class StdioHttpBridge {
    // command: the server program and its arguments; log receives its stderr.
    constructor(command, log = text => process.stderr.write(text)) {
        this.command = command;
        this.log = log;
        this.sessions = new Map();
        this.all = [];
        this.http = createServer((req, res) => this.handle(req, res).catch(error => this.fail(res, error)));
    }

    async listen() {
        await new Promise(resolve => this.http.listen(0, '127.0.0.1', resolve));
        const { port } = this.http.address();
        this.hosts = [`127.0.0.1:${port}`, `localhost:${port}`];
        return `http://127.0.0.1:${port}/mcp`;
    }

    async handle(req, res) {
        if (new URL(req.url, 'http://localhost').pathname !== '/mcp') {
            res.writeHead(404).end();
            return;
        }
        const id = req.headers['mcp-session-id'];
        let session = id === undefined ? undefined : this.sessions.get(id);
        if (id !== undefined && !session) {
            res.writeHead(404, { 'content-type': 'application/json' });
            res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32001, message: 'Session not found' } }));
            return;
        }
        if (!session) {
            session = new BridgeSession(this.command, this.hosts, this.sessions, this.log);
            this.all.push(session);
        }
        await session.transport.handleRequest(req, res);
        // A request that opened no session leaves nothing behind.
        if (!session.transport.sessionId) await session.stop();
    }

    fail(res, error) {
        this.log(`bridge: ${error.stack ?? error}\n`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
    }

    // Server processes started so far that have not exited.
    liveServers() {
        return this.all.filter(session => session.child && session.child.exitCode === null && session.child.signalCode === null);
    }

    // How each server process that has ended ended.
    exitStatuses() {
        return this.all.filter(session => session.status).map(session => session.status);
    }

    async close() {
        await Promise.all(this.all.map(session => session.transport.close().then(() => session.stop())));
        this.http.closeAllConnections();
        await new Promise(resolve => this.http.close(resolve));
    }
}
