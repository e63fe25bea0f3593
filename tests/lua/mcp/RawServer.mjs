// A vuk-lua server on plain pipes: lines in, lines out, every wait with a deadline.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { StringDecoder } from 'node:string_decoder';

export class RawServer {
    // command: the program and its arguments (vuk-lua and a script, or a wrapper).
    constructor(command, options = {}) {
        this.child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...options.env } });
        this.lines = [];
        this.waiters = [];
        this.partial = [];
        this.log = '';
        this.exited = new Promise(resolve => this.child.on('exit', (code, signal) => resolve({ code, signal })));
        // Decoded leniently for the lines, strictly to notice bytes that are not UTF-8.
        this.lenient = new StringDecoder('utf8');
        this.strict = new TextDecoder('utf-8', { fatal: true });
        this.invalidUtf8 = false;
        this.child.stdout.on('data', bytes => {
            try {
                this.strict.decode(bytes, { stream: true });
            } catch {
                this.invalidUtf8 = true;
            }
            this.take(this.lenient.write(bytes));
        });
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', chunk => (this.log += chunk));
        this.child.stdin.on('error', () => {});
    }

    get pid() {
        return this.child.pid;
    }

    // Only the new chunk is searched, so a long line costs no more than its length.
    take(chunk) {
        let start = 0;
        let end;
        while ((end = chunk.indexOf('\n', start)) >= 0) {
            this.partial.push(chunk.slice(start, end));
            this.lines.push(this.partial.join(''));
            this.partial = [];
            start = end + 1;
        }
        if (start < chunk.length) this.partial.push(chunk.slice(start));
        this.wake();
    }

    wake() {
        for (const waiter of this.waiters.splice(0)) waiter();
    }

    // Every line written so far, as it came.
    get all() {
        return this.lines.slice();
    }

    write(text) {
        this.child.stdin.write(text);
    }

    send(message) {
        this.write((typeof message === 'string' ? message : JSON.stringify(message)) + '\n');
    }

    request(id, method, params) {
        this.send(params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params });
    }

    // The next line not yet taken, as text.
    async nextLine(ms = 5000) {
        const deadline = Date.now() + ms;
        this.read ??= 0;
        while (this.read >= this.lines.length) {
            const left = deadline - Date.now();
            if (left <= 0) throw new Error(`no line from the server within ${ms} ms; its log:\n${this.log}`);
            await new Promise(resolve => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => {
                    clearTimeout(timer);
                    resolve();
                });
            });
        }
        return this.lines[this.read++];
    }

    async next(ms) {
        return JSON.parse(await this.nextLine(ms));
    }

    // Lines that arrive within ms (for checking that nothing comes).
    async quiet(ms) {
        const before = this.lines.length;
        await new Promise(resolve => setTimeout(resolve, ms));
        return this.lines.slice(before);
    }

    // Sends a ping and returns every line before its answer.
    async sync(id = 'sync') {
        this.request(id, 'ping');
        const before = [];
        for (;;) {
            const message = await this.next();
            if (message.id === id && message.result) return before;
            before.push(message);
        }
    }

    // Waits until the server's log matches; true when it did in time.
    async logged(pattern, ms = 5000) {
        const deadline = Date.now() + ms;
        while (!pattern.test(this.log)) {
            if (Date.now() > deadline) return false;
            await new Promise(resolve => setTimeout(resolve, 10));
        }
        return true;
    }

    close() {
        this.child.stdin.end();
    }

    // Exit status, or a failure after ms.
    async exit(ms = 5000) {
        let timer;
        const late = new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`the server did not exit within ${ms} ms`)), ms);
        });
        try {
            return await Promise.race([this.exited, late]);
        } finally {
            clearTimeout(timer);
        }
    }

    // Peak resident memory in kB, from /proc.
    peakMemory() {
        const status = readFileSync(`/proc/${this.pid}/status`, 'utf8');
        return Number(status.match(/VmHWM:\s+(\d+)/)[1]);
    }

    // Sanitizer builds report on standard error.
    get sanitizerReport() {
        return /Sanitizer|runtime error/.test(this.log);
    }

    kill() {
        if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    }
}
