import { describe, expect, it } from 'vitest';
import {
  blockedReason,
  fitStep,
  nextStep,
  rideTime,
  suggestionOf,
  swipeGoesBack,
  weekLineUnderCards,
} from '../../../src/hub/hub-rules.js';
import { defaultWorkoutRoad } from '../../../src/core/ride-rules.js';
import { categorySummary, feltClimb, languageListPlace, typeAhead } from '../../../src/settings/settings-rules.js';
import { QUALITY_PRESETS } from '../../../src/core/graphics.js';
import { translate } from '../../../src/core/locale.svelte.js';
import { validateSettings } from '../../../src/core/settings.svelte.js';

describe('fitting the hub', () => {
  // A hub whose content shrinks with the size factor: needed = base × factor / start factor.
  function hub(base, available) {
    const sizes = [];
    let current = null;
    return {
      sizes,
      setSize: (size) => {
        current = size;
        sizes.push(size);
      },
      measure: () => ({ needed: (base * current) / sizes[0], available }),
    };
  }

  it('900 px in 600 px first shrinks to two thirds, never below 0.6, in at most four steps', () => {
    const h = hub(900, 600);
    const o = fitStep(1, 1, h);
    expect(h.sizes[1]).toBeCloseTo(2 / 3);
    expect(o).toBeCloseTo(2 / 3);
    const tall = hub(5000, 600);
    expect(fitStep(0.72, 1, tall)).toBe(0.6);
    expect(tall.sizes.length).toBeLessThanOrEqual(5);
    expect(Math.min(...tall.sizes)).toBeCloseTo(0.72 * 0.6);
  });

  it('leaves a hub that fits, or one with no room measured, at its start', () => {
    expect(fitStep(0.85, 0.9, hub(500, 600))).toBe(0.9);
    expect(fitStep(0.85, 1, hub(500, 0))).toBe(1);
    expect(fitStep(0.85, 0.2, hub(500, 600))).toBe(0.6);
  });
});

describe('the back swipe', () => {
  it.each([
    ['from x 20 anywhere', { x: 20, y: 300 }, { x: 110, y: 310 }, 0, true],
    ['from x 30 with the container at 30', { x: 30, y: 300 }, { x: 120, y: 300 }, 30, true],
    ['from x 30 with the container at 0', { x: 30, y: 300 }, { x: 120, y: 300 }, 0, false],
    ['79 px to the right', { x: 10, y: 300 }, { x: 89, y: 300 }, 0, false],
    ['100 right and 60 down', { x: 10, y: 300 }, { x: 110, y: 360 }, 0, false],
    ['100 right and 50 down', { x: 10, y: 300 }, { x: 110, y: 350 }, 0, true],
  ])('%s: %s', (_, start, end, left, back) => expect(swipeGoesBack(start, end, left)).toBe(back));
});

describe('the Something else sheet', () => {
  const routes = [
    { id: 'x', name: 'X', has_world: false, filmed: false },
    { id: 'stallwies', name: 'Stallwies', has_world: true },
    { id: 'filmed/1', name: 'F', filmed: true },
  ];

  it('walks kind → which → where → roadwork by the kind', () => {
    expect(nextStep('kind', { kind: 'group' }, [])).toBe('which');
    expect(nextStep('which', { kind: 'group' }, [])).toBeNull();
    expect(nextStep('kind', { kind: 'free' }, [])).toBe('where');
    expect(nextStep('which', { kind: 'workout' }, [])).toBe('where');
    expect(nextStep('where', { kind: 'workout' }, [{ id: 'road:x:1' }])).toBeNull();
    expect(nextStep('where', { kind: 'filmed' }, [{ id: 'road:filmed/1:1' }])).toBe('roadwork');
    expect(nextStep('where', { kind: 'filmed' }, [])).toBeNull();
  });

  it.each([
    [{ kind: 'free', road: null }, 'today.no_road_to_ride_yet'],
    [{ kind: 'free', road: routes[0] }, 'today.has_no_scenery_baked'],
    [{ kind: 'workout', workout: null }, 'today.no_workout_to_ride_yet'],
    [{ kind: 'workout', workout: { id: 'w' }, workoutRoad: null }, 'today.choose_a_road_to_ride'],
    [{ kind: 'workout', workout: { id: 'w' }, workoutRoad: routes[1], ftpTestBlocked: true }, 'trainerReasons.cannot_hold_power'],
    [{ kind: 'group', group: null }, 'today.no_group_is_out_right'],
    [{ kind: 'free', road: routes[1] }, null],
  ])('blocks %j with %s', (choice, key) => expect(blockedReason(choice)?.[0] ?? null).toBe(key));

  it('finds the workout road, and reads the day suggestion', () => {
    expect(defaultWorkoutRoad(routes, 'x')?.id).toBe('stallwies');
    expect(defaultWorkoutRoad(routes, 'filmed/1')?.id).toBe('filmed/1');
    expect(defaultWorkoutRoad([routes[0]], null)).toBeNull();
    // A single ridable road is the one; with two and neither named default, there is none.
    expect(defaultWorkoutRoad([routes[0], routes[2]], 'gone')?.id).toBe('filmed/1');
    expect(defaultWorkoutRoad([routes[2], { id: 'hill', has_world: true }], null)).toBeNull();
    expect(suggestionOf({ status: 'unavailable' })).toBeNull();
    expect(suggestionOf({ status: 'ready', ride: { rest: true } })).toMatchObject({ rest: true });
    expect(suggestionOf({ status: 'ready', ride: { workout_id: 'w', place: { route_id: 'arena' } } })).toMatchObject({ rest: false, roadId: 'arena', workoutId: 'w' });
  });

  it('says the week under the cards only where no plan card counts it', () => {
    expect(weekLineUnderCards([], { kind: 'ready', week: { rides: 0, plannedRides: 3 } })).toBeNull();
    expect(weekLineUnderCards(null, { kind: 'empty' })).toBeNull();
    for (const planned of [{ kind: 'empty' }, { kind: 'unavailable' }, { kind: 'loading' }, null]) {
      expect(weekLineUnderCards([], planned)).toEqual(['shell.hub.this_week', { count: 0 }]);
    }
  });

  it('writes ride time in minutes under an hour, else hours and two-digit minutes', () => {
    expect(rideTime(59 * 60 + 29)).toEqual({ key: 'shell.hub.min', values: { minutes: 59 } });
    // Whole minutes rounded, as the rides list: a 39 s ride is 1 min, 59:59 is an hour.
    expect(rideTime(39)).toEqual({ key: 'shell.hub.min', values: { minutes: 1 } });
    expect(rideTime(59 * 60 + 59)).toEqual({ text: '1 h 00' });
    expect(rideTime(3900)).toEqual({ text: '1 h 05' });
  });
});

describe('the settings rail and pane rules', () => {
  const base = validateSettings({ setupDone: true, riderName: 'Ana' }, undefined, { uuid: () => 'u' });
  const summary = (category, patch = {}, context = {}) => categorySummary(category, { ...base, ...patch }, { t: translate, ...context });

  it.each([
    ['riding', {}, {}, 'Ana · Virtual gears · 2 km ahead'],
    ['riding', { virtualGears: false, difficulty: 0.35, roadAheadKm: 5 }, {}, 'Ana · 35% difficulty · 5 km ahead'],
    ['graphics', { ...QUALITY_PRESETS.best }, {}, 'Best · Match my time'],
    ['graphics', { ...QUALITY_PRESETS.best, treeDetail: 'low', lookPin: 'golden_hour' }, {}, 'Custom · Golden hour'],
    ['sound', { masterVolume: 0 }, { playingTune: 'Lift' }, 'Muted'],
    ['sound', { masterVolume: 0.55 }, { playingTune: 'Lift' }, 'Volume 55% · ♪ Lift'],
    ['sound', {}, {}, 'Volume 80%'],
    ['app', { fullscreen: false }, { desktop: true }, 'Windowed · licences, sign out'],
    ['app', {}, { desktop: true }, 'Fullscreen · licences, sign out'],
    ['app', {}, { desktop: false }, 'Licences, sign out'],
  ])('%s %j %j reads %s', (category, patch, context, text) => expect(summary(category, patch, context)).toBe(text));

  it('compares the climb with one decimal', () => {
    expect([0.5, 0.33, 0, 1].map(feltClimb)).toEqual([4, 2.6, 0, 8]);
  });

  it.each([
    ['room below', { top: 100, bottom: 140, left: 10, width: 200 }, 900, 11, { up: false, maxHeight: 320, top: 144 }],
    ['little room anywhere keeps 120 px', { top: 30, bottom: 70, left: 10, width: 200 }, 150, 11, { up: false, maxHeight: 120, top: 74 }],
    ['under 220 below and more above opens above', { top: 600, bottom: 640, left: 10, width: 200 }, 760, 11, { up: true, maxHeight: 320, top: 276 }],
    ['above with few options sits just over the button', { top: 600, bottom: 640, left: 10, width: 200 }, 760, 2, { up: true, maxHeight: 320, top: 496 }],
    ['under 220 below but less above stays below', { top: 150, bottom: 190, left: 10, width: 200 }, 390, 11, { up: false, maxHeight: 188, top: 194 }],
  ])('the language list: %s', (_, box, height, options, place) => {
    expect(languageListPlace(box, height, options)).toMatchObject(place);
  });

  it('types ahead to the next name with the letter, wrapping', () => {
    const names = ['Deutsch', 'English', 'Español', 'Français', 'Polski', 'Português'];
    expect(typeAhead(names, 1, 'e')).toBe(2);
    expect(typeAhead(names, 2, 'E')).toBe(1);
    expect(typeAhead(names, 5, 'p')).toBe(4);
    expect(typeAhead(names, 0, 'z')).toBe(0);
  });
});
