import { memo, useCallback, useState } from 'react';
import type { Id, Stage } from '../api/types';
import { createDeal } from '../actions/records';
import { appStore } from '../store/appStore';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';
import { parseQuickAdd, settingsCurrency } from './board';

/** The one-line "title amount" field under a column. */
export const QuickAdd = memo(function QuickAdd({
  stage,
  onAdded,
  register,
}: {
  stage: Stage;
  onAdded: (id: Id) => void;
  register: (stageId: Id, el: HTMLInputElement | null) => void;
}) {
  const ref = useCallback((el: HTMLInputElement | null) => register(stage.id, el), [register, stage.id]);
  const [text, setText] = useState('');
  const [focused, setFocused] = useState(false);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const parsed = parseQuickAdd(text);
    if (!parsed || busy) return;
    setBusy(true);
    const d = await createDeal({
      title: parsed.title,
      stageId: stage.id,
      valueCents: parsed.cents,
      currency: settingsCurrency(appStore.getState().settings),
    });
    setBusy(false);
    if (d) {
      onAdded(d.id);
      setText('');
    }
  };
  return (
    <div className="relative">
      <Tip text="Type a title and an amount, like Website redesign 4500, then press Return">
        <input
          ref={ref}
          aria-label={`Add a deal to ${stage.name}`}
          placeholder="Add a deal"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void submit();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              setText('');
              e.currentTarget.blur();
            }
          }}
          className="h-8 w-full rounded-md border border-transparent bg-transparent px-2 pr-24 text-sm outline-none placeholder:text-muted-foreground hover:border-border focus:border-input focus:bg-background focus:ring-2 focus:ring-ring"
        />
      </Tip>
      {focused && (
        <span aria-hidden className="pointer-events-none absolute right-2 top-1/2 flex -translate-y-1/2 items-center gap-1 text-[11px] text-muted-foreground">
          title amount <KeyCap>↵</KeyCap>
        </span>
      )}
    </div>
  );
});
