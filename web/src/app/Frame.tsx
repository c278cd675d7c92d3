import { Suspense, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { AnimatePresence, motion, useIsPresent } from 'motion/react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { isNativeApp, onEvent } from '../backend/transport';
import { handleKey, handleMenu } from '../actions/keys';
import { handOn, registerAction, runAction } from '../actions/registry';
import { ShortcutHelp } from '../actions/ShortcutHelp';
import { appStore } from '../store/appStore';
import { startFrame } from '../store/start';
import { springs, transitions } from '../theme/motion';
import { FrameContext } from '../shell/frameContext';
import { goRoutes, screenKey } from '../shell/nav';
import { AssistantPage, AssistantPanel, DashboardsScreen, ImportWizard, ReportsScreen, ScreenLoading, SettingsScreen } from './lazyScreens';
import { PipelineScreen } from '../pipeline/PipelineBoard';
import { ContactsScreen } from '../contacts/ContactsScreen';
import { CompaniesScreen } from '../companies/CompaniesScreen';
import { DealsScreen } from '../deals/DealsScreen';
import { BoardViewTools } from '../views/BoardViewTools';
import { StagePrompts } from '../deals/StagePrompts';
import { ComposeDialog } from '../compose/ComposeDialog';
import { SnippetPicker } from '../compose/SnippetPicker';
import { ExportDialog } from '../import-export/ExportDialog';
import { FollowupsScreen } from '../followups/FollowupsScreen';
import { TodayScreen } from '../today/TodayScreen';
import { CommandPalette } from '../palette/CommandPalette';
import { LeadsScreen } from '../leads/LeadsScreen';
import { assistantStore, openAssistantPanel } from '../assistant/assistantStore';
import { currentRecordContext } from '../assistant/recordContext';
import { Sidebar } from './Sidebar';
import { UpdateStrip } from './UpdateStrip';
import { WhatsNew } from './WhatsNew';

const newRoutes: Record<string, string> = {
  'new.contact': '/contacts',
  'new.deal': '/pipeline',
  'new.followup': '/followups',
};

/** The path of the hash route the page shows now. */
const currentPath = () => location.hash.replace(/^#/, '').split(/[?#]/)[0] || '/';

function ScreenRoutes({ location }: { location: ReturnType<typeof useLocation> }) {
  return (
    <Suspense fallback={<ScreenLoading />}>
      <Routes location={location}>
        <Route path="/" element={<Navigate to="/today" replace />} />
        <Route path="/today" element={<TodayScreen />} />
        <Route path="/contacts" element={<ContactsScreen />} />
        <Route path="/contacts/:id" element={<ContactsScreen />} />
        <Route path="/companies" element={<CompaniesScreen />} />
        <Route path="/companies/:id" element={<CompaniesScreen />} />
        <Route path="/pipeline" element={<PipelineScreen tools={<BoardViewTools />} />} />
        <Route path="/followups" element={<FollowupsScreen />} />
        <Route path="/leads" element={<LeadsScreen />} />
        <Route path="/deals" element={<DealsScreen />} />
        <Route path="/reports" element={<ReportsScreen />} />
        <Route path="/dashboards" element={<DashboardsScreen />} />
        <Route path="/assistant" element={<AssistantPage />} />
        <Route path="/assistant/:id" element={<AssistantPage />} />
        <Route path="/settings" element={<SettingsScreen />} />
        <Route path="*" element={<Navigate to="/today" replace />} />
      </Routes>
    </Suspense>
  );
}

/** The frame's own action handlers, registered while it is mounted. */
function useFrameActions(toggleSidebar: () => void) {
  // The router's navigate changes with the location; registering once keeps the screens'
  // own handlers (registered after the frame's) the newest.
  const routerNavigate = useNavigate();
  const nav = useRef(routerNavigate);
  nav.current = routerNavigate;
  // Layout effects run before every passive one: a screen's own handlers, registered with
  // `useAction`, come later and win even on the first mount.
  useLayoutEffect(() => {
    const navigate = (to: string) => nav.current(to);
    const offs: (() => void)[] = [];
    for (const [id, route] of Object.entries(goRoutes)) offs.push(registerAction(id, () => navigate(route)));
    offs.push(registerAction('sidebar.toggle', toggleSidebar));
    for (const [id, route] of Object.entries(newRoutes)) {
      offs.push(registerAction(id, () => handOn(id, route, navigate, currentPath)));
    }
    offs.push(registerAction('new', () => runAction('new.contact')));
    offs.push(registerAction('export', () => appStore.setState({ exportDialog: { open: true, ids: null } })));
    offs.push(registerAction('import', () => appStore.setState({ importOpen: true })));
    offs.push(
      registerAction('backup.now', async () => {
        try {
          await api.backupNow();
          toast.success('Backed up');
        } catch (e) {
          showError(e, 'Backup failed');
        }
      }),
    );
    offs.push(
      registerAction('assistant.panel', () => {
        const pathname = currentPath();
        if (pathname === '/assistant' || pathname.startsWith('/assistant/')) {
          document.querySelector<HTMLElement>('main [aria-label="Ask the assistant"]')?.focus();
        } else if (assistantStore.getState().panelOpen) {
          assistantStore.setState({ panelOpen: false });
        } else {
          openAssistantPanel(currentRecordContext());
        }
      }),
    );
    return () => offs.forEach((off) => off());
  }, [toggleSidebar]);
}

function useKeysAndMenu() {
  useEffect(() => {
    const native = isNativeApp();
    const onKey = (e: KeyboardEvent) => {
      if (!e.defaultPrevented) handleKey(e, native);
    };
    window.addEventListener('keydown', onKey);
    const menu = native ? onEvent('menu', ({ payload }) => typeof payload === 'string' && handleMenu(payload)) : null;
    return () => {
      window.removeEventListener('keydown', onKey);
      void menu?.then((off) => off());
    };
  }, []);
}

export function Frame() {
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const toggle = useRef(() => setSidebarOpen((o) => !o)).current;
  const navigate = useNavigate();
  const location = useLocation();
  useFrameActions(toggle);
  useKeysAndMenu();
  // The router hands out a new navigate on every route change; start-up runs once per mount.
  const nav = useRef(navigate);
  nav.current = navigate;
  useEffect(() => startFrame((route) => nav.current(route)), []);
  const key = screenKey(location.pathname);
  return (
    <FrameContext.Provider value={{ sidebarOpen }}>
      <div className="flex h-full overflow-hidden">
        <AnimatePresence initial={false}>
          {sidebarOpen && (
            <motion.aside
              key="sidebar"
              className="h-full shrink-0 overflow-hidden"
              initial={{ width: 0, opacity: 0 }}
              animate={{ width: 240, opacity: 1 }}
              exit={{ width: 0, opacity: 0 }}
              transition={springs.smooth}
            >
              <Sidebar />
            </motion.aside>
          )}
        </AnimatePresence>
        <motion.div layout className="relative flex min-w-0 flex-1 flex-col bg-background">
          {!sidebarOpen && <div className="drag-region absolute inset-x-0 top-0 h-3" />}
          <CommandPalette />
          <ShortcutHelp />
          <StagePrompts />
          <ExportDialog />
          <ImportWizard />
          <ComposeDialog />
          <SnippetPicker />
          <WhatsNew />
          <AssistantPanel />
          <UpdateStrip />
          <div className="relative min-h-0 flex-1">
            <AnimatePresence initial={false}>
              <ScreenLayer key={key}>
                <ScreenRoutes location={location} />
              </ScreenLayer>
            </AnimatePresence>
          </div>
        </motion.div>
      </div>
    </FrameContext.Provider>
  );
}

/**
 * One screen in the cross-fade. A leaving screen takes no clicks; that is React state rather
 * than an exit style, since a screen asked for again mid-exit kept the exit's `pointer-events:
 * none` and never took a click again.
 */
function ScreenLayer({ children }: { children: ReactNode }) {
  const present = useIsPresent();
  return (
    <motion.div
      className="absolute inset-0"
      data-motion-transform
      style={present ? undefined : { pointerEvents: 'none' }}
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0, transition: transitions.base }}
      exit={{ opacity: 0, transition: transitions.exitFast }}
    >
      {children}
    </motion.div>
  );
}
