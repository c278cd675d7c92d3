import { useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { useLatestState } from '../records/useLatest';
import { confirmAction } from '../ui/confirm';
import { chooseDashboard, dashboardKey, type Dashboard } from './tiles';

const storage = typeof localStorage === 'undefined' ? undefined : localStorage;
const readChoice = () => {
  try {
    return storage?.getItem(dashboardKey) ?? null;
  } catch {
    return null;
  }
};

/**
 * The dashboards and the one shown: the list from the backend, the choice kept in browser
 * storage, and the saves and deletes that keep the list as the backend answered.
 */
export function useDashboards() {
  const { data: list, set: setList } = useLatestState(async () => (await api.dashboardList()) as Dashboard[], []);
  const [choice, setChoice] = useState<string | null>(readChoice);
  const current = list ? chooseDashboard(list, choice) : undefined;

  const choose = (id: number) => {
    setChoice(String(id));
    try {
      storage?.setItem(dashboardKey, String(id));
    } catch {
      // The choice lasts for this session only.
    }
  };

  /** Saves a new or changed dashboard in its place in the list; null after a failure, shown. */
  const save = async (d: Omit<Dashboard, 'id'> & { id?: number }): Promise<Dashboard | null> => {
    try {
      const saved = (await api.dashboardSave(d as never)) as Dashboard;
      setList((l) => {
        const rest = (l ?? []).filter((x) => x.id !== saved.id);
        const at = (l ?? []).findIndex((x) => x.id === saved.id);
        if (at < 0) return [...rest, saved];
        rest.splice(at, 0, saved);
        return rest;
      });
      return saved;
    } catch (e) {
      showError(e);
      return null;
    }
  };

  /** Deletes the shown dashboard after asking; the last one stays. */
  const removeCurrent = async () => {
    if (!current || !list || list.length < 2) return;
    const ok = await confirmAction({ title: `Delete the dashboard “${current.name}”?`, description: "Its tiles go too. This can't be undone.", confirmLabel: 'Delete' });
    if (!ok) return;
    try {
      await api.dashboardDelete(current.id);
      const rest = list.filter((d) => d.id !== current.id);
      setList(rest);
      if (rest[0]) choose(rest[0].id);
    } catch (e) {
      showError(e);
    }
  };

  return { list, current, choose, save, removeCurrent };
}
