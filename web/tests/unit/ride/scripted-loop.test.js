import { describe, expect, it } from 'vitest';
import { routeProfile } from '../../../src/core/ride.js';
import { createScriptedLoop, intervalFor, readSwitches, scriptedSnapshot } from '../../../src/ride/scripted-loop.js';

const own = (snap) => snap.riders[0];
const other = (snap) => snap.riders[1];
const close = (value, expected) => expect(value).toBeCloseTo(expected, 9);

describe('scriptedSnapshot', () => {
  it('starts with the own rider at 0 m riding 9 m/s at 200 W and 88 rpm, the other clamped to 0 m', () => {
    const snap = scriptedSnapshot(0);
    expect(snap).toMatchObject({ t: 0, self_id: 1, distance_ridden_m: 0, average_power_w: null, draft_cut: null, draft_saved_w: null });
    expect(own(snap)).toEqual({ id: 1, distance_m: 0, speed_ms: 9, gradient: 0, power_w: 200, cadence_rpm: 88, offset: 0.35 });
    expect(other(snap)).toMatchObject({ id: 2, distance_m: 0, speed_ms: 8.55, power_w: 185, cadence_rpm: 60, offset: 0.35 });
  });

  it.each([
    // tick, script, distance, speed, gradient, power, cadence
    [50, 'ride', 45, 9, 0, 200, 88],
    [75, 'stop', 64.125, 4.5, 0, 0, 0],
    [120, 'stop', 67.5, 0, 0, 0, 0],
    [200, 'stop', 67.5 + 0.75 * 9, 4.5, 0, 200, 88],
    [250, 'stop', 94.5 + 18, 9, 0, 200, 88],
    [400, 'ride', 360, 9, 10, 320, 83],
    [600, 'ride', 540, 9, 10, 320, 83],
    [1000, 'ride', 900, 9, -10, 80, 93],
    [5000, 'ride', 1600, 9, 0, 200, 88],
    [50, 'stopped', 0, 0, 0, 0, 0],
    [50, 'no-such-script', 45, 9, 0, 200, 88],
    [50, undefined, 45, 9, 0, 200, 88],
  ])('tick %i on "%s": %d m at %d m/s on %d %%, %d W, %d rpm', (tick, script, d, v, g, p, c) => {
    const snap = scriptedSnapshot(tick, script);
    close(snap.distance_ridden_m, d);
    close(own(snap).distance_m, d);
    close(own(snap).speed_ms, v);
    close(own(snap).gradient, g);
    close(own(snap).power_w, p);
    close(own(snap).cadence_rpm, c);
  });

  it('swings the other rider about 25 m behind on its own gradient', () => {
    const snap = scriptedSnapshot(400);
    close(other(snap).distance_m, 360 - 25 - 10 * Math.sin(50));
    close(other(snap).gradient, 10);
  });

  it('"stop-other" rides the own rider on "ride" and stops the other, 25 m ahead', () => {
    const braking = scriptedSnapshot(75, 'stop-other');
    close(own(braking).distance_m, 67.5);
    expect(own(braking).power_w).toBe(200);
    close(other(braking).distance_m, 64.125 + 25);
    close(other(braking).speed_ms, 4.5);
    expect(other(braking).power_w).toBe(185);
    const standing = scriptedSnapshot(120, 'stop-other');
    expect(other(standing)).toMatchObject({ speed_ms: 0, distance_m: 92.5, power_w: 0, cadence_rpm: 0 });
  });

  it('is pure: the same tick gives an equal snapshot', () => {
    expect(scriptedSnapshot(333, 'stop')).toEqual(scriptedSnapshot(333, 'stop'));
  });

  it('shares the profile form that refuses a one-point profile', () => {
    expect(() => routeProfile({ name: 'One', points: [{ distance_m: 0, elevation_m: 1 }], loops: false })).toThrow(
      'a route needs at least two points',
    );
  });
});

describe('switches', () => {
  it.each([
    ['2', 50],
    ['0.5', 200],
    ['0', 100],
    ['-1', 100],
    ['fast', 100],
    ['', 100],
    ['Infinity', 100],
    [null, 100],
  ])('time_scale %j gives a %d ms interval', (scale, ms) => {
    expect(intervalFor(scale)).toBe(ms);
    expect(readSwitches(scale === null ? '' : `?time_scale=${scale}`).intervalMs).toBe(ms);
  });

  it.each([
    ['', { script: 'ride', frozen: null, directRide: false }],
    ['?script=stop-other', { script: 'stop-other', frozen: null, directRide: false }],
    ['?script=STOP', { script: 'ride' }],
    ['?frozen=600', { frozen: 600, directRide: true }],
    ['?frozen=abc', { frozen: 0, directRide: true }],
    ['?screen=ride', { frozen: null, directRide: true }],
    ['?screen=hub', { directRide: false }],
  ])('%s reads as %j', (search, expected) => {
    expect(readSwitches(search)).toMatchObject(expected);
  });
});

function fakeTimers() {
  const running = new Map();
  let next = 1;
  return {
    running,
    setInterval(fn, ms) {
      running.set(next, { fn, ms });
      return next++;
    },
    clearInterval(id) {
      running.delete(id);
    },
    fire() {
      for (const { fn } of [...running.values()]) fn();
    },
  };
}

describe('createScriptedLoop', () => {
  it('hands one snapshot object to every subscriber in order and restarts at tick 0 after the last leaves', () => {
    const timers = fakeTimers();
    const loop = createScriptedLoop({ timers, intervalMs: 50 });
    const seen = [];
    const stopA = loop.subscribe((s) => seen.push(['a', s]));
    timers.fire();
    const stopB = loop.subscribe((s) => seen.push(['b', s]));
    timers.fire();
    expect(timers.running.size).toBe(1);
    expect([...timers.running.values()][0].ms).toBe(50);
    expect(seen.map(([who, s]) => [who, s.t])).toEqual([['a', 0], ['a', 0.1], ['b', 0.1]]);
    expect(seen[1][1]).toBe(seen[2][1]);
    stopA();
    stopA();
    stopB();
    expect(timers.running.size).toBe(0);
    loop.subscribe((s) => seen.push(['c', s]));
    timers.fire();
    expect(seen.at(-1)[1].t).toBe(0);
  });
});

describe('openDebugRide', () => {
  it('connects the debug trainer, chooses the debug route and opens the ride screen', async () => {
    const { AppState } = await import('../../../src/core/app-state.svelte.js');
    const { createSettingsStore } = await import('../../../src/core/settings.svelte.js');
    const { openDebugRide } = await import('../../../src/ride/debug-ride.js');
    const storage = { getItem: () => null, setItem: () => {} };
    const app = new AppState({ store: createSettingsStore({ storage }), storage, bridge: true, desktop: true });
    openDebugRide(app);
    expect(app.devices.connectedTrainer).toMatchObject({
      id: 'debug',
      name: 'Debug trainer',
      capabilities: { controllability: { state: 'not_yet_known', hint: null }, hold_power: 'unknown', inclination_range: null, held_by_another_app: false },
    });
    expect(app.ride.selectedRoute).toMatchObject({ id: 'debug', name: 'Debug route', loops: true, group_count: 2, plan: [[0.1, 0.2], [0.9, 0.8]], profile: [100, 150] });
    expect(app.ride.rideRoute.name).toBe('Scripted test loop');
    expect([app.ride.rideStatus, app.navigation.screen, app.devices.rideTrainerId]).toEqual(['riding', 'ride', 'debug']);
  });
});
