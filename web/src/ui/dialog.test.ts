// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { inSidePanel, setSidePanel } from './dialog';

// Whether an outside interaction of a dialog happened in the side panel.

function panelAt(left: number, top: number, width: number, height: number): HTMLElement {
  const el = document.createElement('aside');
  document.body.append(el);
  el.getBoundingClientRect = () => ({ left, top, right: left + width, bottom: top + height, width, height, x: left, y: top, toJSON: () => ({}) });
  return el;
}

/** A pointer-down as Radix hands it on: its own event, the pointer's in `detail.originalEvent`. */
function outside(target: Element, x: number, y: number): Event {
  const e = new CustomEvent('dismissableLayer.pointerDownOutside', { detail: { originalEvent: new MouseEvent('pointerdown', { clientX: x, clientY: y }) } });
  target.dispatchEvent(e);
  return e;
}

afterEach(() => {
  setSidePanel(null);
  document.body.innerHTML = '';
});

describe('inSidePanel', () => {
  it('knows the panel by target or by the pointer inside its box', () => {
    const panel = panelAt(880, 0, 400, 800);
    const button = document.createElement('button');
    panel.append(button);
    const page = document.createElement('main');
    document.body.append(page);
    setSidePanel(panel);
    const cases: [string, Event, boolean][] = [
      ['target inside', outside(button, 10, 10), true],
      ['target gone, pointer inside', outside(page, 900, 300), true],
      ['left of the panel', outside(page, 879, 300), false],
    ];
    for (const [what, e, want] of cases) expect(inSidePanel(e), what).toBe(want);
    // A focus move has no pointer: only its target counts.
    const into = new FocusEvent('focusin', { bubbles: true });
    button.dispatchEvent(into);
    const away = new FocusEvent('focusin', { bubbles: true });
    page.dispatchEvent(away);
    expect([inSidePanel(into), inSidePanel(away)]).toEqual([true, false]);
  });

  it('is false while no panel is open', () => {
    const page = document.createElement('main');
    document.body.append(page);
    expect(inSidePanel(outside(page, 900, 300))).toBe(false);
  });
});
