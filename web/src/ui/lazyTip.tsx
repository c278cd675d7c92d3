import { useEffect, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { Slot } from 'radix-ui';
import { Tip } from './tip';

/**
 * A hover tooltip whose machinery mounts on the first hover or focus of its child: for elements
 * drawn by the hundred (board cards), where a tooltip each costs more to draw than the element.
 */
export function LazyTip({ text, children, side }: { text: ReactNode; children: ReactNode; side?: 'top' | 'right' | 'bottom' | 'left' }) {
  const [armed, setArmed] = useState<'pointer' | 'focus' | null>(null);
  const el = useRef<HTMLElement>(null);
  const at = useRef<{ x: number; y: number } | null>(null);
  useEffect(() => {
    // The child was drawn again inside the tooltip, under a pointer that may not move again:
    // the tooltip starts its delay on a pointer move, so it gets one where the pointer stands.
    const node = el.current;
    const p = at.current;
    if (armed !== 'pointer' || !node || !p) return;
    const under = document.elementFromPoint(p.x, p.y);
    if (under && node.contains(under)) {
      node.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerType: 'mouse', clientX: p.x, clientY: p.y }));
    }
  }, [armed]);
  if (armed) {
    return (
      <Tip text={text} side={side} defaultOpen={armed === 'focus'}>
        <Slot.Root ref={el}>{children}</Slot.Root>
      </Tip>
    );
  }
  return (
    <Slot.Root
      ref={el}
      // At once, within the event: the press that may follow lands on the element drawn anew.
      onPointerEnter={(e) => {
        at.current = e.pointerType === 'touch' ? null : { x: e.clientX, y: e.clientY };
        flushSync(() => setArmed('pointer'));
      }}
      // Keyboard focus shows it at once, as the tooltip does.
      onFocus={(e) => {
        const keyboard = e.currentTarget.matches(':focus-visible');
        flushSync(() => setArmed(keyboard ? 'focus' : 'pointer'));
      }}
    >
      {children}
    </Slot.Root>
  );
}
