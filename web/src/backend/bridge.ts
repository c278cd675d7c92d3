import type { ShellRuntime } from './shell';

// The desktop window's side of the page runtime: WebKit script-message handlers carry calls
// and sent events to the program; the program delivers events by calling
// window.__quorvane.dispatch(name, payload).

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | void;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __quorvane?: { dispatch: (event: string, payload: unknown) => void };
}

export function connectBridge(win: BridgeWindow = window as unknown as BridgeWindow): ShellRuntime {
  const handlers = win.webkit?.messageHandlers;
  const invokeHandler = handlers?.invoke;
  const emitHandler = handlers?.emit;
  if (!invokeHandler || !emitHandler) {
    throw new Error('the desktop window bridge is not available');
  }
  const table = new Map<string, Set<(payload: unknown) => void>>();
  win.__quorvane = {
    dispatch(event, payload) {
      for (const h of [...(table.get(event) ?? [])]) h(payload);
    },
  };
  return {
    async invoke(command, argsJson) {
      const reply = await invokeHandler.postMessage({ command, args: argsJson });
      return typeof reply === 'string' ? reply : JSON.stringify(reply);
    },
    on(event, handler) {
      let set = table.get(event);
      if (!set) table.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
    emit(event, payload) {
      void emitHandler.postMessage({ event, payload });
    },
  };
}
