import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { translate as t } from '../../../src/core/locale.svelte.js';
import {
  blockRows,
  cardMeta,
  emptyLine,
  everRanRampTest,
  figures,
  gridWorkouts,
  railCounts,
  roadWorkoutMeta,
  roomRoads,
  shapeBars,
  shownWorkout,
  startRefusal,
  wattsOf,
  workoutRoad,
} from '../../../src/workouts/workoutList.js';

const LIBRARY = JSON.parse(fs.readFileSync(new URL('../../fixtures/workouts/list-workouts.json', import.meta.url), 'utf8'));
const byName = (name) => LIBRARY.find((w) => w.name === name);
const names = (list) => list.map((w) => w.name);
const grid = (filters, list = LIBRARY) => gridWorkouts(list, { kind: 'any', source: 'all', query: '', sort: 'suggested', ...filters }, { t, locale: 'en' });
const power = (duration_s, from_permille, to_permille = from_permille, extra = {}) => ({
  kind: 'power', duration_s, distance_m: null, from_permille, to_permille, zone: 'endurance', set_position: null, cadence_cue: null, ...extra,
});

describe('the workout list over the built-in library', () => {
  it('counts 40, shows the first featured workout and begins the suggested order with the featured ones', () => {
    expect(LIBRARY).toHaveLength(40);
    expect(shownWorkout(LIBRARY, null).name).toBe('Endurance Foundation');
    expect(shownWorkout(LIBRARY, 'no-such-id').name).toBe('Endurance Foundation');
    expect(shownWorkout(LIBRARY, 'builtin:ftp-ramp-test').name).toBe('Ramp test');
    expect(shownWorkout([], null)).toBeNull();
    expect(names(grid({})).slice(0, 5)).toEqual(['Endurance Foundation', 'Sweet Spot Intervals', 'VO2max 30/30', 'Sprint Openers', 'Easy Spin']);
  });

  it.each([
    [{ query: ' SWEET' }, 5, (w) => w.category === 'sweet_spot'],
    [{ query: 'vo2 MAX' }, 5, (w) => w.category === 'vo2_max'],
    [{ kind: 'tempo' }, 5, (w) => w.category === 'tempo'],
    [{ kind: 'tempo', query: 'taster' }, 1, (w) => w.name === 'Tempo Taster'],
    [{ source: 'yours' }, 0, () => false],
  ])('filters %o to %i workouts', (filters, count, every) => {
    const shown = grid(filters);
    expect(shown).toHaveLength(count);
    expect(shown.every(every)).toBe(true);
  });

  it('gives the no-match line with the query as typed, and "Nothing here." for a blank one', () => {
    expect(grid({ query: 'zz' })).toEqual([]);
    expect(emptyLine(LIBRARY, [], 'zz')).toEqual(['shell.hub.nothing_matches', { query: 'zz' }]);
    expect(t(...emptyLine(LIBRARY, [], 'zz'))).toBe('Nothing matches "zz".');
    expect(grid({ source: 'yours', query: '  ' })).toEqual([]);
    expect(t(...emptyLine(LIBRARY, [], '  '))).toBe('Nothing here.');
    // No line over an empty list, nor over a grid that shows something.
    expect(emptyLine([], [], 'zz')).toBeNull();
    expect(emptyLine(LIBRARY, LIBRARY, 'zz')).toBeNull();
  });

  it('sorts stably: duration puts the short recovery spin first, tss keeps featured first among equals, name ignores case and accents', () => {
    expect(grid({ sort: 'duration' })[0].name).toBe('Recovery Spin (Short)');
    const tss = grid({ sort: 'tss' });
    expect(tss.map((w) => w.training_stress)).toEqual([...tss.map((w) => w.training_stress)].sort((a, b) => a - b));
    // Sweet Spot Intervals (featured) and Threshold 2x15 share 61 TSS.
    expect(names(tss).indexOf('Sweet Spot Intervals')).toBeLessThan(names(tss).indexOf('Threshold 2x15'));
    const odd = [{ id: 'a', name: 'émile' }, { id: 'b', name: 'Zed' }, { id: 'c', name: 'eve' }, { id: 'd', name: 'Adam' }];
    expect(names(grid({ sort: 'name' }, odd))).toEqual(['Adam', 'émile', 'eve', 'Zed']);
  });

  it('counts the rail: all, each listed category in the fixed order, and the imported ones', () => {
    const imported = { id: 'imported:abc', name: 'Mine', category: null, featured: false };
    const { kinds, sources } = railCounts([...LIBRARY, imported]);
    expect(kinds.map((k) => [k.id, k.count])).toEqual([
      ['any', 41], ['recovery', 2], ['endurance', 6], ['tempo', 5], ['sweet_spot', 5], ['threshold', 6],
      ['vo2_max', 5], ['anaerobic', 5], ['sprint', 5], ['test', 1],
    ]);
    expect(sources.map((s) => [s.id, s.count])).toEqual([['all', 41], ['yours', 1]]);
  });
});

describe('cards and blocks at the rider FTP', () => {
  it('reads the Sweet Spot card and its figures and warm-up row at 200 W', () => {
    const sweet = byName('Sweet Spot Intervals');
    expect(cardMeta(sweet, t)).toBe('55 min · 61 TSS · Sweet spot');
    expect(figures(sweet, 200, t)).toEqual({ time: '55 min', stress: '61', avg: '163 W' });
    expect(blockRows(sweet.blocks, 200, t)[0]).toEqual({ repeat: false, length: '10:00', target: '100 → 150 W', cadence: '85 rpm' });
  });

  it('reads the ramp test as about 24 min and about 33 TSS, 42 bars, with steps above 1600 ‰ filling the row', () => {
    const ramp = byName('Ramp test');
    expect(cardMeta(ramp, t)).toBe('about 24 min · about 33 TSS · Test');
    const bars = shapeBars(ramp.blocks);
    expect(bars).toHaveLength(42);
    const steps = ramp.blocks.slice(1, -1);
    expect(steps.some((b) => b.from_permille > 1600)).toBe(true);
    steps.forEach((b, i) => expect(bars[i + 1].height === 1).toBe(b.from_permille >= 1600));
    expect(bars.reduce((sum, b) => sum + b.width, 0)).toBeCloseTo(1, 9);
  });

  it.each([
    [250, 500, 750, '125 → 188 W'],
    [200, 750, 750, '150 W'],
    [333, 1000, 1500, '333 → 500 W'],
    [150, 1, 3, '0 W'],
  ])('at %i W, %i → %i ‰ reads %s', (ftp, from, to, text) => {
    expect(blockRows([power(60, from, to)], ftp, t)[0].target).toBe(text);
  });

  it('rounds watts half up where floating point would round down', () => {
    expect(wattsOf(750, 250)).toBe(188);
    expect(wattsOf(1005, 10)).toBe(10); // 10.05
    expect(wattsOf(1150, 10)).toBe(12); // 11.5
  });

  it('collapses a 12 × 30/30 set to an on row, an off row and the repeat line', () => {
    const set = [];
    for (let repeat = 1; repeat <= 12; repeat++) {
      set.push(power(30, 1200, 1200, { set_position: { repeat, part: 'on', of: 12 }, cadence_cue: { low_rpm: 95, high_rpm: 105 } }));
      set.push(power(30, 500, 500, { set_position: { repeat, part: 'off', of: 12 } }));
    }
    const rows = blockRows([power(600, 500), ...set, { kind: 'free', duration_s: 65, set_position: null }, { kind: 'max_effort', duration_s: 15 }], 200, t);
    expect(rows).toEqual([
      { repeat: false, length: '10:00', target: '100 W', cadence: '' },
      { repeat: false, length: '0:30', target: '240 W', cadence: '95–105 rpm' },
      { repeat: false, length: '0:30', target: '100 W', cadence: '' },
      { repeat: true, text: '… repeated ×12' },
      { repeat: false, length: '1:05', target: 'Free ride', cadence: '' },
      { repeat: false, length: '0:15', target: 'All out', cadence: '' },
    ]);
  });

  it('sizes and colours bars: distance when there is no duration, striped free blocks, red max efforts', () => {
    const bars = shapeBars([
      { kind: 'power', duration_s: 0, distance_m: 3000, from_permille: 800, to_permille: 800, zone: 'tempo' },
      { kind: 'free', duration_s: 0, distance_m: 1000 },
      { kind: 'max_effort', duration_s: 0, distance_m: 0, zone: null },
    ]);
    expect(bars).toEqual([
      { width: 0.75, height: 0.5, colour: '#22c55e' },
      { width: 0.25, height: 0.5 / 1.6, colour: null },
      { width: 0, height: 1.5 / 1.6, colour: '#ef4444' },
    ]);
  });

  it('reads a road workout as kilometres and its kind', () => {
    const item = { category: 'threshold', blocks: [{ distance_m: 1250 }, { distance_m: 2000 }] };
    expect(roadWorkoutMeta(item, t)).toBe('3.3 km · Threshold');
    expect(roadWorkoutMeta({ category: null, blocks: [] }, t)).toBe('0.0 km');
  });
});

describe('the workout road and the start', () => {
  const road = (id, extra = {}) => ({ id, name: id, has_world: true, filmed: false, ...extra });
  const ROUTES = [road('loisach'), road('paris-seine', { has_world: false, filmed: true }), road('ghost', { has_world: false }), road('stallwies'), road('arena')];

  it('keeps live roads that have a world or are filmed, in order', () => {
    expect(roomRoads(ROUTES, null).map((r) => r.id)).toEqual(['loisach', 'paris-seine', 'stallwies', 'arena']);
    expect(roomRoads(ROUTES, ['stallwies', 'ghost']).map((r) => r.id)).toEqual(['stallwies']);
    expect(roomRoads(null, null)).toEqual([]);
  });

  it.each([
    ['loisach', ROUTES, 'loisach'],
    [null, ROUTES, 'arena'],
    ['gone-road', ROUTES, 'arena'],
    [null, ROUTES.filter((r) => r.id !== 'arena'), 'stallwies'],
    [null, [road('loisach')], 'loisach'],
    [null, [road('loisach'), road('isar')], null],
  ])('setting %s gives %s', (setting, routes, id) => {
    expect(workoutRoad(roomRoads(routes, null), setting)?.id ?? null).toBe(id);
  });

  it('refuses in order: no workout, no road, a ramp test on a trainer that cannot hold power', () => {
    const ramp = byName('Ramp test');
    const sweet = byName('Sweet Spot Intervals');
    const noErg = { capabilities: { hold_power: 'no' } };
    expect(startRefusal({ shown: null, road: null, trainer: noErg })).toBe('shell.hub.no_workout_to_ride_yet');
    expect(startRefusal({ shown: ramp, road: null, trainer: noErg })).toBe('shell.hub.choose_a_road_to_ride');
    expect(t(startRefusal({ shown: ramp, road: ROUTES[0], trainer: noErg }))).toBe("Your trainer can't hold a power (ERG), which the ramp needs.");
    expect(startRefusal({ shown: sweet, road: ROUTES[0], trainer: noErg })).toBeNull();
    for (const trainer of [null, { capabilities: { hold_power: 'unknown' } }]) expect(startRefusal({ shown: ramp, road: ROUTES[0], trainer })).toBeNull();
  });

  it('counts a rider as having ridden a ramp test unless a ride list says otherwise', () => {
    expect(everRanRampTest(null)).toBe(true);
    expect(everRanRampTest([{ ftp_test_protocol: null }, {}])).toBe(false);
    expect(everRanRampTest([{ ftp_test_protocol: null }, { ftp_test_protocol: 'ramp' }])).toBe(true);
  });
});
