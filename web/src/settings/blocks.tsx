// The blocks live in the shell so that features' settings sections use them without importing settings.
export * from '../shell/blocks';
