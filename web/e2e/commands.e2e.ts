import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { createApi } from '../src/api/client';
import { fileBackendToken, fileBackendUrl } from './backend';

// A command's name is a plain string on both sides: a command renamed or dropped in the backend
// fails here, not on the screen that calls it.

/** Every command the typed wrappers send, found by calling each wrapper with a recording caller. */
async function wrapperCommands(): Promise<Map<string, string>> {
  const sent = new Map<string, string>();
  let last = '';
  const api = createApi(async (command) => {
    last = command;
    return null;
  }) as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const [name, wrapper] of Object.entries(api)) {
    last = '';
    await wrapper().catch(() => undefined);
    sent.set(name, last);
  }
  return sent;
}

/** The window's own commands the transport sends by name (file dialogs, opening paths). */
function transportCommands(): string[] {
  const src = readFileSync(resolve(import.meta.dirname, '../src/backend/transport.ts'), 'utf8');
  return [...src.matchAll(/callBackend\(\s*'([a-z0-9_]+)'/g)].map((m) => m[1]);
}

async function backendCommands(): Promise<Set<string>> {
  const res = await fetch(`${fileBackendUrl()}/commands`, { headers: { 'X-Quorvane-Token': fileBackendToken() } });
  expect(res.status).toBe(200);
  return new Set((await res.json()) as string[]);
}

describe('the command contract', () => {
  it('every wrapper sends exactly one command, and the backend lists each', async () => {
    const sent = await wrapperCommands();
    const silent = [...sent].filter(([, command]) => command === '').map(([name]) => name);
    expect(silent).toEqual([]);
    expect(sent.size).toBeGreaterThan(100);

    const known = await backendCommands();
    const missing = [...sent].filter(([, command]) => !known.has(command)).map(([name, command]) => `${name} → ${command}`);
    expect(missing).toEqual([]);
  });

  it("the transport's window commands are in the backend's list", async () => {
    const used = transportCommands();
    expect(used).toEqual(expect.arrayContaining(['dialog_open', 'dialog_save', 'open_url', 'app_version']));
    const known = await backendCommands();
    expect(used.filter((c) => !known.has(c))).toEqual([]);
  });
});
