// The desktop window's page runtime, as the page sees it. The window's bridge implements it;
// the rest of the interface reaches it only through transport.ts.

export interface ShellRuntime {
  /** Runs one command; resolves with the reply envelope's JSON text. */
  invoke(command: string, argsJson: string): Promise<string>;
  /** Delivers every event of that name sent by the program; returns the unsubscribe. */
  on(event: string, handler: (payload: unknown) => void): () => void;
  /** Sends an event to every window of the program. */
  emit(event: string, payload: unknown): void;
}

/** Loaded on first need in app mode and kept for the page's life. */
export async function loadShellRuntime(): Promise<ShellRuntime> {
  const mod = await import('./bridge');
  return mod.connectBridge();
}
