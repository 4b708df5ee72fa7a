import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { translate as t } from '../../../../src/core/locale.svelte.js';
import { routeProfile } from '../../../../src/core/ride.js';
import {
  EMPTY_NOTICES,
  NONE,
  buildViewModel,
  coachingLine,
  formatBlockDistance,
  formatClock,
  formatFixed,
  formatGap,
  formatRidden,
  formatSigned,
  formatWhole,
  nextViewModel,
  reduceNotices,
  riderWindow,
  roadAhead,
  workoutPanel,
} from '../../../../src/ride/hud/viewModel.js';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../../libs/client/tests/ride/fixtures');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name), 'utf8'));

const flat = (total_m, loops = false) =>
  routeProfile({ name: 'Flat', points: [{ distance_m: 0, elevation_m: 20 }, { distance_m: total_m, elevation_m: 20 }], loops });
const ctx = (extra = {}) => ({ route: flat(20000), roster: [], pacerId: null, settings: { riderMassKg: 75, roadAheadKm: 2 }, t, ...extra });
const rider = (id, distance_m, extra = {}) => ({ id, distance_m, speed_ms: 10, gradient: 0, power_w: 200, cadence_rpm: 90, offset: 0, ...extra });
const snap = (extra = {}) => ({ t: 10, tick: 1, self_id: 1, distance_ridden_m: 100, riders: [rider(1, 100)], names: {}, ...extra });

describe('number formats', () => {
  it.each([null, undefined, NaN, Infinity, -Infinity, '12'])('shows "–" for %s', (v) => {
    for (const format of [formatWhole, (x) => formatFixed(x, 1), formatSigned, formatClock, formatBlockDistance, formatGap, formatRidden]) {
      expect(format(v)).toBe(NONE);
    }
  });

  it.each([
    [formatWhole, 262.4, '262'],
    [(v) => formatFixed(v, 1), 3.456, '3.5'],
    [(v) => formatFixed(v, 2), 10.2505, '10.25'],
    [formatSigned, 3.25, '+3.3'],
    [formatSigned, -0.04, '+0.0'],
    [formatSigned, -4.5, '−4.5'],
    [formatClock, 754.9, '12:34'],
    [formatClock, 3725, '1:02:05'],
    [formatBlockDistance, 412.2, '413 m'],
    [formatBlockDistance, 1210, '1.3 km'],
    [formatGap, 7.6, '+0:08'],
    [formatGap, -65, '-1:05'],
    [formatGap, 0.4, '0:00'],
    [formatRidden, 12040, '12.0km'],
    [formatRidden, 104300, '104km'],
  ])('formats %#', (format, v, text) => {
    expect(format(v)).toBe(text);
  });
});

describe('view model', () => {
  it.each([
    [141, 1],
    [140, 0.998],
    [null, 0],
  ])('fills the draft bar for draft_cut %s', (draft_cut, fraction) => {
    expect(buildViewModel(snap({ draft_cut }), ctx()).draftFraction).toBeCloseTo(fraction, 3);
  });

  it('counts laps on a loop and none on an open road', () => {
    expect(buildViewModel(snap({ distance_ridden_m: 4100 }), ctx({ route: flat(2000, true) })).lap).toBe(3);
    expect(buildViewModel(snap({ distance_ridden_m: 4100 }), ctx()).lap).toBeNull();
  });

  it('builds the rows of the fixture', () => {
    const vm = buildViewModel(fixture('snapshot_workout_eight_riders.json'), ctx({
      roster: [{ id: 1000001, name: 'Pacer Paula', w_per_kg: 3.2 }],
      pacerId: 1000001,
    }));
    expect(vm.riders.map((r) => r.name)).toEqual(['Pacer Paula', 'Bram', 'Chiara', 'Anna', 'Dmitri', 'Emi', 'Farid', 'Rider 47']);
    const [pacer, bram] = vm.riders;
    expect(pacer).toMatchObject({ isPacer: true, canRideOn: false, w_per_kg: 3.2, distance_ridden_m: null, mark: 'pro' });
    expect(pacer.pacerAccent).toMatch(/^#/);
    expect(pacer.gap_s).toBeCloseTo(101.5 / 10.125);
    expect(bram).toMatchObject({ canRideOn: true, riderLevel: 21, flag: '/flags/nl.svg', flagName: 'Netherlands', mark: 'club' });
    expect(vm.riders.find((r) => r.isSelf)).toMatchObject({ gap_m: null, w_per_kg: null, distance_ridden_m: null, canRideOn: false });
    expect(vm.rideOnsReceived).toEqual([{ id: 42, name: 'Bram' }]);
    expect(vm.gears).toEqual({ gear: 9, erg: false, hint: true, atLimit: null });
  });

  it('names the own rider "You" without a name and measures gaps the short way on a loop', () => {
    const vm = buildViewModel(snap({ riders: [rider(1, 10), rider(2, 990)] }), ctx({ route: flat(1000, true) }));
    expect(vm.riders.map((r) => [r.name, r.gap_m])).toEqual([['You', null], ['Rider 2', -20]]);
  });

  it('shows no gap while the own rider is slower than 1 m/s', () => {
    const vm = buildViewModel(snap({ riders: [rider(1, 100, { speed_ms: 0.9 }), rider(2, 150)] }), ctx());
    expect(vm.riders.map((r) => formatGap(r.gap_s))).toEqual([NONE, NONE]);
  });

  it('keeps the previous view for a snapshot without the own rider', () => {
    expect(() => buildViewModel(snap({ self_id: 9 }), ctx())).toThrow('a hud needs the self rider present');
    const before = buildViewModel(snap(), ctx());
    expect(nextViewModel(before, snap({ self_id: 9 }), ctx())).toBe(before);
    expect(nextViewModel(before, null, ctx())).toBe(before);
  });
});

describe('riders window', () => {
  const rows = (n, self) => Array.from({ length: n }, (_, i) => ({ id: i, isSelf: i === self }));
  it.each([
    ['eight riders, own first, room for four', 8, 0, 4, false, [0, 1, 2], 0, 5],
    ['all fit', 5, 2, 6, false, [0, 1, 2, 3, 4], 0, 0],
    ['own in the middle', 9, 4, 5, false, [3, 4, 5], 3, 3],
    ['own last', 6, 5, 4, false, [3, 4, 5], 3, 0],
    ['upright keeps at most seven', 12, 6, 40, true, [3, 4, 5, 6, 7, 8, 9], 3, 2],
    ['room for one', 4, 2, 1, false, [2], 2, 1],
  ])('%s', (_name, n, self, capacity, upright, ids, above, below) => {
    const shown = riderWindow(rows(n, self), capacity, upright);
    expect(shown.rows.map((r) => r.id)).toEqual(ids);
    expect([shown.hiddenAbove, shown.hiddenBelow]).toEqual([above, below]);
  });
});

describe('road ahead', () => {
  it('draws 2 km of a flat road over 30 m with ticks every 500 m', () => {
    const ahead = roadAhead(flat(20000), 1000, 2);
    expect(ahead.range).toBe(30);
    expect(ahead.ticks.map((tick) => [tick.offset_m, tick.label])).toEqual([[500, '0.5 km'], [1000, '1 km'], [1500, '1.5 km']]);
    expect(ahead.samples).toHaveLength(81);
    expect(ahead.samples.every((s) => s.y === 0.88)).toBe(true);
    expect(new Set(ahead.bands.map((b) => b.colour))).toEqual(new Set(['#3a9d5c']));
  });

  it('stops at the end of an open road and raises later laps of a loop', () => {
    const open = roadAhead(flat(1500), 1000, 1);
    expect(open.samples.at(-1).offset_m).toBe(500);
    expect(open.ticks.map((tick) => tick.label)).toEqual(['0.25 km', '0.5 km']);
    const climb = routeProfile({ name: 'Up', points: [{ distance_m: 0, elevation_m: 0 }, { distance_m: 1000, elevation_m: 50 }], loops: true });
    const loop = roadAhead(climb, 900, 1);
    const boundary = loop.samples.find((s) => s.offset_m === 100);
    expect(boundary.elevation_m).toBeCloseTo(50);
    expect(loop.samples.at(-1).elevation_m).toBeCloseTo(95);
    expect(loop.bands[0].colour).toBe('#d9a92b');
  });
});

describe('notices', () => {
  const pacerAt = (gap_m, extra = {}) =>
    buildViewModel(snap({ riders: [rider(1, 1000), rider(9, 1000 + gap_m)], ...extra }), ctx({ roster: [{ id: 9, name: 'P', w_per_kg: 3 }], pacerId: 9 }));

  it('shows the pacer gap from 8 s and keeps it down to 7 s', () => {
    let notices = EMPTY_NOTICES;
    const seen = [];
    for (const gap_m of [75, 90, 75, 65, -100]) {
      notices = reduceNotices(notices, pacerAt(gap_m), t);
      seen.push(notices.gap?.head ?? null);
    }
    expect(seen).toEqual([null, '9 s behind your pacer', '8 s behind your pacer', null, '10 s ahead of your pacer']);
    expect(notices.gap.tail).toBe('ease off to ride with them');
  });

  it('hides the gap while towing and words the tow by its seconds', () => {
    const tow = (s) => reduceNotices({ ...EMPTY_NOTICES, gapShown: true }, pacerAt(150, { ride_progress: { tow_remaining_s: s } }), t);
    expect(tow(5)).toMatchObject({ gap: null, tow: 'Auto-follow ends in 5' });
    expect(tow(6)).toMatchObject({ gap: null, tow: 'Following your pacer · start pedalling to ride' });
    expect(tow(0).tow).toBeNull();
  });

  it.each([
    [{ ride_xp: 0, ride_cols: 0, boost_percent: 0 }, null],
    [{ ride_xp: 340, ride_cols: 85, boost_percent: 50, boost_remaining_s: 125 }, { xp: 340, cols: 85, boost: '+50% · 2:05', paused: null, capped: null }],
    [{ earning_paused: true, earning_capped: true }, { paused: 'Earning paused: power outside human range', capped: null }],
    [{ earning_capped: true }, { capped: 'Daily earning limit reached' }],
  ])('earning lines %#', (ride_progress, expected) => {
    const { earning } = reduceNotices(EMPTY_NOTICES, buildViewModel(snap({ ride_progress }), ctx()), t);
    if (expected === null) expect(earning).toBeNull();
    else expect(earning).toMatchObject(expected);
  });
});

describe('workout panel', () => {
  const blocks = [
    { kind: 'power', duration_s: 600, from_permille: 500, to_permille: 750, zone: 'endurance' },
    { kind: 'power', duration_s: 300, from_permille: 1050, to_permille: 1050, zone: 'threshold', set_position: { repeat: 1, of: 2, part: 'on' } },
    { kind: 'free', duration_s: 300 },
    { kind: 'max_effort', duration_s: 30 },
  ];
  const state = (extra = {}) => ({
    clock_ticks: 12000, total_ticks: null, block_index: 1, block_time_left_ticks: 1300, block_distance_left_m: null, target_w: 262,
    zone: 'threshold', set_position: { repeat: 1, of: 2, part: 'off' }, cadence_cue: { low_rpm: 90, high_rpm: 90 }, next_target_w: null,
    next_duration_ticks: 6000, next_distance_m: null, time_in_target_permille: null, complete: false, ftp_test: null, ...extra,
  });

  it('shows the clock against an unknown total, the step and the next block', () => {
    const panel = workoutPanel(state(), { name: 'Over-unders', blocks }, { t });
    expect(panel.clock).toBe('10:00 / –');
    expect([panel.left, panel.target, panel.zoneLine, panel.nextLine, panel.inTargetText]).toEqual([
      '1:05', '262 W · 90 rpm', 'Threshold · interval 1 of 2 (recover)', 'Free ride · 5:00', NONE,
    ]);
    expect(panel.bars.map((b) => [b.done, b.now])).toEqual([[true, false], [false, true], [false, false], [false, false]]);
    expect(panel.bars.map((b) => b.height)).toEqual([0.75 / 1.6, 1.05 / 1.6, 0.5 / 1.6, 1.5 / 1.6]);
  });

  it.each([
    [1, { ramp_block: 4, ended: null, shown_ramp_blocks: 1 }, 'Block 4'],
    [3, { ramp_block: null, ended: 'done', shown_ramp_blocks: 1 }, 'Cooldown'],
    [0, { ramp_block: null, ended: null, shown_ramp_blocks: 1 }, 'Warmup'],
  ])('names the FTP-test phase %#', (block_index, ftp_test, phase) => {
    const panel = workoutPanel(state({ block_index, ftp_test, block_distance_left_m: 412 }), { name: 'Ramp', blocks }, { t });
    expect([panel.phase, panel.clock, panel.left, panel.bars.length]).toEqual([phase, null, '412 m to go', 3]);
  });

  it('says Complete, and Last block at the end', () => {
    const panel = workoutPanel(state({ block_index: 3, complete: true, next_duration_ticks: null, time_in_target_permille: 912 }), { name: 'W', blocks }, { t });
    expect([panel.target, panel.nextLine, panel.inTargetText]).toEqual(['Complete', 'Last block', '91%']);
  });
});

describe('coaching', () => {
  it.each([
    [{ kind: 'spiral_release_easing', eased_w: 180, recovery_rpm: 70 }, "Spin up — target eased to 180 W until you're over 70 rpm"],
    [{ kind: 'spiral_release_ramping_back' }, 'Back to target…'],
    [{ kind: 'near_release', trigger_rpm: 60, cadence_rpm: 64 }, "Cadence up — ERG gets heavier below 60 rpm, you're at 64"],
    [{ kind: 'under_target_erg_off', target_w: 250 }, 'Under target — 250 W'],
    [{ kind: 'countdown', seconds_left: 5, next_watts: 300 }, 'Next block in 5s — 300 W'],
    [{ kind: 'cadence_cue_missed', low_rpm: 90, high_rpm: 90, cadence_rpm: 80 }, "Cadence 90 rpm — you're at 80"],
    [{ kind: 'cadence_cue_missed', low_rpm: 85, high_rpm: 95, cadence_rpm: 79 }, "Cadence 85–95 rpm — you're at 79"],
    [{ kind: 'ramp_starts_in', seconds: 30, first_w: 120 }, 'Ramp starts in 30s — 120 W'],
    [{ kind: 'ramp_ended', end: 'done' }, 'Ramp ended — cool down, or end the ride to see your result'],
    [{ kind: 'block_cue', message: 'Stay seated <b>' }, 'Stay seated <b>'],
    [{ kind: 'max_effort' }, 'All out!'],
    [{ kind: 'free_ride' }, 'Free ride — the road sets the resistance'],
    [{ kind: 'complete' }, 'Workout complete — keep riding, or end the ride'],
    [{ kind: 'none' }, null],
  ])('%o', (cue, line) => {
    expect(coachingLine(cue, { t })).toBe(line);
  });

  it('wraps the near-release line during an FTP test', () => {
    expect(coachingLine({ kind: 'near_release', trigger_rpm: 60, cadence_rpm: 64 }, { ftpTest: true, t })).toBe(
      "Cadence up — ERG gets heavier below 60 rpm, you're at 64 — press D when you're done",
    );
  });
});

describe('the ramp test in the workout panel', () => {
  const library = JSON.parse(fs.readFileSync(new URL('../../../fixtures/workouts/list-workouts.json', import.meta.url), 'utf8'));
  const plan = library.find((w) => w.ftp_test === 'ramp');
  const last = plan.blocks.length - 1;
  // A scripted RampTestView snapshot's workout state: block, step shown, ticks shown, ended.
  const ramp = (block_index, ramp_block, shown_ramp_blocks, extra = {}) => ({
    clock_ticks: 20 * (300 + 60 * Math.max(0, block_index - 1)), total_ticks: null, block_index, block_time_left_ticks: 600,
    block_distance_left_m: null, target_w: 200, zone: 'endurance', set_position: null, cadence_cue: null, next_target_w: 212,
    next_duration_ticks: 1200, next_distance_m: null, time_in_target_permille: 900, complete: false,
    ftp_test: { ramp_block, shown_ramp_blocks, shown_ticks: 20 * (600 + 60 * shown_ramp_blocks), can_skip: false, can_end: true, ended: null, ...extra },
  });

  it.each([
    ['the warm-up', ramp(0, null, 2), 'Warmup'],
    ['the 7th step', ramp(7, 7, 9), 'Block 7'],
    ['the cool-down after a valid end', ramp(last, null, 14, { ended: 'done' }), 'Cooldown'],
    ['the cool-down after the ERG was lost', ramp(last, null, 14, { ended: null }), 'Cooldown'],
  ])('reads %s as %s in place of the clock', (_, state, phase) => {
    const panel = workoutPanel(state, plan, { t });
    expect([panel.phase, panel.clock]).toEqual([phase, null]);
  });

  it('shows the warm-up, the first shown steps and the cool-down, the current bar by position', () => {
    for (const [step, shownSteps] of [[11, 14], [12, 15]]) {
      const panel = workoutPanel(ramp(step, step, shownSteps), plan, { t });
      expect(panel.bars).toHaveLength(shownSteps + 2);
      expect(panel.bars.findIndex((b) => b.now)).toBe(step);
      expect(panel.bars.filter((b) => b.done)).toHaveLength(step);
    }
    const cooling = workoutPanel(ramp(last, null, 14), plan, { t });
    expect(cooling.bars.findIndex((b) => b.now)).toBe(15);
    expect(cooling.bars.filter((b) => b.done)).toHaveLength(15);
  });

  it('is as long as the shown ticks, with the marker at the clock over that length', () => {
    const state = ramp(7, 7, 9);
    const panel = workoutPanel(state, plan, { t });
    expect(panel.length_s).toBe(state.ftp_test.shown_ticks / 20);
    expect(panel.cursor).toBeCloseTo(state.clock_ticks / state.ftp_test.shown_ticks, 9);
    expect(workoutPanel(ramp(0, null, 2, { shown_ticks: 0 }), plan, { t }).cursor).toBe(0);
  });
});
