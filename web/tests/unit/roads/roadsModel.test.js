import { describe, expect, it } from 'vitest';
import { translate as t } from '../../../src/core/locale.svelte.js';
import {
  cardLine,
  descriptionText,
  emptyText,
  goRefusal,
  gridRoads,
  hillinessOf,
  keptRoads,
  lapFraction,
  outCount,
  profilePaths,
  railSections,
  sceneryClass,
  shownRoad,
  wattsText,
} from '../../../src/roads/roadsModel.js';

const road = (id, name, extra = {}) => ({
  id,
  name,
  distance_m: 10000,
  elevation_gain_m: 50,
  has_world: true,
  filmed: false,
  loops: true,
  profile: [],
  ...extra,
});
const ROADS = [
  road('paris-seine', 'Fréjus', { distance_m: 8000, elevation_gain_m: 40 }),
  road('london-landmarks', 'Dax', { distance_m: 12000, elevation_gain_m: 150 }),
  road('stallwies', 'Éze', { distance_m: 5000, elevation_gain_m: 300 }),
  road('havel-loop', 'Havel Loop', { distance_m: 20000, elevation_gain_m: 10 }),
];
const names = (list) => list.map((r) => r.name);
const grid = (state) => gridRoads(ROADS, { filter: 'all', query: '', sort: 'suggested', ...state }, { t, locale: 'en' });

describe('a road\'s classes', () => {
  it.each([
    [0, 5000, 'flat'],
    [-10, 0, 'flat'],
    [1000, 7.9, 'flat'],
    [1000, 8, 'rolling'],
    [2000, 39, 'rolling'],
    [1000, 20, 'climb'],
  ])('%s m with %s m of climbing is %s', (distance_m, elevation_gain_m, expected) => {
    expect(hillinessOf({ distance_m, elevation_gain_m })).toBe(expected);
  });

  it('takes its scenery from the backdrop\'s table: London is Berlin, the demo\'s loop a town, an unknown id Mountains', () => {
    expect(sceneryClass({ id: 'london-landmarks' }).id).toBe('berlin');
    expect(sceneryClass({ id: 'nyc-central-park' }).id).toBe('berlin');
    expect(sceneryClass({ id: 'somewhere-new' })).toMatchObject({ id: 'mountains', label: 'shell.hub.mountains', art: ['#2f5a3a', '#8fb06a'] });
    expect(sceneryClass({}).id).toBe('mountains');
    // The demo's town loop and arena are labelled as what they are.
    expect(sceneryClass({ id: 'demo-hill' })).toMatchObject({ id: 'town', label: 'shell.hub.town' });
    expect(sceneryClass({ id: 'demo-arena' }).id).toBe('arena');
  });
});

describe('the kept roads, the rail and the grid', () => {
  it('keeps the roads the live list names, all without one, none when it names no listed road', () => {
    expect(keptRoads(ROADS, null)).toHaveLength(4);
    expect(names(keptRoads(ROADS, ['stallwies', 'nowhere']))).toEqual(['Éze']);
    expect(keptRoads(ROADS, ['nowhere'])).toEqual([]);
    expect(keptRoads('not a list', null)).toEqual([]);
    expect(keptRoads([null, 3, road('a', 'A')], null)).toHaveLength(1);
  });

  it('counts the hilliness classes and only the scenery classes that have roads, in display order', () => {
    const rail = railSections(ROADS);
    expect(rail.hilliness.map((e) => [e.id, e.count])).toEqual([['all', 4], ['flat', 2], ['rolling', 1], ['climb', 1]]);
    expect(rail.scenery.map((e) => [e.id, e.count])).toEqual([['paris', 1], ['berlin', 1], ['mountains', 1], ['lake', 1]]);
  });

  it.each([
    [{ filter: 'flat' }, ['Fréjus', 'Havel Loop']],
    [{ filter: 'climb' }, ['Éze']],
    [{ filter: 'berlin' }, ['Dax']],
    [{ query: ' BERLIN ' }, ['Dax']],
    [{ query: 'loop' }, ['Havel Loop']],
    [{ query: '   ' }, ['Fréjus', 'Dax', 'Éze', 'Havel Loop']],
    [{ filter: 'lake', query: 'dax' }, []],
    [{ sort: 'length' }, ['Éze', 'Fréjus', 'Dax', 'Havel Loop']],
    [{ sort: 'climbing' }, ['Havel Loop', 'Fréjus', 'Dax', 'Éze']],
    [{ sort: 'name' }, ['Dax', 'Éze', 'Fréjus', 'Havel Loop']],
    [{ sort: 'nonsense' }, ['Fréjus', 'Dax', 'Éze', 'Havel Loop']],
  ])('%o shows %o', (state, expected) => {
    expect(names(grid(state))).toEqual(expected);
  });

  it('says why the grid is empty only when there are roads to hide', () => {
    expect(emptyText(ROADS, [], '  ')).toEqual(['shell.hub.nothing_here']);
    expect(emptyText(ROADS, [], 'zzz')).toEqual(['shell.hub.nothing_matches', { query: 'zzz' }]);
    expect(emptyText([], [], 'zzz')).toBeNull();
    expect(emptyText(ROADS, ROADS, '')).toBeNull();
  });

  it('shows the chosen road, else the first, else none', () => {
    expect(shownRoad(ROADS, 'stallwies').name).toBe('Éze');
    expect(shownRoad(ROADS, 'gone').name).toBe('Fréjus');
    expect(shownRoad([], null)).toBeNull();
  });
});

describe('the profile drawing', () => {
  it.each([
    ['a one-point flat profile', { profile: [120] }, 'M0 30.5 L200 30.5'],
    ['an empty profile', { profile: [] }, 'M0 30.5 L200 30.5'],
    ['no profile at all', { profile: 'broken' }, 'M0 30.5 L200 30.5'],
    ['a climb', { distance_m: 1000, elevation_gain_m: 50, profile: [100, 150, 120] }, 'M0 38.6 L100 6 L200 26.4'],
    ['a rolling road', { distance_m: 1000, elevation_gain_m: 10, profile: [0, 10] }, 'M0 35.3 L200 20'],
    ['a flat road with equal points', { distance_m: 1000, elevation_gain_m: 0, profile: [5, 5, 5] }, 'M0 30.5 L100 30.5 L200 30.5'],
  ])('%s', (_, extra, line) => {
    const paths = profilePaths(road('r', 'R', { distance_m: 0, ...extra }));
    expect(paths.line).toBe(line);
    expect(paths.area).toBe(`${line} L200 40 L0 40Z`);
  });
});

describe('the card and the detail', () => {
  it('writes the card line in km to one decimal, climbing rounded and the hilliness label', () => {
    expect(cardLine(road('r', 'R', { distance_m: 12345, elevation_gain_m: 150.6 }), t)).toBe('12.3 km · +151 m · Rolling');
  });

  const board = [
    { pacer_id: 'p1', pacer_name: 'Ada', w_per_kg: 2.75, route_id: 'stallwies' },
    { pacer_id: 'p2', pacer_name: '<b>Bo</b>', w_per_kg: 3, route_id: 'stallwies' },
    { pacer_id: 'p3', pacer_name: 'Cy', w_per_kg: 2, route_id: 'arena' },
  ];

  it('counts the groups out on a road and names them, or says why nobody rides it', () => {
    expect(outCount(board, 'stallwies')).toBe(2);
    expect(outCount('broken', 'stallwies')).toBe(0);
    expect(descriptionText(road('stallwies', 'S'), board.slice(0, 2))).toEqual(['shell.hub.out_now_who', { who: 'Ada (2.8 W/kg), <b>Bo</b> (3.0 W/kg)' }]);
    expect(t(...descriptionText(road('x', 'X', { loops: false }), []))).toBe("This road doesn't close, so no group rides it. Ride it alone.");
    expect(t(...descriptionText(road('x', 'X'), []))).toBe('No group on this road right now. Ride it alone.');
  });

  it.each([
    [{ distance_now_m: 15000, route_total_m: 10000 }, 0.5],
    [{ distance_now_m: -2500, route_total_m: 10000 }, 0.75],
    [{ distance_now_m: 500, route_total_m: 0 }, 0],
    [{ distance_now_m: 'far', route_total_m: 1000 }, 0],
  ])('a group %o is %s of its lap in', (line, fraction) => {
    expect(lapFraction(line)).toBe(fraction);
  });

  it('gives the watts at the rider\'s mass', () => {
    expect(wattsText(2.75, 70)).toBe('193 W');
  });

  it.each([
    [null, 'No road to ride yet.'],
    [road('x', 'Nowhere', { has_world: false, filmed: false }), 'Nowhere has no scenery baked, so it cannot be ridden.'],
    [road('x', 'Filmed', { has_world: false, filmed: true }), null],
    [road('x', 'Built'), null],
  ])('the go button for %o is refused with %s', (shown, reason) => {
    const refusal = goRefusal(shown);
    expect(refusal === null ? null : t(...refusal)).toBe(reason);
  });
});
