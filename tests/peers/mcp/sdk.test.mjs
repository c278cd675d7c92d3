// quorvane-mcp against the official TypeScript SDK: Client over StdioClientTransport on the
// built program and a seeded fixture database. ctest passes the two programs' paths.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const bin = process.env.QV_MCP_BIN;
const fixture = process.env.QV_MCP_FIXTURE;
assert.ok(bin && fixture, 'QV_MCP_BIN and QV_MCP_FIXTURE name the built programs');

let dir, ids, client, transport, negotiated, stderr = '';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'qv-mcp-peer-'));
  const db = join(dir, 'crm.db');
  ids = JSON.parse(execFileSync(fixture, [db], { encoding: 'utf8' }));
  transport = new StdioClientTransport({
    command: bin,
    args: [],
    env: { QUORVANE_DB: db, ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}) },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (b) => { stderr += b; });
  // The client reports the version the server chose through this hook.
  transport.setProtocolVersion = (v) => { negotiated = v; };
  client = new Client({ name: 'quorvane-peer-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('initialize: the version the SDK sends first is kept, the server describes itself', () => {
  assert.equal(negotiated, LATEST_PROTOCOL_VERSION);
  assert.deepEqual(client.getServerVersion(), { name: 'quorvane', title: 'Quorvane', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Read-only access to the user's Quorvane database on this computer:/);
  assert.match(stderr, /^quorvane-mcp 1\.0\.0: read-only, 12 tools: search_records, get_contact,/);
});

test('listTools: the served read tools with titles, schemas and hints', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 12);
  const search = tools.find((t) => t.name === 'search_records');
  assert.equal(search.title, 'Search records');
  assert.equal(search.inputSchema.type, 'object');
  assert.deepEqual(search.inputSchema.required, ['query']);
  assert.deepEqual(search.annotations, {
    readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false,
  });
  assert.ok(!tools.some((t) => t.name === 'create_contact'));
});

test('callTool search_records answers structured content and the same as text', async () => {
  const res = await client.callTool({ name: 'search_records', arguments: { query: 'Ada' } });
  assert.equal(res.isError, false);
  const sc = res.structuredContent;
  assert.ok(sc.items.some((it) => JSON.stringify(it).includes('Ada Lovelace')), JSON.stringify(sc));
  assert.deepEqual(JSON.parse(res.content[0].text), sc);
  // The contact marked "Never share with AI" stays hidden.
  const hidden = await client.callTool({ name: 'search_records', arguments: { query: 'Hopper' } });
  assert.equal(hidden.structuredContent.total, 0);
});

test('callTool get_contact of a missing id is a tool error', async () => {
  const res = await client.callTool({ name: 'get_contact', arguments: { id: 999999 } });
  assert.equal(res.isError, true);
  assert.equal(res.content[0].text, 'contact not found');
});

test('an unknown tool is a protocol error', async () => {
  await assert.rejects(client.callTool({ name: 'create_contact', arguments: {} }), /Unknown tool: create_contact/);
});

test('ping', async () => {
  assert.deepEqual(await client.ping(), {});
});
