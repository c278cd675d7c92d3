import { describe, expect, it } from 'vitest';
import type { Pipeline, Stage } from '../api/types';
import { newPlan, planReady, readDelay, startStages, stepMark, stepTiming, withKind } from './plans';

const step = (delayDays: number, delayFrom: string, businessDays: boolean) => ({ delayDays, delayFrom, businessDays });

describe('step timing', () => {
  it.each([
    [step(0, 'start', false), 0, 'Right away', 'day 0'],
    [step(2, 'previous', false), 1, '2 days after the previous step', '+2'],
    [step(3, 'previous', true), 2, '3 business days after the previous step', '+3'],
    [step(1, 'previous', false), 1, '1 day after the previous step', '+1'],
    [step(1, 'previous', true), 1, '1 business day after the previous step', '+1'],
    [step(5, 'start', true), 3, 'Day 5 (business days)', 'day 5'],
    // The first step is timed from the start whatever it says.
    [step(4, 'previous', false), 0, 'Day 4', 'day 4'],
  ])('%o at %i reads %s / %s', (s, i, timing, mark) => {
    expect(stepTiming(s, i)).toBe(timing);
    expect(stepMark(s, i)).toBe(mark);
  });
});

describe('editing', () => {
  it('reads typed days as whole numbers from 0 to 365', () => {
    expect(['', 'abc', '-3', '2.6', '400'].map(readDelay)).toEqual([0, 0, 0, 3, 365]);
  });

  it('needs a name and a title on every step', () => {
    const p = newPlan();
    expect(planReady({ ...p, name: 'Onboarding' })).toBe(false);
    expect(planReady({ ...p, name: 'Onboarding', steps: [{ ...p.steps[0], title: 'Intro' }] })).toBe(true);
    expect(planReady({ ...p, name: '  ', steps: [{ ...p.steps[0], title: 'Intro' }] })).toBe(false);
    expect(
      planReady({
        ...p,
        name: 'Onboarding',
        steps: [
          { ...p.steps[0], title: 'Intro' },
          { ...p.steps[0], title: ' ' },
        ],
      }),
    ).toBe(false);
  });

  it('keeps a template only on e-mail steps', () => {
    const s = { ...newPlan().steps[0], templateId: 7 };
    expect(withKind(s, 'email').templateId).toBe(7);
    expect(withKind(s, 'call').templateId).toBeNull();
  });
});

describe('start stages', () => {
  const pl = (id: number, name: string, position: number, archivedAt: number | null = null): Pipeline => ({ id, name, position, isDefault: id === 1, archivedAt });
  const st = (id: number, pipelineId: number, name: string, kind: Stage['kind'], position: number): Stage => ({
    id,
    pipelineId,
    name,
    kind,
    position,
    required: null,
    probability: 0,
  });
  const stages = [st(2, 1, 'Proposal', 'open', 1), st(1, 1, 'Lead', 'open', 0), st(3, 1, 'Won', 'won', 2), st(4, 2, 'Kickoff', 'open', 0)];

  it('names stages alone with one pipeline and with their pipeline when there are more', () => {
    expect(startStages([pl(1, 'Sales', 0)], stages).map((c) => c.label)).toEqual(['Lead', 'Proposal']);
    expect(startStages([pl(2, 'Onboarding', 1), pl(1, 'Sales', 0)], stages).map((c) => c.label)).toEqual(['Sales ▸ Lead', 'Sales ▸ Proposal', 'Onboarding ▸ Kickoff']);
  });
});
