// Motion tokens shared by every screen: seconds for script-driven animation, milliseconds for timers.

export const durations = { instant: 0.08, fast: 0.15, base: 0.22, slow: 0.32 } as const;
export const exitDurations = {
  fast: Math.round(durations.fast * 0.65 * 1000) / 1000,
  base: Math.round(durations.base * 0.65 * 1000) / 1000,
} as const;

export const easings = {
  out: [0.16, 1, 0.3, 1],
  in: [0.7, 0, 0.84, 0],
  standard: [0.2, 0, 0, 1],
} as const satisfies Record<string, readonly [number, number, number, number]>;

export const springs = {
  snappy: { type: 'spring', stiffness: 520, damping: 38, mass: 0.8 },
  smooth: { type: 'spring', stiffness: 300, damping: 32, mass: 1 },
} as const;

type Ease = [number, number, number, number];
const t = (duration: number, ease: readonly number[]) => ({ duration, ease: [...ease] as Ease });

export const transitions = {
  instant: t(durations.instant, easings.standard),
  fast: t(durations.fast, easings.out),
  base: t(durations.base, easings.out),
  slow: t(durations.slow, easings.standard),
  exitFast: t(exitDurations.fast, easings.in),
  exitBase: t(exitDurations.base, easings.in),
};

/** Lists up to this many rows animate row by row; longer ones are virtualised and fade whole. */
export const crossFadeThreshold = 50;

export const ms = { instant: 80, base: 220, slow: 320, savedHold: 1200, emptyDelay: 80 } as const;
