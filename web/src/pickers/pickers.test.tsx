// @vitest-environment happy-dom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { fakeApi } from '../store/testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const shown = vi.hoisted(() => [] as unknown[]);
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown) => shown.push(e),
}));

const { appStore, resetStore } = await import('../store/appStore');
const { MotionGlobalConfig } = await import('motion/react');
beforeAll(() => {
  MotionGlobalConfig.skipAnimations = true;
});
afterAll(() => {
  MotionGlobalConfig.skipAnimations = false;
});
const { TagPicker, CompanyPicker } = await import('./Pickers');

beforeEach(() => {
  api.current = fakeApi();
  shown.length = 0;
  resetStore();
  appStore.setState({ tags: new Map([[1, { id: 1, name: 'vip', color: null }]]) });
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as never;
  Element.prototype.scrollIntoView ??= () => {};
});
afterEach(cleanup);

function Tags({ initial = [] as number[], seen }: { initial?: number[]; seen: number[][] }) {
  const [ids, setIds] = useState(initial);
  return (
    <TagPicker
      value={ids}
      onChange={(v) => {
        seen.push(v);
        setIds(v);
      }}
    />
  );
}

const openTags = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Tag' }));
  return screen.findByPlaceholderText('Find or create a tag');
};

describe('tag picker', () => {
  it('"#vip" with no such tag offers Create “vip” and adds the new tag', async () => {
    appStore.setState({ tags: new Map() });
    api.current.tagCreate.mockResolvedValue({ id: 7, name: 'vip', color: null });
    const seen: number[][] = [];
    render(<Tags seen={seen} />);
    fireEvent.change(await openTags(), { target: { value: '#vip' } });
    fireEvent.click(await screen.findByText('Create “vip”'));
    await waitFor(() => expect(seen.at(-1)).toEqual([7]));
    expect(api.current.tagCreate).toHaveBeenCalledWith('#vip');
    expect(await screen.findByRole('button', { name: 'Remove vip' })).toBeTruthy();
  });

  it('"VIP" with "vip" present offers no Create', async () => {
    render(<Tags seen={[]} />);
    fireEvent.change(await openTags(), { target: { value: 'VIP' } });
    await screen.findByText('vip');
    expect(screen.queryByText(/^Create/)).toBeNull();
  });

  it('"Remove vip" drops the chip', async () => {
    const seen: number[][] = [];
    render(<Tags initial={[1]} seen={seen} />);
    fireEvent.click(screen.getByRole('button', { name: 'Remove vip' }));
    expect(seen).toEqual([[]]);
  });

  it('a failed create shows the error and keeps the choice', async () => {
    api.current.tagCreate.mockRejectedValue(new Error('disk full'));
    const seen: number[][] = [];
    render(<Tags initial={[1]} seen={seen} />);
    fireEvent.change(await openTags(), { target: { value: 'new one' } });
    fireEvent.click(await screen.findByText('Create “new one”'));
    await waitFor(() => expect(shown).toHaveLength(1));
    expect(seen).toEqual([]);
    expect(screen.getByRole('button', { name: 'Remove vip' })).toBeTruthy();
  });
});

describe('company picker', () => {
  it('offers Create only for a name no company has, ignoring case', async () => {
    appStore.setState({ companies: new Map([[3, { id: 3, name: 'Acme' }]]) });
    api.current.companyCreate.mockResolvedValue({ id: 9, name: 'Acme Labs' });
    const picked: (number | null)[] = [];
    render(<CompanyPicker value={null} onChange={(id) => picked.push(id)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Company: No company' }));
    const input = await screen.findByPlaceholderText('Find or create a company');
    fireEvent.change(input, { target: { value: 'acme' } });
    await screen.findByText('Acme');
    expect(screen.queryByText(/^Create/)).toBeNull();
    fireEvent.change(input, { target: { value: 'Acme Labs' } });
    fireEvent.click(await screen.findByText('Create “Acme Labs”'));
    await waitFor(() => expect(picked).toEqual([9]));
    expect(api.current.companyCreate).toHaveBeenCalledWith({ name: 'Acme Labs' });
  });
});
