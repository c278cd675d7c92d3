import type { ShellRuntime } from './shell';

// The desktop window's side of the page runtime: WebKit script-message handlers carry calls
// and sent events to the program; the program delivers events by calling
// window.__quorvane.dispatch(name, payload). Every message carries the token the program gave
// this page's top frame only; messages without it (frames, other pages) are refused there.

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | void;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __quorvane?: { dispatch: (event: string, payload: unknown) => void };
  __quorvaneToken?: string;
}

export function connectBridge(win: BridgeWindow = window as unknown as BridgeWindow): ShellRuntime {
  const handlers = win.webkit?.messageHandlers;
  const invokeHandler = handlers?.invoke;
  const emitHandler = handlers?.emit;
  if (!invokeHandler || !emitHandler) {
    throw new Error('the desktop window bridge is not available');
  }
  const token = win.__quorvaneToken ?? '';
  const table = new Map<string, Set<(payload: unknown) => void>>();
  win.__quorvane = {
    dispatch(event, payload) {
      for (const h of [...(table.get(event) ?? [])]) h(payload);
    },
  };
  return {
    async invoke(command, argsJson) {
      const reply = await invokeHandler.postMessage({ token, command, args: argsJson });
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
      void emitHandler.postMessage({ token, event, payload });
    },
  };
}
