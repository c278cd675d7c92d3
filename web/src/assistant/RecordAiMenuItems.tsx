import { DropdownMenu } from 'radix-ui';
import { Sparkles } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { useApp } from '../store/appStore';
import { openAssistantPanel } from './assistantStore';
import { useLatestState } from '../records/useLatest';

const item = 'flex items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

/**
 * The assistant's entries at the top of a record's more-actions menu: ask about the record, and
 * keep it from (or give it back to) the assistant. Nothing shows while the record's flag is unknown.
 */
export function RecordAiMenuItems({ entity, id, name }: { entity: 'contact' | 'company' | 'deal'; id: Id; name: string }) {
  const enabled = useApp((s) => s.settings.aiEnabled === 'true');
  // Unread: neither entry shows.
  const { data: excluded, set: setExcluded } = useLatestState(async () => (await api.aiExcludeGet(entity, id)) === true, [entity, id], {
    reset: true,
    onError: () => {},
  });
  if (excluded === null) return null;
  const toggle = async () => {
    try {
      await api.aiExcludeSet(entity, id, !excluded);
      setExcluded(!excluded);
    } catch (e) {
      showError(e);
    }
  };
  return (
    <>
      {enabled && !excluded && (
        <DropdownMenu.Item className={item} onSelect={() => openAssistantPanel({ entity, id, name })}>
          <Sparkles size={14} aria-hidden />
          Ask the assistant
        </DropdownMenu.Item>
      )}
      <DropdownMenu.Item className={item} onSelect={() => void toggle()}>
        {excluded ? 'Share with AI again' : 'Never share with AI'}
      </DropdownMenu.Item>
      <DropdownMenu.Separator className="my-1 h-px bg-border" />
    </>
  );
}
