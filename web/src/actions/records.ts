// The record actions: every change a screen makes goes through one of these. They live in one
// file per record type; this module gathers them for the screens.

export { dealIdsInStage, openCompose, positionBetween } from './common';
export * from './settingActions';
export * from './contactActions';
export * from './companyActions';
export * from './dealActions';
export * from './followupActions';
export * from './leadActions';
export * from './pipelineActions';
export * from './listActions';
