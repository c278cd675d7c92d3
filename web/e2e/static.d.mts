import type { Server } from 'node:http';
import type { ChildProcess, spawn as Spawn } from 'node:child_process';

export function staticServer(web: string): Promise<Server>;
export function startBackend(spawn: typeof Spawn, bin: string, dataDir: string, env?: Record<string, string>): Promise<{ proc: ChildProcess; url: string; token: string }>;
