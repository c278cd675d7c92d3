import { afterEach, describe, expect, it } from 'vitest';
import { customDateDay, customDateLabel, customDateValue } from './dates';

// Dates follow process.env.TZ at once; formatters keep the zone they were made in, so labels are
// checked in the pinned zone and days (year, month, day) in zones on both sides of UTC.
const pinned = process.env.TZ;
afterEach(() => {
  process.env.TZ = pinned;
});

const march4 = Date.UTC(2026, 2, 4) / 1000;
const ymd = (d: Date) => [d.getFullYear(), d.getMonth() + 1, d.getDate()];

describe.each(['America/New_York', 'Asia/Tokyo', 'Pacific/Honolulu', 'Europe/Berlin'])('custom dates in %s', (tz) => {
  it('store the local day read as its UTC midnight and read it back as that day', () => {
    process.env.TZ = tz;
    expect(customDateValue(new Date(2026, 2, 4, 0, 0))).toBe(march4);
    expect(customDateValue(new Date(2026, 2, 4, 23, 59))).toBe(march4);
    expect(ymd(customDateDay(march4))).toEqual([2026, 3, 4]);
    expect(customDateValue(customDateDay(march4))).toBe(march4);
  });

  it('read any other instant by its local day', () => {
    process.env.TZ = tz;
    // 23:30 UTC on Mar 4: Mar 5 in Tokyo and Berlin, Mar 4 west of UTC.
    const east = tz === 'Asia/Tokyo' || tz === 'Europe/Berlin';
    expect(ymd(customDateDay(march4 + 23.5 * 3600))).toEqual([2026, 3, east ? 5 : 4]);
  });
});

it('labels a stored day like any other day', () => {
  const now = new Date(2026, 0, 15, 12);
  expect(customDateLabel(march4, now)).toBe('Mar 4');
  expect(customDateLabel(Date.UTC(2025, 11, 31) / 1000, now)).toBe('Dec 31, 2025');
  expect(customDateLabel(Date.UTC(2026, 0, 16) / 1000, now)).toBe('Tomorrow');
});
