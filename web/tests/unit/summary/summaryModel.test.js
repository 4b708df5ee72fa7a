import { describe, expect, it, vi } from 'vitest';
import fs from 'node:fs';
import { createSettingsStore } from '../../../src/core/settings.svelte.js';
import { createFtpDecision } from '../../../src/summary/ftpDecision.js';
import {
  MINUS,
  bestNotes,
  bestsToShow,
  bestsTitle,
  ftpCard,
  headlineNumbers,
  highlights,
  landmarkLine,
  layoutOf,
  longestPeriod,
  rampFigures,
  segmentTime,
  storyPins,
  storyPoints,
  timeInZones,
  titleOf,
  whenKey,
  workKj,
  zoneBoundsW,
} from '../../../src/summary/summaryModel.js';

const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`../../fixtures/summary/${name}.json`, import.meta.url), 'utf8'));

// A Wednesday noon, local time; rides of the same week and month fall before it.
const NOW = Math.floor(new Date(2026, 5, 17, 12, 0, 0).getTime() / 1000);
const HOUR = 3600;

function report(patch = {}) {
  return {
    rideId: 9,
    uid: 'u-9',
    name: 'Paris',
    startedAtUnixS: NOW - HOUR,
    finished: true,
    summary: { distance_m: 20_000, duration_s: 3000, elevation_gain_m: 120, average_power_w: 200, normalised_power_w: 210, max_power_w: 400, average_cadence_rpm: 88 },
    samples: [],
    blocks: [],
    workout: null,
    ftpTest: null,
    ftpOffer: null,
    powerBests: null,
    ...patch,
  };
}

const row = (id, startedAtUnixS, summary) => ({ id, uid: `u-${id}`, started_at_unix_s: startedAtUnixS, summary });
const steady = (n, power, elevation = () => 0) => Array.from({ length: n }, (_, t) => ({ t_s: t, power_w: power(t), elevation_m: elevation(t) }));

describe('titles and numbers', () => {
  it('names the ride by its kind and the start by its hour', () => {
    expect(titleOf(report({ workout: { name: 'Sweet spot' } }), 'history')).toEqual({ key: 'summary.workout_name', values: { name: 'Sweet spot' } });
    expect(titleOf(report({ finished: false }), 'history').key).toBe('summary.unfinished_ride');
    expect(titleOf(report({ finished: false }), 'just-finished').key).toBe('summary.free_ride');
    // A group ride just finished is named by its pacer; a workout stays a workout.
    expect(titleOf(report(), 'just-finished', 'Tremlo')).toEqual({ key: 'summary.group_ride_with', values: { name: 'Tremlo' } });
    expect(titleOf(report(), 'just-finished', '').key).toBe('summary.free_ride');
    expect(titleOf(report({ workout: { name: 'W' } }), 'just-finished', 'Tremlo').key).toBe('summary.workout_name');
    expect([4, 5, 11, 12, 16, 17, 20, 21].map((h) => whenKey(h).split('.').pop())).toEqual([
      'tonight', 'morning', 'morning', 'this_afternoon', 'this_afternoon', 'this_evening', 'this_evening', 'tonight',
    ]);
  });

  it('orders the workout figures and marks in target from 80 %', () => {
    const blocks = [{ pedalled_s: 100, in_target_s: 80 }, { pedalled_s: 100, in_target_s: 79 }];
    const figures = headlineNumbers(report({ workout: { name: 'W' }, blocks }));
    expect(figures.map((f) => f.id)).toEqual(['time', 'power', 'target', 'distance']);
    expect(figures[2]).toMatchObject({ value: 80, onTarget: true });
    expect(headlineNumbers(report({ workout: { name: 'W' }, blocks: [{ pedalled_s: 0, in_target_s: 0 }] }))[2].value).toBe(null);
    expect(headlineNumbers(report()).map((f) => f.id)).toEqual(['distance', 'time', 'climbed', 'power']);
  });
});

describe('the climb against landmarks', () => {
  it.each([
    [6, 'paris-seine', null],
    [7, 'paris-seine', { key: 'shell.summaryStory.storeys', values: { value: 2 } }],
    [330, 'paris-seine', { key: null, labelKey: 'shell.summaryStory.the_eiffel_tower' }],
    [500, 'paris-seine', { key: 'shell.summaryStory.times', labelKey: 'shell.summaryStory.the_eiffel_tower', values: { times: '1.5' } }],
    [13, 'berlin-landmarks', { key: 'shell.summaryStory.half_of', labelKey: 'shell.summaryStory.the_brandenburg_gate' }],
    [90, 'elsewhere', { key: 'shell.summaryStory.quarter_of', labelKey: 'shell.summaryStory.the_eiffel_tower' }],
    [45, 'london-landmarks', { key: 'shell.summaryStory.half_of', labelKey: 'shell.summaryStory.st_paul_s_cathedral' }],
    [70, 'munich-landmarks', { key: 'shell.summaryStory.three_quarters_of', labelKey: 'shell.summaryStory.the_frauenkirche' }],
  ])('%s m on %s', (climb, road, line) => {
    expect(landmarkLine(climb, road)).toEqual(line);
  });
});

describe('longest periods and highlights', () => {
  it('finds no longest line for the first ride ever, and the first period that holds', () => {
    expect(longestPeriod(report(), [row(9, NOW - HOUR, report().summary)], 'distance_m', NOW)).toBe(null);
    expect(highlights(report(), [], NOW).map((h) => h.id)).toEqual(['work']);
    const longer = row(1, NOW - 400 * 86_400, { distance_m: 50_000 });
    const shorter = row(2, NOW - 2 * HOUR, { distance_m: 5_000, duration_s: 1800, elevation_gain_m: 10 });
    expect(longestPeriod(report(), [longer, shorter], 'distance_m', NOW)).toBe('month');
    // A ride without a summary in the period means this one is not known to be longest.
    expect(longestPeriod(report(), [row(3, NOW - 2 * HOUR, null)], 'distance_m', NOW)).toBe(null);
    const lines = highlights(report(), [longer, shorter], NOW);
    expect(lines.map((h) => [h.id, h.line.key ?? h.line.inner?.key])).toEqual([
      ['longest', 'shell.rideHistory.this_month'],
      ['climbing', 'shell.rideHistory.this_month'],
      ['week', 'shell.rideHighlights.in_the_saddle'],
      ['work', 'shell.rideHighlights.croissants'],
    ]);
    expect(lines[2]).toMatchObject({ figure: '2', line: { inner: { text: '1 h 20' } } });
  });

  it('counts work from the samples, or from average power × duration without them', () => {
    expect(workKj(report())).toBe(600);
    expect(highlights(report(), [], NOW)[0]).toMatchObject({ figure: '600', line: { values: { croissants: 2 } } });
    expect(workKj(report({ samples: steady(10, (t) => (t === 0 ? -50 : 100)) }))).toBeCloseTo(0.9);
    // A ride that recorded nothing has no work and no average, not zero of them.
    const empty = fixture('no-samples');
    const nothing = report({ summary: empty.summary, samples: [], powerBests: empty.power_bests });
    expect(workKj(nothing)).toBe(null);
    expect(highlights(nothing, [], NOW)).toEqual([]);
    expect(headlineNumbers(nothing).find((f) => f.id === 'power').value).toBe(null);
    expect(bestsToShow(nothing.powerBests)).toEqual([]);
    expect(bestsToShow([{ duration_s: 3600, power_w: null, record_before_w: 250 }])).toHaveLength(1);
  });
});

describe('power bests', () => {
  it('titles the card by its records and mode, and tags each best', () => {
    const record = { duration_s: 5, power_w: 600, record_before_w: 550, outcome: 'new_record' };
    const first = { duration_s: 60, power_w: 400, record_before_w: null, outcome: 'first_record' };
    const under = { duration_s: 300, power_w: 280, record_before_w: 300, outcome: 'under_record' };
    const longer = { duration_s: 3600, power_w: null, record_before_w: null, outcome: 'no_best' };
    expect(bestsTitle([record, { ...record, duration_s: 30 }], 'history')).toEqual({ key: 'shell.powerBests.set_records', values: { records: 2 } });
    expect(bestsTitle([record], 'history').key).toBe('shell.powerBests.set_a_record');
    expect(bestsTitle([record], 'just-finished').key).toBe('shell.powerBests.a_new_record');
    expect(bestsTitle([first, under], 'just-finished').key).toBe('shell.powerBests.your_first_records');
    expect(bestsTitle([under], 'history').key).toBe('shell.powerBests.this_ride_s_bests');
    expect(bestNotes(record).map((n) => n.key)).toEqual(['shell.powerBests.record', 'shell.powerBests.was_w']);
    expect(bestNotes(first).map((n) => n.key)).toEqual(['shell.powerBests.first']);
    expect(bestNotes(under)).toEqual([{ key: 'shell.powerBests.record_w', values: { record: 300 } }]);
    expect(bestNotes(longer)[0].key).toBe('shell.powerBests.longer_than_this_ride');
    expect(bestNotes({ ...longer, record_before_w: 250 })[0].key).toBe('shell.powerBests.record_w');
  });
});

describe('time in zone', () => {
  it('puts the boundaries at the smallest watts that round up to each bound', () => {
    const bounds = zoneBoundsW(250);
    expect(bounds).toEqual([0, 140, 190, 228, 265, 303]);
    for (const [i, w] of bounds.entries()) {
      if (i === 0) continue;
      const seconds = timeInZones(steady(60, () => w), 250).seconds;
      expect(seconds[i]).toBe(60);
      expect(timeInZones(steady(60, () => w - 1), 250).seconds[i - 1]).toBe(60);
    }
  });

  it('shows no card under a minute of samples, and counts negative power as recovery', () => {
    expect(timeInZones(steady(59, () => 200), 250)).toBe(null);
    expect(timeInZones(steady(90, () => -20), 250)).toMatchObject({ total: 90, minutes: [2, 0, 0, 0, 0, 0] });
  });
});

describe('the ride story', () => {
  it('draws 220 points inside the lower 82 % of the height, coloured by the power around each', () => {
    const samples = steady(1000, (t) => (t < 500 ? 100 : 320), (t) => t / 10);
    const points = storyPoints(samples, 250);
    expect(points).toHaveLength(220);
    expect(points[0]).toMatchObject({ index: 0, zone: 0 });
    expect(points[219]).toMatchObject({ index: 999, zone: 5 });
    expect(Math.min(...points.map((p) => p.y))).toBeGreaterThanOrEqual(0.12 - 1e-9);
    expect(Math.max(...points.map((p) => p.y))).toBeLessThanOrEqual(0.94 + 1e-9);
    expect(storyPoints(samples, 0).every((p) => p.zone === 0)).toBe(true);
    expect(storyPoints([], 250)).toEqual([]);
  });

  it('drops the best 5 min pin under 300 samples and the maximum pin under 500 px, and lifts crowded pins', () => {
    const climb = (t) => (t < 200 ? t / 10 : 20);
    expect(storyPins(steady(299, (t) => 100 + t, climb), null, 800).map((p) => p.id)).toEqual(['climb', 'max']);
    const ride = steady(1000, (t) => (t === 900 ? 700 : t >= 400 && t < 700 ? 300 : 150), climb);
    const wide = storyPins(ride, null, 1000);
    expect(wide.map((p) => [p.id, p.label, Math.round(p.x), p.lifted])).toEqual([
      ['climb', '+20 m', 200, false],
      ['best5', '300 W', 551, false],
      ['max', '700 W', 901, false],
    ]);
    const narrow = storyPins(ride, null, 499);
    expect(narrow.map((p) => p.id)).toEqual(['climb', 'best5']);
    // At 499 px the climb (99 px) and best 5 min (275 px) are 176 px apart; at 300 px, 105 px.
    expect(storyPins(ride, null, 300).map((p) => p.lifted)).toEqual([false, true]);
    // A known five-minute best places the pin from its start.
    expect(storyPins(ride, [{ duration_s: 300, start_t_s: 100 }], 1000).find((p) => p.id === 'best5').index).toBe(250);
  });

  it('gives the ramp figures and segment times', () => {
    const ramp = fixture('ramp-valid');
    const live = { meanW: 365, rampBlocks: 9, end: 'cadence_collapse' };
    const view = report({ blocks: ramp.blocks, workout: { name: 'Ramp', plan: new Array(13).fill({}) }, ftpTest: ramp.ftp_test });
    expect(rampFigures(view, live)).toEqual({ rampBlocks: 9, lastFullW: 350, bestMinuteW: 365 });
    expect(rampFigures({ ...view, ftpTest: { kind: 'invalid', reason: 'erg_lost' } }, null)).toMatchObject({ rampBlocks: 10, bestMinuteW: null });
    expect(segmentTime(93_500)).toBe('1:33.5');
    expect(segmentTime(48_349)).toBe('0:48.3');
  });
});

describe('the FTP card', () => {
  const valid = (ftpW) => ({ kind: 'valid', ftp_w: ftpW, effort: { mean_w: 320, over_s: 60 }, detail: { kind: 'ramp', ramp_blocks: 9, highest_target_w: 300, end: 'done' } });
  const offer = (ftpW, settings = { ftpW: 200, ftpSetByRider: true }) => ftpCard({ report: report({ ftpTest: valid(ftpW) }), mode: 'just-finished', decision: null, settings, live: null });

  it.each([
    [240, '+40 W · +20%', 'summary.a_first_test_on_a'],
    [228, '+28 W · +14%', null],
    [230, '+30 W · +15%', 'summary.a_first_test_on_a'],
    [170, `${MINUS}30 W · ${MINUS}15%`, 'summary.a_first_test_on_a'],
  ])('found %s W against a ridden 200 W', (found, line, caution) => {
    const card = offer(found);
    expect(card.form).toBe('offer');
    expect(card.change.text).toBe(line);
    expect(card.caution?.key ?? null).toBe(caution);
  });

  it('names the default when the rider never set it, and gives no caution at a ridden 0 W', () => {
    expect(offer(210, { ftpW: 150, ftpSetByRider: false }).caution).toEqual({ key: 'summary.your_ftp_was_the_w', values: { DEFAULT_FTP_W: 150 } });
    expect(offer(200, { ftpW: 180, ftpSetByRider: true }).change.text).toBe('+20 W · +11%');
    const zero = ftpCard({ report: report({ workout: { name: 'Ramp', riderFtpW: 0 }, ftpTest: valid(200) }), mode: 'history', decision: null, settings: { ftpW: 200 } });
    expect(zero).toEqual({ form: 'settled', lit: false, line: { key: 'summary.no_decision_was_made_your', values: { riddenFtpW: 0 } } });
  });

  it('shows an invalid test, a settled one and a decided one', () => {
    const settings = { ftpW: 200, ftpSetByRider: true };
    expect(ftpCard({ report: report({ ftpTest: { kind: 'invalid', reason: 'erg_lost' } }), mode: 'just-finished', settings })).toEqual({
      form: 'invalid', reasonKey: 'shell.ftpTest.the_trainer_lost_its_grip', stays: { key: 'summary.ftp_stays', values: { watts: 200 } },
    });
    expect(ftpCard({ report: report({ ftpTest: { kind: 'valid', ftpW: 250, bestMinuteW: 330 }, ftpOffer: 'used' }), mode: 'history', settings }).line).toEqual({ key: 'summary.you_used', values: { used: 250, riding: 200 } });
    expect(ftpCard({ report: report({ ftpTest: valid(250) }), mode: 'just-finished', decision: 'kept', settings }).line).toEqual({ key: 'summary.you_kept', values: { watts: 200 } });
    expect(ftpCard({ report: report({ summary: null, ftpTest: valid(250) }), mode: 'history', settings })).toBe(null);
    expect(ftpCard({ report: report(), mode: 'history', settings })).toBe(null);
  });
});

function memoryStorage() {
  const items = new Map();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, String(value)) };
}

describe('the FTP decision', () => {
  const settingsOf = (store) => ({ ftpW: store.settings.ftpW, ftpFrom: store.settings.ftpFrom, ftpSetByRider: store.settings.ftpSetByRider });

  function decide(valid = true) {
    const store = createSettingsStore({ storage: memoryStorage(), uuid: () => 'u-1', clock: () => 1_700_000_000_000 });
    store.setFtpW(200, 'rider');
    store.setFtpFrom({ rideId: 3, protocol: 'ramp', startedAtUnixS: 1_600_000_000 });
    const send = vi.fn(async () => null);
    const decision = createFtpDecision({ store, send, rideId: 12, startedAtUnixS: 1_700_000_000, ftpW: 240, valid });
    return { store, send, decision };
  }

  it('Use then Undo puts the three settings back and records used then kept', async () => {
    const { store, send, decision } = decide();
    const before = settingsOf(store);
    await decision.use();
    expect(settingsOf(store)).toEqual({ ftpW: 240, ftpFrom: { rideId: 12, protocol: 'ramp', startedAtUnixS: 1_700_000_000 }, ftpSetByRider: true });
    await decision.undo();
    expect(settingsOf(store)).toEqual(before);
    expect(decision.decision).toBe('kept');
    expect(send.mock.calls).toEqual([
      ['record_ftp_offer', { ride_id: 12, offer: 'used' }],
      ['record_ftp_offer', { ride_id: 12, offer: 'kept' }],
    ]);
    // Leaving after a decision sends nothing more.
    decision.leave();
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it('leaving undecided records kept; an invalid test records nothing', async () => {
    const undecided = decide();
    undecided.decision.leave();
    await vi.waitFor(() => expect(undecided.send.mock.calls).toEqual([['record_ftp_offer', { ride_id: 12, offer: 'kept' }]]));
    const invalid = decide(false);
    invalid.decision.leave();
    await Promise.resolve();
    expect(invalid.send).not.toHaveBeenCalled();
  });

  it('Undo after using a test on the never-set default puts the default back without telling it as the rider\'s', async () => {
    const told = vi.fn();
    const store = createSettingsStore({ storage: memoryStorage(), uuid: () => 'u-1', clock: () => 1_700_000_000_000, numbersSink: told });
    const before = settingsOf(store);
    expect(before).toEqual({ ftpW: 150, ftpFrom: null, ftpSetByRider: false });
    const send = vi.fn(async () => null);
    const decision = createFtpDecision({ store, send, rideId: 12, startedAtUnixS: null, ftpW: 210, valid: true, now: () => 1_700_000_500 });
    await decision.use();
    expect(settingsOf(store)).toEqual({ ftpW: 210, ftpFrom: { rideId: 12, protocol: 'ramp', startedAtUnixS: 1_700_000_500 }, ftpSetByRider: true });
    await decision.undo();
    expect(settingsOf(store)).toEqual(before);
    expect(told.mock.calls.map(([numbers]) => numbers.source)).toEqual(['test']);
    // Undo of a kept decision uses the test again.
    await decision.undo();
    expect(decision.decision).toBe('used');
    expect(store.settings.ftpW).toBe(210);
    expect(send.mock.calls.map(([, args]) => args.offer)).toEqual(['used', 'kept', 'used']);
  });

  it.each([1200, 49, 240.5])('Use of a found %s W, which the settings refuse, leaves all three as they were', async (found) => {
    const { store } = decide();
    const before = settingsOf(store);
    const decision = createFtpDecision({ store, send: vi.fn(async () => null), rideId: 12, startedAtUnixS: 1_700_000_000, ftpW: found, valid: true });
    await decision.use();
    expect(settingsOf(store)).toEqual(before);
  });

  it('keeps a failure of the command to show in the card', async () => {
    const { store, decision } = decide();
    const failing = createFtpDecision({ store, send: async () => Promise.reject('The ride store is busy.'), rideId: 12, ftpW: 240, valid: true });
    await failing.keep();
    expect(failing.failure).toBe('The ride store is busy.');
    expect(decision.failure).toBe(null);
  });
});

describe('the layout', () => {
  it.each([
    [1280, 800, 'board'],
    [900, 600, 'board'],
    [899, 800, 'scrolled'],
    [800, 1000, 'scrolled'],
    [900, 450, 'swiped'],
    [1600, 499, 'swiped'],
  ])('%s × %s is %s', (w, h, layout) => expect(layoutOf(w, h)).toBe(layout));
});
