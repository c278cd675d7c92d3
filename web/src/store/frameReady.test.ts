import { describe, expect, it, vi } from 'vitest';

// In the desktop window the frame tells the program when it listens for `navigate`, and only then.
const t = vi.hoisted(() => ({
  emitted: [] as string[],
  pending: [] as (() => void)[],
}));
vi.mock('../backend/transport', async (orig) => ({
  ...(await orig<typeof import('../backend/transport')>()),
  hasBackend: () => true,
  isNativeApp: () => true,
  emitEvent: (event: string) => t.emitted.push(event),
  onEvent: () => new Promise<() => void>((ok) => t.pending.push(() => ok(() => {}))),
}));

const { subscribeStoreEvents } = await import('./events');

describe('frame:ready', () => {
  it('is sent once every subscription, navigate among them, is in place', async () => {
    const off = subscribeStoreEvents(() => {});
    await Promise.resolve();
    expect(t.emitted).toEqual([]);
    const last = t.pending.pop()!;
    for (const ok of t.pending) ok();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.emitted).toEqual([]);
    last();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.emitted).toEqual(['frame:ready']);
    off();
  });
});
