// @vitest-environment happy-dom
import { Profiler, useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { InlineField } from './InlineField';
import { useAutosave } from './useAutosave';
import { useListCursor } from './useListCursor';
import { RecordTable, type Column } from './RecordTable';
import { Avatar } from './Avatar';
import { CopyButton, EmptyState, NameDialog, RetainerMark, Section } from './layout';
import { appStore, resetStore } from '../store/appStore';
import { Tooltip } from 'radix-ui';
import { MotionGlobalConfig } from 'motion/react';

// Rows leave the page at once instead of fading out.
MotionGlobalConfig.skipAnimations = true;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetStore();
});

type Row = { id: number; name: string };
const rowsOf = (n: number): Row[] => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Row ${i + 1}` }));
const columns: Column<Row>[] = [{ id: 'name', label: 'Name', width: '1fr', sortable: true, cell: (r) => r.name }];

function List({
  rows,
  onOpen = () => {},
  onDelete,
  keys,
  enabled = true,
}: {
  rows: Row[];
  onOpen?: (id: number) => void;
  onDelete?: (ids: number[]) => void;
  keys?: Record<string, (id: number) => void>;
  enabled?: boolean;
}) {
  const c = useListCursor({ ids: rows.map((r) => r.id), enabled, onOpen, onDelete, keys });
  return (
    <>
      <output data-testid="cursor">{c.cursorId ?? ''}</output>
      <output data-testid="selected">{[...c.selected].join(',')}</output>
      <RecordTable rows={rows} columns={columns} cursorId={c.cursorId} selected={c.selected} onRowClick={c.onRowClick} version="v" label="Things" />
    </>
  );
}

const press = (key: string, init: KeyboardEventInit = {}, target: EventTarget = window) =>
  act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })));
const cursor = () => screen.getByTestId('cursor').textContent;
const selected = () => screen.getByTestId('selected').textContent;
const row = (id: number) => document.querySelector(`[data-row-id="${id}"]`)!;

describe('list cursor keys', () => {
  it('j/Down stop at the last row; k/Up with no cursor start at the first', () => {
    render(<List rows={rowsOf(3)} />);
    press('k');
    expect(cursor()).toBe('1');
    press('j');
    press('ArrowDown');
    press('j');
    expect(cursor()).toBe('3');
    press('ArrowUp');
    expect(cursor()).toBe('2');
    expect(row(2).getAttribute('aria-selected')).toBe('true');
  });

  it('Return opens; keys run on the cursor row; other keys and held modifiers do nothing', () => {
    const onOpen = vi.fn();
    const e = vi.fn();
    render(<List rows={rowsOf(3)} onOpen={onOpen} keys={{ e }} />);
    press('Enter');
    expect(onOpen).not.toHaveBeenCalled();
    press('j');
    press('Enter');
    press('E');
    press('j', { ctrlKey: true });
    press('j', { altKey: true });
    press('j', { metaKey: true });
    expect(cursor()).toBe('1');
    expect(onOpen).toHaveBeenCalledWith(1);
    expect(e).toHaveBeenCalledWith(1);
  });

  it('Backspace on the second-to-last row moves to the last; on the last no row is marked until j starts at the first', async () => {
    const deleted: number[][] = [];
    function Owner() {
      const [rows, setRows] = useState(rowsOf(4));
      return (
        <List
          rows={rows}
          onDelete={(ids) => {
            deleted.push(ids);
            setRows((r) => r.filter((x) => !ids.includes(x.id)));
          }}
        />
      );
    }
    render(<Owner />);
    press('j');
    press('j');
    press('j');
    press('Backspace');
    expect(deleted).toEqual([[3]]);
    expect(cursor()).toBe('4');
    press('Delete');
    expect(deleted).toEqual([[3], [4]]);
    await waitFor(() => expect(document.querySelectorAll('[data-row-id]')).toHaveLength(2));
    expect(document.querySelectorAll('[aria-selected="true"]')).toHaveLength(0);
    press('j');
    expect(cursor()).toBe('1');
  });

  it('the selection is the target; Escape clears it; without Shift a move clears it', () => {
    const onDelete = vi.fn();
    render(<List rows={rowsOf(5)} onDelete={onDelete} />);
    fireEvent.click(row(2));
    fireEvent.click(row(4), { shiftKey: true });
    expect(selected()).toBe('2,3,4');
    press('j', { shiftKey: true });
    expect(selected()).toBe('2,3,4');
    press('Escape');
    expect(selected()).toBe('');
    // The cursor (row 5 after the Shift move) joins an empty selection first.
    fireEvent.click(row(1), { ctrlKey: true });
    fireEvent.click(row(3), { ctrlKey: true });
    press('Backspace');
    expect(onDelete).toHaveBeenCalledWith([1, 3, 5]);
    expect(selected()).toBe('');
  });

  it('ignores keys in fields, editable elements and while a dialog is open', () => {
    render(
      <>
        <List rows={rowsOf(3)} />
        <input aria-label="f" />
        <textarea aria-label="t" />
        <select aria-label="s" />
        <div data-testid="ed" contentEditable suppressContentEditableWarning />
      </>,
    );
    for (const el of [screen.getByLabelText('f'), screen.getByLabelText('t'), screen.getByLabelText('s'), screen.getByTestId('ed')]) press('j', {}, el);
    expect(cursor()).toBe('');
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'alertdialog');
    document.body.appendChild(dialog);
    press('j');
    expect(cursor()).toBe('');
    dialog.remove();
    press('j');
    expect(cursor()).toBe('1');
  });
});

describe('row clicks', () => {
  it('Ctrl-click adds the cursor row first; a plain click clears and opens', () => {
    const onOpen = vi.fn();
    render(<List rows={rowsOf(4)} onOpen={onOpen} />);
    press('j');
    fireEvent.click(row(3), { ctrlKey: true });
    expect(selected()).toBe('1,3');
    expect(cursor()).toBe('3');
    fireEvent.click(row(2));
    expect([selected(), cursor()]).toEqual(['', '2']);
    expect(onOpen).toHaveBeenCalledWith(2);
  });
});

describe('record table', () => {
  it('renders all 50 rows; a cursor move re-renders only the two rows whose marks change', () => {
    const renders = new Map<string, number>();
    const cols: Column<Row>[] = [
      {
        id: 'name',
        label: 'Name',
        width: '1fr',
        cell: (r) => (
          <Profiler id={String(r.id)} onRender={(id) => renders.set(id, (renders.get(id) ?? 0) + 1)}>
            {r.name}
          </Profiler>
        ),
      },
    ];
    const rows = rowsOf(50);
    function T() {
      const c = useListCursor({ ids: rows.map((r) => r.id), enabled: true, onOpen: () => {} });
      const ref = useRef(null);
      return <RecordTable ref={ref} rows={rows} columns={cols} cursorId={c.cursorId} selected={c.selected} onRowClick={c.onRowClick} version="v" label="T" />;
    }
    render(<T />);
    expect(document.querySelectorAll('[data-row-id]')).toHaveLength(50);
    press('j');
    renders.clear();
    press('j');
    expect([...renders.keys()].sort()).toEqual(['1', '2']);
  });

  it('sortable headers call onSort with the column id and show the direction', () => {
    const onSort = vi.fn();
    render(
      <RecordTable
        rows={rowsOf(2)}
        columns={columns}
        cursorId={null}
        selected={new Set()}
        onRowClick={() => {}}
        version="v"
        label="T"
        sort={{ key: 'name', desc: true }}
        onSort={onSort}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Name' }));
    expect(onSort).toHaveBeenCalledWith('name');
    expect(screen.getByRole('columnheader', { name: 'Name' }).getAttribute('aria-sort')).toBe('descending');
  });
});

describe('inline field', () => {
  const setup = (value: string, required = false) => {
    const onCommit = vi.fn();
    const outer = vi.fn();
    render(
      <div onKeyDown={outer}>
        <InlineField value={value} onCommit={onCommit} label="Name" required={required} />
      </div>,
    );
    const field = screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
    return { field, onCommit, outer };
  };

  it('a required field emptied and blurred reverts without a commit', () => {
    const { field, onCommit } = setup('Anna', true);
    fireEvent.change(field, { target: { value: '  ' } });
    fireEvent.blur(field);
    expect(onCommit).not.toHaveBeenCalled();
    expect(field.value).toBe('Anna');
  });

  it('text differing only by surrounding spaces does not commit; a change commits trimmed', () => {
    const { field, onCommit } = setup('Anna');
    fireEvent.change(field, { target: { value: ' Anna  ' } });
    fireEvent.blur(field);
    expect(onCommit).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: ' Berta ' } });
    fireEvent.blur(field);
    expect(onCommit).toHaveBeenCalledWith('Berta');
  });

  it('Escape reverts and does not reach an outer handler', () => {
    const { field, onCommit, outer } = setup('Anna');
    fireEvent.change(field, { target: { value: 'Zed' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(outer).not.toHaveBeenCalled();
    expect(field.value).toBe('Anna');
    fireEvent.blur(field);
    expect(onCommit).not.toHaveBeenCalled();
  });
});

describe('autosave', () => {
  function Notes({ save, initial = 'a' }: { save: (v: string) => Promise<unknown>; initial?: string }) {
    const [v, setV] = useState(initial);
    const { saved, reset } = useAutosave(v, save);
    return (
      <>
        <input aria-label="notes" value={v} onChange={(e) => setV(e.target.value)} />
        <output data-testid="saved">{saved ? 'Saved' : ''}</output>
        <button
          onClick={() => {
            reset('other');
            setV('other');
          }}
        >
          switch
        </button>
      </>
    );
  }

  it('saves 500 ms after the last change, never an unchanged value; "Saved" holds 1,200 ms', async () => {
    vi.useFakeTimers();
    const save = vi.fn(async () => {});
    render(<Notes save={save} />);
    const field = screen.getByLabelText('notes');
    fireEvent.change(field, { target: { value: 'ab' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.change(field, { target: { value: 'abc' } });
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(save).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(save.mock.calls).toEqual([['abc']]);
    expect(screen.getByTestId('saved').textContent).toBe('Saved');
    await act(() => vi.advanceTimersByTimeAsync(1_199));
    expect(screen.getByTestId('saved').textContent).toBe('Saved');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByTestId('saved').textContent).toBe('');
    fireEvent.change(field, { target: { value: 'ab' } });
    fireEvent.change(field, { target: { value: 'abc' } });
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('a pending change is saved when the owner goes away; reset saves nothing', async () => {
    vi.useFakeTimers();
    const save = vi.fn(async () => {});
    const { unmount } = render(<Notes save={save} />);
    fireEvent.click(screen.getByText('switch'));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(save).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText('notes'), { target: { value: 'pending' } });
    unmount();
    expect(save.mock.calls).toEqual([['pending']]);
  });
});

describe('layout pieces', () => {
  it('avatar: circle for a person, rounded square for a company', () => {
    const { container } = render(
      <>
        <Avatar name="Anna Berg" />
        <Avatar name="Acme Ltd" kind="company" />
      </>,
    );
    const [p, c] = container.querySelectorAll('span[data-shape]') as NodeListOf<HTMLElement>;
    expect([p.textContent, p.style.borderRadius, c.textContent, c.style.borderRadius]).toEqual(['AB', '9999px', 'AL', '28%']);
  });

  it('a Section shows its count only above 0', () => {
    render(
      <>
        <Section title="Deals" count={0} />
        <Section title="Notes" count={1234} />
      </>,
    );
    expect(screen.getByRole('region', { name: 'Deals' }).textContent).toBe('Deals');
    expect(screen.getByRole('region', { name: 'Notes' }).textContent).toBe('Notes1,234');
  });

  it('the empty state appears after 80 ms', async () => {
    vi.useFakeTimers();
    render(<EmptyState text="No deals yet" />);
    expect(screen.queryByText('No deals yet')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(80));
    expect(screen.getByText('No deals yet')).toBeTruthy();
  });

  it('the name dialog disables Save for blank text and submits the trimmed text', () => {
    const onSubmit = vi.fn();
    render(<NameDialog open onOpenChange={() => {}} title="New dashboard" onSubmit={onSubmit} />);
    const field = screen.getByRole('textbox', { name: 'Dashboard name' });
    expect(field.getAttribute('placeholder')).toBe('e.g. Weekly review');
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  Weekly  ' } });
    fireEvent.click(save);
    expect(onSubmit).toHaveBeenCalledWith('Weekly');
  });

  it('the copy button shows its check for 1,200 ms', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    render(<CopyButton text="a@b.c" label="email" />);
    const btn = screen.getByRole('button', { name: 'Copy email' });
    vi.useFakeTimers();
    await act(async () => fireEvent.click(btn));
    expect(writeText).toHaveBeenCalledWith('a@b.c');
    expect(btn.querySelector('[data-icon="check"]')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_199));
    expect(btn.querySelector('[data-icon="check"]')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(btn.querySelector('[data-icon="copy"]')).not.toBeNull();
    vi.unstubAllGlobals();
  });

  it('the retainer mark follows the store', () => {
    render(
      <Tooltip.Provider>
        <RetainerMark kind="contact" id={7} />
      </Tooltip.Provider>,
    );
    expect(screen.queryByText('Retainer')).toBeNull();
    act(() => appStore.setState({ retainerContactIds: new Set([7]) }));
    expect(screen.getByText('Retainer')).toBeTruthy();
  });
});
