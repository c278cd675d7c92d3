import { describe, expect, it, vi } from 'vitest';
import { backendBaseFrom, chooseMode } from './mode';
import { createTransport, readEnvelope, type TransportDeps } from './transport';
import { mailtoUrl } from './external';
import type { ShellRuntime } from './shell';

function deps(over: Partial<TransportDeps> = {}): TransportDeps {
  return {
    fetch: vi.fn(async () => ({ text: async () => '{"ok":null}' })),
    eventSource: vi.fn(() => ({ onmessage: null })),
    loadShell: vi.fn(async () => {
      throw new Error('no shell');
    }),
    openTab: vi.fn(),
    ...over,
  };
}

describe('reply envelope', () => {
  it.each([
    ['{"ok":null}', null],
    ['{}', null],
    ['{"ok":[1,2]}', [1, 2]],
    ['{"ok":"x","err":null}', 'x'],
  ])('%s gives %j', (text, want) => {
    expect(readEnvelope(text)).toEqual(want);
  });

  it('rejects with the err record unchanged', () => {
    const err = { code: 'not_found', message: 'deal not found' };
    try {
      readEnvelope(JSON.stringify({ err }));
      expect.unreachable();
    } catch (e) {
      expect(e).toEqual(err);
    }
  });

  it('throws on a reply that is not JSON', () => {
    expect(() => readEnvelope('<html>')).toThrow(SyntaxError);
  });
});

describe('mode from the page address', () => {
  it.each([
    ['', 'mock', 'http://127.0.0.1:1430'],
    ['?backend=http', 'http', 'http://127.0.0.1:1430'],
    ['?native=1&backend=http', 'app', 'http://127.0.0.1:1430'],
    ['?native=0&backend=http', 'http', 'http://127.0.0.1:1430'],
    ['?backend=http&backendUrl=http://127.0.0.1:4000', 'http', 'http://127.0.0.1:4000'],
    ['?backend=http&backendUrl=http://localhost:4000/', 'http', 'http://localhost:4000'],
    ['?backend=http&backendUrl=http://[::1]:4000', 'http', 'http://[::1]:4000'],
    ['?backend=https', 'mock', 'http://127.0.0.1:1430'],
  ])('%s → %s at %s', (search, mode, base) => {
    expect(chooseMode(search)).toEqual({ mode, baseUrl: base });
  });

  it('reads the backend token in http mode only', () => {
    expect(chooseMode('?backend=http&backendUrl=http%3A%2F%2F127.0.0.1%3A4000&token=a-b_c%2B')).toEqual({
      mode: 'http',
      baseUrl: 'http://127.0.0.1:4000',
      token: 'a-b_c+',
    });
    expect(chooseMode('?native=1&token=x').token).toBeUndefined();
    expect(chooseMode('?backend=http&token=').token).toBeUndefined();
  });

  it.each([
    'https://evil.example:443',
    'http://evil.example:1430',
    'http://127.0.0.1.evil.example:1430',
    'http://user@127.0.0.1:1430',
    'http://127.0.0.1:1430/steal',
    'http://127.0.0.1',
    'https://127.0.0.1:1430',
    'javascript:alert(1)',
    'not a url',
  ])('ignores the foreign or odd backendUrl %s', (raw) => {
    expect(backendBaseFrom(raw)).toBe('http://127.0.0.1:1430');
  });
});

describe('calling a command', () => {
  it('mock mode rejects with internal "no backend for …" and sends nothing', async () => {
    const d = deps();
    const t = createTransport({ mode: 'mock', baseUrl: 'http://127.0.0.1:1430' }, d);
    await expect(t.callBackend('get_bootstrap_data')).rejects.toEqual({
      code: 'internal',
      message: 'no backend for get_bootstrap_data',
    });
    expect(d.fetch).not.toHaveBeenCalled();
  });

  it('http mode posts the JSON text to /invoke/<name> and reads the envelope whatever the status', async () => {
    const fetch = vi.fn(async () => ({ text: async () => '{"err":{"code":"validation","message":"bad"}}' }));
    const t = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9' }, deps({ fetch }));
    await expect(t.callBackend('a b', { x: undefined, y: null })).rejects.toEqual({ code: 'validation', message: 'bad' });
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:9/invoke/a%20b', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"y":null}',
    });
  });

  it('app mode loads the shell once and passes the JSON text', async () => {
    const invoke = vi.fn(async () => '{"ok":"1.0.0"}');
    const shell: ShellRuntime = { invoke, on: () => () => {}, emit: () => {} };
    const loadShell = vi.fn(async () => shell);
    const t = createTransport({ mode: 'app', baseUrl: '' }, deps({ loadShell }));
    expect(await t.appVersion()).toBe('1.0.0');
    expect(await t.callBackend('x')).toBe('1.0.0');
    expect(loadShell).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenLastCalledWith('x', '{}');
  });
});

describe('the backend token', () => {
  it('goes with every command as a header, and in the query of the stream and of local files', async () => {
    const fetch = vi.fn(async () => ({ text: async () => '{"ok":1}' }));
    const eventSource = vi.fn(() => ({ onmessage: null }));
    const t = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9', token: 't o&k' }, deps({ fetch, eventSource }));
    expect(await t.callBackend('contact_get', { id: 1 })).toBe(1);
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:9/invoke/contact_get', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 't o&k' },
      body: '{"id":1}',
    });
    await t.onEvent('views:counts', () => {});
    expect(eventSource).toHaveBeenCalledWith('http://127.0.0.1:9/events?token=t%20o%26k');
    expect(t.localFileUrl('/a b.png')).toBe('http://127.0.0.1:9/localfile?path=%2Fa%20b.png&token=t%20o%26k');
  });
});

describe('events', () => {
  it('http mode shares one stream between subscriptions; removing one keeps the other', async () => {
    const src = { onmessage: null as ((e: MessageEvent<string>) => void) | null };
    const msg = (data: string) => ({ data }) as MessageEvent<string>;
    const eventSource = vi.fn(() => src);
    const t = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9' }, deps({ eventSource }));
    const a = vi.fn();
    const b = vi.fn();
    const offA = await t.onEvent('views:counts', a);
    await t.onEvent('views:counts', b);
    expect(eventSource).toHaveBeenCalledTimes(1);
    expect(eventSource).toHaveBeenCalledWith('http://127.0.0.1:9/events');
    src.onmessage!(msg('{"event":"views:counts","payload":[[1,2]]}'));
    offA();
    src.onmessage!(msg('not json'));
    src.onmessage!(msg('{"event":"other","payload":1}'));
    src.onmessage!(msg('{"event":"views:counts","payload":null}'));
    expect(a.mock.calls).toEqual([[{ event: 'views:counts', payload: [[1, 2]] }]]);
    expect(b.mock.calls).toEqual([[{ event: 'views:counts', payload: [[1, 2]] }], [{ event: 'views:counts', payload: null }]]);
  });

  it('mock mode opens no stream; emitEvent reaches this page only', async () => {
    const d = deps();
    const t = createTransport({ mode: 'mock', baseUrl: '' }, d);
    const h = vi.fn();
    await t.onEvent('capture:saved', h);
    t.emitEvent('capture:saved', { kind: 'contact', id: 3 });
    expect(h).toHaveBeenCalledWith({ event: 'capture:saved', payload: { kind: 'contact', id: 3 } });
    expect(d.eventSource).not.toHaveBeenCalled();
  });

  it('onFilesDropped fires only for its own drop target', async () => {
    const t = createTransport({ mode: 'mock', baseUrl: '' }, deps());
    const h = vi.fn();
    await t.onFilesDropped('attach', h);
    t.emitEvent('files:dropped', { paths: ['/a'], targetId: 'other' });
    t.emitEvent('files:dropped', { paths: ['/b'], targetId: 'attach' });
    expect(h.mock.calls).toEqual([[['/b']]]);
  });
});

describe('native helpers', () => {
  const appWith = (answer: unknown) => {
    const invoke = vi.fn(async () => JSON.stringify({ ok: answer }));
    const t = createTransport({ mode: 'app', baseUrl: '' }, deps({ loadShell: async () => ({ invoke, on: () => () => {}, emit: () => {} }) }));
    return { t, invoke };
  };

  it('pickFiles without multiple answers the first path; an empty answer is null', async () => {
    const { t, invoke } = appWith(['/a.csv', '/b.csv']);
    expect(await t.pickFiles({ filters: [{ name: 'CSV', extensions: ['csv'] }] })).toBe('/a.csv');
    expect(invoke).toHaveBeenCalledWith('dialog_open', '{"multiple":false,"directory":false,"filters":[{"name":"CSV","extensions":["csv"]}]}');
    expect(await t.pickFiles({ multiple: true })).toEqual(['/a.csv', '/b.csv']);
    expect(await appWith([]).t.pickFiles()).toBeNull();
  });

  it('dialogs answer null outside the window without a call', async () => {
    const d = deps();
    const t = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9' }, d);
    expect(await t.pickFiles({ multiple: true })).toBeNull();
    expect(await t.pickSavePath()).toBeNull();
    expect(d.fetch).not.toHaveBeenCalled();
  });

  it('in http mode only, dialogs ask the test stand-in when one is set', async () => {
    const open = vi.fn(async () => ['/x.csv', '/y.csv']);
    const save = vi.fn(() => '/out.csv');
    const testDialogs = () => ({ open, save });
    const http = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9' }, deps({ testDialogs }));
    expect(await http.pickFiles({ filters: [{ name: 'Contacts', extensions: ['csv'] }] })).toBe('/x.csv');
    expect(open).toHaveBeenCalledWith({ multiple: false, directory: false, filters: [{ name: 'Contacts', extensions: ['csv'] }] });
    expect(await http.pickFiles({ multiple: true })).toEqual(['/x.csv', '/y.csv']);
    expect(await http.pickSavePath({ defaultPath: 'a.csv' })).toBe('/out.csv');
    const mock = createTransport({ mode: 'mock', baseUrl: '' }, deps({ testDialogs }));
    expect(await mock.pickSavePath()).toBeNull();
    const invoke = vi.fn(async () => JSON.stringify({ ok: '/native.csv' }));
    const app = createTransport({ mode: 'app', baseUrl: '' }, deps({ testDialogs, loadShell: async () => ({ invoke, on: () => () => {}, emit: () => {} }) }));
    expect(await app.pickSavePath()).toBe('/native.csv');
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('localFileUrl encodes spaces and "#", with the base in http mode', () => {
    const path = '/home/a b/#1.pdf';
    const app = createTransport({ mode: 'app', baseUrl: '' }, deps());
    const http = createTransport({ mode: 'http', baseUrl: 'http://127.0.0.1:9' }, deps());
    expect(app.localFileUrl(path)).toBe('/localfile?path=%2Fhome%2Fa%20b%2F%231.pdf');
    expect(http.localFileUrl(path)).toBe('http://127.0.0.1:9/localfile?path=%2Fhome%2Fa%20b%2F%231.pdf');
  });
});

describe('mailtoUrl', () => {
  it.each([
    [' anna@example.com ', undefined, undefined, 'mailto:anna@example.com'],
    ['a+b@x.io', 'Hi & bye', undefined, 'mailto:a%2Bb@x.io?subject=Hi%20%26%20bye'],
    ['a@x.io', 'Quote', 'line 1\nline 2', 'mailto:a@x.io?subject=Quote&body=line%201%0D%0Aline%202'],
    ['a@x.io', '', 'only body', 'mailto:a@x.io?body=only%20body'],
  ])('%j %j %j', (to, subject, body, want) => {
    expect(mailtoUrl(to, subject, body)).toBe(want);
  });
});
