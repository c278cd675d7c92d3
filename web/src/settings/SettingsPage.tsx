import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { PageHeader } from '../shell/PageHeader';
import { cn } from '../ui/cn';
import { Group } from './blocks';
import { groupSections, settingsSections } from './sections';

// The Settings screen: one scrolling column of grouped sections and a navigator that follows it.

interface NavGroup {
  title: string;
  sections: { id: string; title: string }[];
}

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
const clickSettleMs = 900;
const topGap = 24;
const fragmentHoldMs = 1500;

/** The navigator as the page renders it: groups and their sections in page order. */
function readNav(column: HTMLElement): NavGroup[] {
  return [...column.querySelectorAll<HTMLElement>('[data-settings-group]')].map((g) => ({
    title: g.dataset.settingsGroup ?? '',
    sections: [...g.querySelectorAll<HTMLElement>('section[data-settings-section]')].map((s) => ({
      id: s.id,
      title: s.dataset.settingsSection ?? '',
    })),
  }));
}

export function SettingsScreen() {
  const column = useRef<HTMLDivElement>(null);
  const [nav, setNav] = useState<NavGroup[]>([]);
  const [current, setCurrent] = useState<string | null>(null);
  const settleUntil = useRef(0);
  const { hash } = useLocation();

  useLayoutEffect(() => {
    if (column.current) setNav(readNav(column.current));
  }, []);

  // Marks the topmost section within the column's top 30 %.
  useEffect(() => {
    const root = column.current;
    if (!root) return;
    const sections = [...root.querySelectorAll<HTMLElement>('section[data-settings-section]')];
    const inside = new Set<string>();
    const obs = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (e.isIntersecting) inside.add(e.target.id);
          else inside.delete(e.target.id);
        }
        if (Date.now() < settleUntil.current) return;
        const top = sections.find((s) => inside.has(s.id));
        if (top) setCurrent(top.id);
      },
      { root, rootMargin: '0px 0px -70% 0px' },
    );
    sections.forEach((s) => obs.observe(s));
    return () => obs.disconnect();
  }, []);

  const scrollTo = useCallback((id: string, instant = false) => {
    const root = column.current;
    const target = root && document.getElementById(id);
    if (!root || !target || !root.contains(target)) return false;
    const top = target.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop - topGap;
    root.scrollTo({ top, behavior: instant || reducedMotion() ? 'auto' : 'smooth' });
    return true;
  }, []);

  // The fragment, on arrival and whenever it changes. Sections above it may still be loading
  // (the duplicate list, the backups): while they grow, the target is kept in place for a moment.
  useEffect(() => {
    const id = decodeURIComponent(hash.replace(/^#/, ''));
    const content = column.current?.firstElementChild;
    if (!id || !content) return;
    const frame = requestAnimationFrame(() => scrollTo(id));
    const until = Date.now() + fragmentHoldMs;
    const resized = new ResizeObserver(() => {
      if (Date.now() < until) scrollTo(id, true);
      else resized.disconnect();
    });
    resized.observe(content);
    return () => {
      cancelAnimationFrame(frame);
      resized.disconnect();
    };
  }, [hash, scrollTo]);

  const go = (id: string) => {
    if (!scrollTo(id)) return;
    setCurrent(id);
    settleUntil.current = reducedMotion() ? 0 : Date.now() + clickSettleMs;
  };

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Settings" />
      <div className="flex min-h-0 flex-1">
        <nav aria-label="Settings sections" className="hidden w-52 shrink-0 overflow-auto border-r border-border px-3 py-6 lg:block">
          {nav.map((g) => (
            <div key={g.title} className="mb-4">
              <div className="mb-1 px-2 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">{g.title}</div>
              {g.sections.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  aria-current={current === s.id ? 'true' : undefined}
                  className={cn('block w-full rounded-md px-2 py-1 text-left text-sm hover:bg-accent', current === s.id ? 'bg-accent font-medium' : 'text-muted-foreground')}
                  onClick={() => go(s.id)}
                >
                  {s.title}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <main ref={column} aria-label="Settings" className="relative min-w-0 flex-1 overflow-auto px-8 py-6">
          <div className="max-w-3xl">
            {groupSections(settingsSections).map(({ group, entries }) => (
              <Group key={group} title={group}>
                {entries.map(({ Section }, i) => (
                  <Section key={i} />
                ))}
              </Group>
            ))}
          </div>
        </main>
      </div>
    </div>
  );
}
