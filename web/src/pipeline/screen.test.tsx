// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { Tooltip } from 'radix-ui';
import type { Pipeline } from '../api/types';
import { appStore, resetStore } from '../store/appStore';
import { stage } from '../store/testing';
import { PipelineScreen } from './PipelineBoard';

const pipe = (id: number, name: string, over: Partial<Pipeline> = {}): Pipeline => ({ id, name, position: id, isDefault: id === 1, archivedAt: null, ...over });

function mount() {
  render(
    <Tooltip.Provider>
      <MemoryRouter initialEntries={['/pipeline']}>
        <PipelineScreen />
      </MemoryRouter>
    </Tooltip.Provider>,
  );
}

beforeEach(() => {
  resetStore();
  localStorage.clear();
});
afterEach(cleanup);

const title = () => screen.getByRole('button', { name: /^Pipeline: / }).textContent;

async function openMenu() {
  const trigger = screen.getByRole('button', { name: /^Pipeline: / });
  fireEvent.keyDown(trigger, { key: 'Enter' });
  await screen.findByText('Manage pipelines');
}

describe('pipeline switching', () => {
  it('with one active pipeline, [ and ] do nothing and the menu has no switch hint', async () => {
    appStore.setState({ loaded: true, pipelines: [pipe(1, 'Sales'), pipe(2, 'Old', { archivedAt: 5 })], stages: [stage(1, 'open')] });
    mount();
    fireEvent.keyDown(window, { key: ']' });
    expect(title()).toBe('Sales');
    expect(appStore.getState().boardPipelineId).toBeNull();
    await openMenu();
    expect(screen.queryByText('Switch pipelines')).toBeNull();
  });

  it('with two, ] and [ wrap, a modifier or a text field stops them, and the menu shows the hint', async () => {
    appStore.setState({ loaded: true, pipelines: [pipe(1, 'Sales'), pipe(2, 'Renewals')], stages: [stage(1, 'open'), stage(2, 'open', 2)] });
    mount();
    act(() => void fireEvent.keyDown(window, { key: '[' }));
    await waitFor(() => expect(title()).toBe('Renewals'));
    act(() => void fireEvent.keyDown(window, { key: ']', shiftKey: true }));
    expect(title()).toBe('Renewals');
    act(() => void fireEvent.keyDown(screen.getByRole('textbox', { name: 'Add a deal to Stage 2' }), { key: ']' }));
    expect(title()).toBe('Renewals');
    act(() => void fireEvent.keyDown(window, { key: ']' }));
    await waitFor(() => expect(title()).toBe('Sales'));
    expect(localStorage.getItem('quorvane.boardPipeline')).toBe('1');
    await openMenu();
    expect(screen.getByText('Switch pipelines')).toBeTruthy();
  });
});
