// The MCP conformance suite's server scenarios for 2025-06-18 against the
// example server, reached through the Streamable HTTP bridge.
// Usage: conformance.test.mjs <vuk-lua> <examples/mcp/server.lua>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { StdioHttpBridge } from './StdioHttpBridge.mjs';

const [vukLua, example] = process.argv.slice(2);
const suite = join(createRequire(import.meta.url).resolve('@modelcontextprotocol/conformance/package.json'), '../dist/index.js');
const kSuiteDeadline = 240000;

let serverLog = '';
const bridge = new StdioHttpBridge([vukLua, example], text => (serverLog += text));
const url = await bridge.listen();
const output = mkdtempSync(join(tmpdir(), 'vuk-mcp-conformance-'));

// The suite runs with this Node (22, as it needs); its own report goes to our output.
const cli = spawn(process.execPath, [suite, 'server', '--url', url, '--spec-version', '2025-06-18', '-o', output], {
    stdio: ['ignore', 'inherit', 'inherit']
});
const timer = setTimeout(() => cli.kill('SIGKILL'), kSuiteDeadline);
const exit = await new Promise(resolve => cli.on('exit', (code, signal) => resolve({ code, signal })));
clearTimeout(timer);
await bridge.close();

// One folder per scenario, each with the checks it made.
const scenarios = readdirSync(output).map(folder => ({
    name: folder.replace(/^server-/, '').replace(/-\d{4}-\d\d-\d\dT.*$/, ''),
    checks: JSON.parse(readFileSync(join(output, folder, 'checks.json'), 'utf8'))
}));

after(() => rmSync(output, { recursive: true, force: true }));

test('the suite ran every scenario and finished', () => {
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(scenarios.length, 26);
});

for (const scenario of scenarios) {
    test(scenario.name, () => {
        const failed = scenario.checks.filter(check => check.status === 'FAILURE');
        assert.deepEqual(
            failed.map(check => `${check.id}: ${check.errorMessage}`),
            []
        );
    });
}

test('every server process ended with its session, cleanly', () => {
    assert.deepEqual(bridge.liveServers(), []);
    const statuses = bridge.exitStatuses();
    assert.ok(statuses.length >= scenarios.length);
    assert.deepEqual(statuses.filter(status => status.code !== 0 || status.signal !== null), []);
    assert.doesNotMatch(serverLog, /Sanitizer|runtime error|outstayed/, serverLog);
});
