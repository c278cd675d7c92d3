import { memo, useEffect, useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { Tooltip } from 'radix-ui';
import { BarChart3, Building2, CalendarCheck, Inbox, KanbanSquare, LayoutDashboard, Settings, Sparkles, Sun, Users, type LucideIcon } from 'lucide-react';
import { useApp } from '../store/appStore';
import { nowSeconds } from '../format/dates';
import { CountUp, SlidingHighlight } from '../ui/motion';
import { cn } from '../ui/cn';
import {
  dueFollowups,
  entryActive,
  leadSnoozes,
  leadsAt,
  pinnedViewActive,
  pinnedViews,
  settingsEntry,
  settingsTooltip,
  sidebarEntries,
  viewRoute,
  type SidebarEntry,
} from '../shell/nav';

const icons: Record<string, LucideIcon> = {
  '/today': Sun,
  '/contacts': Users,
  '/companies': Building2,
  '/pipeline': KanbanSquare,
  '/followups': CalendarCheck,
  '/leads': Inbox,
  '/reports': BarChart3,
  '/dashboards': LayoutDashboard,
  '/assistant': Sparkles,
  '/settings': Settings,
};

function Tip({ text, children }: { text: string; children: React.ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="right" sideOffset={6} className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** The current second, ticking so that due follow-ups join the badge as they fall due. */
function useNow(stepMs = 1000): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => {
    const t = setInterval(() => setNow(nowSeconds()), stepMs);
    return () => clearInterval(t);
  }, [stepMs]);
  return now;
}

function FollowupBadge() {
  const now = useNow();
  const n = useApp((s) => dueFollowups(s.followups.values(), now));
  if (n === 0) return null;
  return (
    <span className="ml-auto text-xs font-medium text-destructive">
      <CountUp value={n} />
    </span>
  );
}

function LeadBadge() {
  const now = useNow();
  const contacts = useApp((s) => s.contacts);
  const followups = useApp((s) => s.followups);
  const snoozes = useMemo(() => leadSnoozes(contacts, followups.values()), [contacts, followups]);
  const n = leadsAt(snoozes, now);
  if (n === 0) return null;
  return (
    <span className="sidebar-muted ml-auto text-xs text-muted-foreground">
      <CountUp value={n} />
    </span>
  );
}

function PinnedViews({ entity }: { entity: string }) {
  const { pathname, search } = useLocation();
  const views = useApp((s) => s.views);
  const counts = useApp((s) => s.viewCounts);
  const list = pinnedViews(views, entity);
  if (list.length === 0) return null;
  return (
    <ul className="ml-6">
      {list.map((v) => {
        const active = pinnedViewActive(v, pathname, search);
        const count = counts.get(v.id) ?? 0;
        return (
          <li key={v.id} className="relative">
            <Link to={viewRoute(v)} aria-current={active ? 'page' : undefined} className="relative z-0 flex h-7 items-center gap-2 rounded-md px-2 text-[12.5px]">
              {active && <SlidingHighlight group="sidebar" />}
              <span className="min-w-0 flex-1 truncate">{v.name}</span>
              {count > 0 && (
                <span className="sidebar-muted text-xs tabular-nums text-muted-foreground">
                  <CountUp value={count} />
                </span>
              )}
            </Link>
          </li>
        );
      })}
    </ul>
  );
}

function Entry({ entry, tooltip, badge }: { entry: SidebarEntry; tooltip: string; badge?: React.ReactNode }) {
  const { pathname, search } = useLocation();
  const active = entryActive(pathname, search, entry.route);
  const Icon = icons[entry.route];
  return (
    <Tip text={tooltip}>
      <Link to={entry.route} aria-current={active ? 'page' : undefined} className="no-drag relative z-0 flex h-8 items-center gap-2.5 rounded-md px-2">
        {active && <SlidingHighlight group="sidebar" />}
        {Icon && <Icon size={16} aria-hidden className="shrink-0 opacity-80" />}
        <span className="min-w-0 flex-1 truncate">{entry.label}</span>
        {badge}
      </Link>
    </Tip>
  );
}

export const Sidebar = memo(function Sidebar() {
  const dups = useApp((s) => s.duplicateCounts);
  const dupTotal = dups.contacts + dups.companies;
  return (
    <nav aria-label="Sidebar" className="flex h-full w-60 flex-col bg-sidebar text-sidebar-foreground">
      <div className="drag-region h-12 shrink-0" />
      <ul className="flex flex-1 flex-col gap-0.5 overflow-y-auto px-3">
        {sidebarEntries.map((e) => (
          <li key={e.route}>
            <Entry entry={e} tooltip={`${e.label} (${e.shortcut})`} badge={e.route === '/followups' ? <FollowupBadge /> : e.route === '/leads' ? <LeadBadge /> : undefined} />
            {e.pinnedEntity && <PinnedViews entity={e.pinnedEntity} />}
          </li>
        ))}
      </ul>
      <div className="px-3 pb-3">
        <Entry
          entry={settingsEntry}
          tooltip={settingsTooltip(dups)}
          badge={dupTotal > 0 ? <span className={cn('sidebar-muted ml-auto rounded bg-muted px-1.5 text-xs tabular-nums text-muted-foreground')}>{dupTotal}</span> : undefined}
        />
      </div>
    </nav>
  );
});
