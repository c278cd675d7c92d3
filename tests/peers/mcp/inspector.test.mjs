// quorvane-mcp under the MCP inspector's command-line client (@modelcontextprotocol/inspector-cli),
// a second, independent peer: its output and exit status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const bin = process.env.QV_MCP_BIN;
const fixture = process.env.QV_MCP_FIXTURE;
assert.ok(bin && fixture, 'QV_MCP_BIN and QV_MCP_FIXTURE name the built programs');

// The CLI finds its own package.json relative to the working folder, so it runs from its
// build folder.
const require = createRequire(import.meta.url);
const cliDir = join(dirname(require.resolve('@modelcontextprotocol/inspector-cli/package.json')), 'build');

let dir, db, ids;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'qv-mcp-inspector-'));
  db = join(dir, 'crm.db');
  ids = JSON.parse(execFileSync(fixture, [db], { encoding: 'utf8' }));
});
after(() => rmSync(dir, { recursive: true, force: true }));

function inspect(...args) {
  const r = spawnSync(process.execPath, ['index.js', bin, ...args], {
    cwd: cliDir,
    env: { ...process.env, QUORVANE_DB: db },
    encoding: 'utf8',
    timeout: 60000,
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

test('--method tools/list', () => {
  const r = inspect('--method', 'tools/list');
  assert.equal(r.status, 0, r.err);
  const { tools } = JSON.parse(r.out);
  assert.equal(tools.length, 12);
  assert.equal(tools[0].name, 'search_records');
  assert.equal(tools[0].annotations.readOnlyHint, true);
});

test('--method tools/call --tool-name get_contact --tool-arg id=<id>', () => {
  const r = inspect('--method', 'tools/call', '--tool-name', 'get_contact', '--tool-arg', `id=${ids.ada}`);
  assert.equal(r.status, 0, r.err);
  const res = JSON.parse(r.out);
  assert.equal(res.isError, false, r.out);
  assert.equal(res.structuredContent.item.name, 'Ada Lovelace');
  assert.deepEqual(JSON.parse(res.content[0].text), res.structuredContent);
});

test('--method tools/call of a tool that is not served fails', () => {
  const r = inspect('--method', 'tools/call', '--tool-name', 'create_contact');
  assert.notEqual(r.status, 0);
  assert.match(r.err + r.out, /Unknown tool: create_contact/);
});
