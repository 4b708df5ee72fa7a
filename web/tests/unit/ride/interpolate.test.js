import { describe, expect, it } from 'vitest';
import { interpolateRiders } from '../../../src/ride/interpolate.js';
import { createSnapshotIntake } from '../../../src/ride/intake.js';

const rider = (id, distance_m, extra = {}) => ({ id, distance_m, speed_ms: 8, gradient: 1, power_w: 200, cadence_rpm: 90, offset: 0, ...extra });
const snap = (riders, extra = {}) => ({ self_id: 1, riders, ...extra });

function draw(options, drawn = new Map()) {
  return interpolateRiders({ fallbackIntervalMs: 100, dtMs: 0, total_m: 10000, loops: false, drawnByRider: drawn, ...options })[0];
}

describe('interpolateRiders', () => {
  it.each([
    ['between the two snapshots', 50, 100.5],
    ['half a second after the newest', 600, 106],
    ['at most one second after it', 1100, 111],
    ['and no further', 5000, 111],
  ])('extrapolates a stall at the measured speed: %s', (_name, elapsedMs, expected) => {
    const out = draw({ prev: snap([rider(1, 100)]), snapshot: snap([rider(1, 101)]), elapsedMs, observedIntervalMs: 100 });
    expect(out.speed_ms).toBeCloseTo(10);
    expect(out.distance_m).toBeCloseTo(expected);
  });

  it.each([
    ['a burst: 0.8 m over a fitted 8 ms', 100.8, 8, 17],
    ['a rider with no reported speed', 100.8, 8, 100],
  ])('believes a measured speed up to twice the reported one: %s', (_name, to, observedIntervalMs, speed) => {
    const reported = speed === 100 ? { speed_ms: 0 } : {};
    const out = draw({ prev: snap([rider(1, 100, reported)]), snapshot: snap([rider(1, to, reported)]), elapsedMs: observedIntervalMs + 1000, observedIntervalMs });
    expect(out.speed_ms).toBeCloseTo(speed);
    // A second late, the extrapolation goes that speed's second past the newest place.
    expect(out.distance_m).toBeCloseTo(to + speed);
  });

  it('glides toward a near target and jumps to a far one', () => {
    const drawn = new Map([[1, 100]]);
    const near = draw({ snapshot: snap([rider(1, 110, { speed_ms: 10 })]), dtMs: 100 }, drawn);
    // 10 m/s × 0.1 s plus the error clamped to 2.5 m/s × 0.1 s.
    expect(near.distance_m).toBeCloseTo(101.25);
    drawn.set(1, 100);
    expect(draw({ snapshot: snap([rider(1, 151)]), dtMs: 16 }, drawn).distance_m).toBe(151);
  });

  it.each([
    ['between the two snapshots', 50, 170],
    ['half a second late', 600, 174],
  ])('neither measures nor interpolates across a teleport: %s', (_name, elapsedMs, expected) => {
    const out = draw({ prev: snap([rider(1, 100)]), snapshot: snap([rider(1, 170)]), elapsedMs, observedIntervalMs: 100 });
    expect(out.speed_ms).toBe(8);
    expect(out.distance_m).toBeCloseTo(expected);
  });

  it('goes forward across the line of a loop', () => {
    // 10 m in 100 ms, as the rider reports.
    const fast = { speed_ms: 100 };
    const options = { prev: snap([rider(1, 995, fast)]), snapshot: snap([rider(1, 5, fast)]), observedIntervalMs: 100, total_m: 1000, loops: true };
    const first = draw({ ...options, elapsedMs: 100 });
    expect(first.distance_m).toBeCloseTo(5);
    expect(first.speed_ms).toBeCloseTo(100);
    const drawn = new Map([[1, 995]]);
    const moved = draw({ ...options, elapsedMs: 100, dtMs: 50 }, drawn);
    // 995 + 5 m along and the clamped catch-up, wrapped past 1000.
    expect(moved.distance_m).toBeCloseTo(1.25);
  });

  it('draws a rider seen the first time at its target and forgets riders that left', () => {
    const drawn = new Map([[7, 40]]);
    const out = draw({ prev: snap([rider(1, 100)]), snapshot: snap([rider(1, 110)]), elapsedMs: 30, observedIntervalMs: 100 }, drawn);
    expect(out.distance_m).toBeCloseTo(103);
    expect([...drawn.keys()]).toEqual([1]);
  });

  it.each([
    ['no world', null, 0.3],
    ['a road of no width', { roadWidthAt: () => 0 }, 0.3],
    ['a width that is not a number', { roadWidthAt: () => NaN }, 0.3],
    ['a road 8 m at the rider, 10 m where drawn', { roadWidthAt: (d) => (d === 100 ? 8 : 10) }, 0.24],
  ])('scales the lane by the widths, by 1 for %s', (_name, world, lane) => {
    const out = draw({ world, snapshot: snap([rider(2, 100, { offset: 0.3 })]) }, new Map([[2, 101]]));
    expect(out.lane).toBeCloseTo(lane);
  });

  it('turns with lateral motion, within ±0.26 rad', () => {
    const world = { roadWidthAt: () => 10 };
    const at = (to, speed) =>
      draw({ world, prev: snap([rider(1, 100, { offset: 0 })]), snapshot: snap([rider(1, 100 + speed / 10, { offset: to })]), elapsedMs: 40, observedIntervalMs: 100 }).yaw_rad;
    // 0.02 of 4.1 m usable half-width in 0.1 s is 0.82 m/s sideways at 10 m/s.
    expect(at(0.02, 10)).toBeCloseTo(Math.atan2(0.82, 10));
    expect(at(1, 10)).toBeCloseTo(0.26);
    expect(at(-1, 10)).toBeCloseTo(-0.26);
    expect(at(1, 0)).toBeCloseTo(0.26);
  });

  it('takes FTP, zone and kit under the rider id', () => {
    const out = draw({ snapshot: snap([rider(42, 10)], { ftps: { 42: 230 }, zones: { 42: 'tempo' }, kits: { 42: { jersey: 3 } } }) });
    expect([out.ftp_w, out.zone, out.kit]).toEqual([230, 'tempo', { jersey: 3 }]);
    expect(draw({ snapshot: snap([rider(43, 10)]) })).toMatchObject({ ftp_w: null, zone: null });
  });
});

describe('createSnapshotIntake', () => {
  it('starts over at the switch to live snapshots', () => {
    let deliver;
    let live;
    const stream = { subscribe: (handler, onLive) => ((deliver = handler), (live = onLive), () => {}) };
    let now = 0;
    const intake = createSnapshotIntake({ stream, now: () => now });
    expect(intake.ridersAt(0).map((r) => r.id)).toEqual([0]);
    for (let tick = 0; tick < 5; tick += 1) {
      now = tick * 100;
      deliver(snap([rider(1, tick), rider(2, tick + 20)], { tick }));
    }
    intake.ridersAt(now);
    expect(intake.drawnByRider.size).toBe(2);
    live();
    expect(intake.buffer.entries).toEqual([]);
    expect(intake.drawnByRider.size).toBe(0);
    deliver(snap([rider(1, 500)], { tick: 9000 }));
    expect(intake.ridersAt(now + 100).map((r) => [r.id, r.distance_m])).toEqual([[1, 500]]);
  });
});
