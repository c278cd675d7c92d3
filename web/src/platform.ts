// This edition's words and keys for the Linux desktop. Texts that would name macOS things are
// written here once; everything else in the interface keeps its own wording.

/** The command key: Ctrl on Linux. */
export const commandKeyName = 'Ctrl';

/** How a shortcut is written in labels and tooltips: "Ctrl+1", "Ctrl+,". */
export function shortcutLabel(key: string): string {
  return `${commandKeyName}+${key}`;
}

/** The file manager. */
export const fileManagerName = 'Files';

/** The program as users call it. */
export const desktopAppName = 'desktop app';

/** The machine the program runs on. */
export const computerName = 'computer';

/** The hint under a "no longer exists" error. */
export const notFoundHint = `It may have been deleted. Undo with ${shortcutLabel('Z')} if you just did.`;

/** Where Help ▸ Documentation opens. */
export const docsUrl = 'https://quorvane.app/docs';

/** Whether an event holds the command key: Ctrl on Linux, with no Alt, Shift or Super held. */
export function isCommandKey(e: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
}

/** How the capture shortcut's modifier words show as key caps in this edition. */
export const modifierCaps: Record<string, string> = {
  Control: 'Ctrl',
  Ctrl: 'Ctrl',
  Alt: 'Alt',
  Option: 'Alt',
  Shift: 'Shift',
  Command: 'Super',
  Cmd: 'Super',
  Super: 'Super',
};

/** An accelerator text ("Control+Alt+Space") as key caps (["Ctrl", "Alt", "Space"]). */
export function acceleratorCaps(accelerator: string): string[] {
  return accelerator
    .split('+')
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => modifierCaps[p] ?? p);
}

/** The export dialog's description: the spreadsheet programs of this edition. */
export const exportDescription = 'UTF-8 with a header row, opens in LibreOffice and Excel';

/** The import wizard's first description: the address book of this edition. */
export const importDescription = 'CSV from HubSpot, Pipedrive, Google Contacts or any spreadsheet, or a vCard from your address book.';

/** The compose dialog's button that opens a draft. */
export const openInMailLabel = 'Open in mail app';

/**
 * Whether a PDF attachment previews inside the page, in a frame sandboxed without
 * allow-same-origin. Chromium's viewer refuses sandboxed frames (checked: it shows its error
 * page); WebKitGTK's is not checked yet. Until a viewer is known to show them, PDFs open with
 * their own application, and the sandbox is never loosened to make a preview work.
 */
export const sandboxedPdfPreview = false;

/** Where the Settings page's support button writes to. */
export const supportEmail = 'support@quorvane.app';

/** The Settings page's words for this edition. */
export const settingsWords = {
  machineGroup: 'This computer',
  keepRunning: 'Keep running in the tray',
  keepRunningHint: `Closing the window keeps reminders firing. ${shortcutLabel('Q')} quits.`,
  launcherBadge: 'Show overdue count on the launcher icon',
  reveal: `Reveal in ${fileManagerName}`,
  privacy: `Your data lives only on this ${computerName}. It goes online only to check for updates and, when the assistant is on, to the AI provider you chose.`,
  /** The window has no translucent backdrop in this edition, so the switch is left out. */
  translucentSidebar: false,
};

/** "Connect AI apps": the texts that name the machine. */
export const aiAppsWords = {
  intro: `Let Claude Desktop, Claude Code or another MCP app read your contacts, deals and follow-ups from this ${computerName}. It is read-only: nothing can be changed or deleted through it, and it runs only while that app is using it.`,
  noticeServer: `The server runs on this ${computerName} and only reads. But whatever an AI app reads through it is sent to that app's AI provider, and handled under that provider's terms.`,
  notReady: 'This build has no quorvane-mcp program beside it. Build it first (it is part of the normal build), or use a release build.',
};

/** An accelerator as the shortcut help writes it: "Control+Alt+Space" reads "Ctrl+Alt+Space". */
export function acceleratorLabel(accelerator: string): string {
  return acceleratorCaps(accelerator).join('+');
}

/** The quote editor's and the Business settings' words for this edition. */
export const quoteWords = {
  exportKey: shortcutLabel('E'),
  addLineKey: shortcutLabel('↩'),
  revealPdf: `Reveal PDF in ${fileManagerName}`,
  revealSaved: `Reveal in ${fileManagerName}`,
  printNote: `Choose Save as PDF there. The ${desktopAppName} saves the PDF directly.`,
  // The other system's automation permission has no counterpart here, so its sentence is left out.
  mailFallback: `Mail couldn't attach it automatically, so it's selected in ${fileManagerName}.`,
  businessNote: `Shown on your quotes. Everything stays on this ${computerName}.`,
};

/** Whether an event is the command key with Return (Ctrl+Return here). */
export function isCommandReturn(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return e.key === 'Enter' && isCommandKey(e);
}

/** The assistant settings: the key store is the desktop keyring. */
export const assistantWords = {
  intro: `Ask questions about your CRM and let the assistant prepare changes for you to approve. It runs on your own OpenAI or Anthropic key, straight from this ${computerName}. With no key, the app makes no calls to any AI provider.`,
  keyRow: (hint: string) => `Key ${hint} in the keyring`,
  removeText: "It leaves your keyring. You'd need to paste it again to use the assistant.",
  keyKept: (name: string) => `The key is kept in your ${computerName}'s keyring and only ever sent to ${name}.`,
  notesHint: `Contact notes and activity text stay on this ${computerName}.`,
};
