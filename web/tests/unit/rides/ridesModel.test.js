// Local time is Berlin's for every case, so the clock changes of March and October fall inside.
process.env.TZ = 'Europe/Berlin';

import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  SPRING_FALLBACK,
  formatKm,
  formatRideTime,
  ftpTestFromRow,
  importErrorKey,
  isShortStart,
  periodBuckets,
  periodWindow,
  previousPeriodWindow,
  rampTestLabel,
  reportFromReply,
  rideGroups,
  rideKey,
  rideKind,
  rideTotals,
  roomLayout,
  roomLists,
  sparklinePoints,
  springEasing,
  springLinear,
  totalsDelta,
  whenLabel,
} from '../../../src/rides/ridesModel.js';

const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`../../fixtures/rides/${name}.json`, import.meta.url), 'utf8'));
const at = (...parts) => new Date(...parts).getTime();
const unix = (...parts) => Math.floor(at(...parts) / 1000);
const summary = (duration_s, distance_m = 0, elevation_gain_m = 0) => ({ duration_s, distance_m, elevation_gain_m, average_power_w: 150 });
const ride = (id, startedAt, extra = {}) => ({
  id,
  uid: `u${id}`,
  on_this_machine: true,
  name: 'Loisach',
  started_at_unix_s: startedAt,
  finished: true,
  summary: summary(1800, 15000, 100),
  workout_name: null,
  power_trace: [],
  ...extra,
});

describe('periods', () => {
  // Monday 16 March 2026, 08:00.
  const monday = at(2026, 2, 16, 8, 0);

  it('a Sunday ride lies outside "week", and the delta compares up to last Monday 08:00', () => {
    const sunday = ride(1, unix(2026, 2, 15, 18, 0));
    const lastMondayEarly = ride(2, unix(2026, 2, 9, 7, 0));
    const lastMondayLate = ride(3, unix(2026, 2, 9, 9, 0));
    const lists = roomLists({ rides: [sunday, lastMondayLate, lastMondayEarly], showShort: false, period: 'week', now: monday });
    expect(lists.inPeriod).toEqual([]);
    expect(previousPeriodWindow('week', monday)).toEqual({ start: at(2026, 2, 9), end: at(2026, 2, 9, 8, 0) });
    expect(lists.previous.count).toBe(1);
  });

  it('"month" puts the Sunday ride under "Last week"', () => {
    const groups = rideGroups([ride(1, unix(2026, 2, 15, 18, 0)), ride(2, unix(2026, 2, 3, 10, 0))], 'month', monday);
    expect(groups.map((g) => g.name)).toEqual(['Last week', 'Week of 2 Mar']);
    expect(groups[0].line).toBe('1 ride · 30m · 15 km');
  });

  it.each([
    ['a common year', 2026, 28],
    ['a leap year', 2028, 29],
  ])('on 31 March of %s "month" compares with 1 February up to its last day', (_, year, lastDay) => {
    const now = at(year, 2, 31, 14, 30);
    expect(previousPeriodWindow('month', now)).toEqual({ start: at(year, 1, 1), end: at(year, 1, lastDay, 14, 30) });
  });

  it('the week of the spring clock change runs from Monday 00:00 to Monday 00:00 local time', () => {
    // Sunday 29 March 2026 is the last Sunday of March.
    const window = periodWindow('week', at(2026, 2, 29, 12, 0));
    expect(new Date(window.start).toString()).toMatch(/^Mon Mar 23 2026 00:00:00/);
    expect(new Date(window.end).toString()).toMatch(/^Mon Mar 30 2026 00:00:00/);
    expect(window.end - window.start).toBe(7 * 86400000 - 3600000);
  });

  it('"year" compares from 1 January to the same moment a year before; "all" has none', () => {
    const now = at(2028, 1, 29, 9, 0);
    expect(previousPeriodWindow('year', now)).toEqual({ start: at(2027, 0, 1), end: at(2027, 1, 28, 9, 0) });
    expect(periodWindow('all', now)).toEqual({ start: -Infinity, end: Infinity });
    expect(previousPeriodWindow('all', now)).toBeNull();
  });

  it('the year groups name months, with the year when it is not the current one', () => {
    const groups = rideGroups([ride(1, unix(2026, 2, 2)), ride(2, unix(2025, 11, 30))], 'all', monday);
    expect(groups.map((g) => g.name)).toEqual(['March', 'December 2025']);
  });

  it('buckets mark the current day and the days to come', () => {
    const buckets = periodBuckets('week', at(2026, 2, 18, 12), [ride(1, unix(2026, 2, 17, 7))]);
    expect(buckets.map((b) => b.label)).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    expect(buckets.map((b) => [b.timeS, b.current, b.future])[1]).toEqual([1800, false, false]);
    expect(buckets[2].current).toBe(true);
    expect(buckets[3].future).toBe(true);
    const month = periodBuckets('month', at(2026, 1, 10), []);
    expect(month).toHaveLength(28);
    expect(month.slice(0, 6).map((b) => b.label)).toEqual(['1', '', '', '', '5', '']);
    expect(month[0].tip).toBe('Sun 1 Feb');
    expect(periodBuckets('year', at(2026, 1, 10), []).map((b) => b.label).join('')).toBe('JFMAMJJASOND');
  });
});

describe('classification and totals', () => {
  it('keys, kinds, short starts and layouts', () => {
    const outdoor = ['dir-1'];
    const dir = ride(0, 1, { uid: 'dir-1', on_this_machine: false });
    expect(rideKey(dir)).toBe('dir-1');
    expect(rideKey(ride(7, 1))).toBe('7');
    expect(rideKind(dir, outdoor)).toBe('outdoor');
    expect(rideKind({ ...dir, ftp_test_protocol: 'ramp' }, outdoor)).toBe('ramp');
    expect(rideKind(ride(2, 1, { workout_name: 'Sweet spot' }), outdoor)).toBe('workout');
    expect(rideKind(ride(3, 1), outdoor)).toBe('free');
    expect([20, 59, 60].map((s) => isShortStart(ride(1, 1, { finished: false, summary: summary(s) })))).toEqual([true, true, false]);
    expect(isShortStart(ride(1, 1, { finished: false, summary: null }))).toBe(true);
    expect(isShortStart(ride(1, 1, { finished: true, summary: null }))).toBe(false);
    expect([roomLayout(999, 800), roomLayout(1000, 600), roomLayout(1280, 599)]).toEqual(['sheet', 'halves', 'sheet']);
  });

  it('rideTotals counts a ride without a summary and adds 0 for it', () => {
    expect(rideTotals([ride(1, 1), ride(2, 1, { summary: null })])).toEqual({ count: 2, timeS: 1800, distanceM: 15000, elevationM: 100 });
  });

  it('short starts leave the totals even when shown', () => {
    const now = at(2026, 2, 18, 12);
    const rides = [20, 40, 70, null].map((s, i) => ride(10 + i, unix(2026, 2, 17, 8, i), { finished: false, summary: s === null ? null : summary(s) }));
    rides.push(ride(1, unix(2026, 2, 16, 8)));
    const hidden = roomLists({ rides, showShort: false, period: 'week', now });
    expect(hidden.shortCount).toBe(3);
    expect(hidden.inPeriod.map((r) => r.id)).toEqual([12, 1]);
    const shown = roomLists({ rides, showShort: true, period: 'week', now });
    expect(shown.inPeriod).toHaveLength(5);
    expect(shown.totals.count).toBe(2);
    expect(roomLists({ rides: rides.slice(0, 2), showShort: false, period: 'all', now }).inPeriod).toEqual([]);
  });

  it.each([
    ['count', { count: 3 }, { count: 5 }, '−2 vs last week so far', true],
    ['timeS', { timeS: 5400 }, { timeS: 1800 }, '+1h 00 vs last week so far', false],
    ['distanceM', { distanceM: 12000 }, { distanceM: 12000 }, '+0.0 km vs last week so far', false],
    ['elevationM', { elevationM: 1234.4 }, { elevationM: 0 }, '+1,234 m vs last week so far', false],
  ])('totalsDelta of %s', (field, now, before, text, down) => {
    expect(totalsDelta(field, now, { count: 1, ...before }, 'week')).toEqual({ text, down });
  });

  it('totalsDelta gives nothing without previous rides', () => {
    expect(totalsDelta('count', { count: 1 }, { count: 0 }, 'week')).toBeNull();
    expect(totalsDelta('count', { count: 1 }, null, 'all')).toBeNull();
  });
});

describe('figures', () => {
  it.each([
    [59 * 60, '59m'],
    [61 * 60, '1h 01'],
    [29, '0m'],
    [3599.6, '1h 00'],
  ])('formatRideTime(%s) is %s', (s, text) => expect(formatRideTime(s)).toBe(text));

  it.each([
    [9949, '9.9'],
    [9999, '10.0'],
    [10000, '10'],
    [42195, '42'],
  ])('formatKm(%s) is %s', (m, text) => expect(formatKm(m)).toBe(text));

  it('sparklinePoints', () => {
    expect(sparklinePoints([200])).toEqual([]);
    expect(sparklinePoints([100, 300])).toEqual([[0, 18.7], [150, 0]]);
    expect(sparklinePoints([0, 0, 0])).toEqual([[0, 28], [75, 28], [150, 28]]);
  });

  it.each([
    [{ ftp_test_invalid: 'stopped_early', ftp_test_ftp_w: 250 }, 'no result: stopped early'],
    [{ ftp_test_ftp_w: null }, 'no result'],
    [{ ftp_test_ftp_w: 251, ftp_offer: 'used' }, '251 W · used'],
    [{ ftp_test_ftp_w: 251, ftp_offer: 'kept', workout_ftp_w: 240 }, 'kept 240 W'],
  ])('rampTestLabel %#', (row, text) => expect(rampTestLabel(row)).toBe(text));

  it.each([
    [unix(2026, 2, 18, 7, 5), 'Today · Wednesday 18 March · 07:05'],
    [unix(2026, 2, 17, 23, 59), 'Yesterday · Tuesday 17 March · 23:59'],
    [unix(2026, 2, 16, 18, 0), 'Monday 16 March · 18:00'],
  ])('whenLabel %#', (start, text) => expect(whenLabel(start, at(2026, 2, 18, 0, 30))).toBe(text));

  it('the spring curve: 41 points of four decimals ending at exactly 1, or the fallback', () => {
    const points = springLinear().replace(/^linear\(|\)$/g, '').split(', ');
    expect(points).toHaveLength(41);
    expect(points.slice(0, 40).every((p) => /^-?\d\.\d{4}$/.test(p))).toBe(true);
    expect(points[0]).toBe('0.0000');
    expect(points[40]).toBe('1');
    expect(Math.max(...points.map(Number))).toBeGreaterThan(1);
    expect(springEasing(() => false)).toBe(SPRING_FALLBACK);
    expect(springEasing(() => true)).toBe(springLinear());
  });

  it.each([
    ['malformed_file', 'rides.import_malformed_file'],
    ['unreadable_answer', 'rides.import_failed'],
    ['toString', 'rides.import_failed'],
    ['', 'rides.import_failed'],
  ])('importErrorKey(%s)', (code, key) => expect(importErrorKey(code)).toBe(key));
});

describe('reports', () => {
  it('a directory ride, a ramp test and a ride without totals from the checked-in replies', () => {
    const replies = Object.fromEntries(['directory', 'ramp', 'no-totals', 'free'].map((name) => [name, fixture(`ride-report-${name}`)]));
    const directory = reportFromReply(replies.directory);
    expect([directory.rideId, directory.uid, directory.workout, directory.powerBests]).toEqual([null, 'dir-outdoor-1', null, []]);
    const ramp = reportFromReply(replies.ramp);
    expect(ramp.ftpTest).toEqual({ kind: 'valid', ftpW: 251, bestMinuteW: 330 });
    expect(ramp.workout).toEqual({ name: 'Ramp test', riderFtpW: 240, plan: replies.ramp.plan });
    expect(ramp.ftpOffer).toBe('used');
    const empty = reportFromReply(replies['no-totals']);
    expect([empty.summary, empty.rideId, empty.finished]).toEqual([null, 13, false]);
    const free = reportFromReply(replies.free);
    expect([free.rideId, free.samples.length, free.powerBests.length]).toEqual([14, 420, 6]);
    expect(reportFromReply({ row: replies.free.row, samples: [], blocks: [], plan: null }).powerBests).toBeNull();
  });

  it.each([
    [{ ftp_test_invalid: 'too_short', ftp_test_ftp_w: 200 }, { kind: 'invalid', reason: 'too_short' }],
    [{ ftp_test_ftp_w: 200, ftp_test_effort_w: null }, { kind: 'valid', ftpW: 200, bestMinuteW: 0 }],
    [{}, null],
  ])('ftpTestFromRow %#', (row, test) => expect(ftpTestFromRow(row)).toEqual(test));
});
