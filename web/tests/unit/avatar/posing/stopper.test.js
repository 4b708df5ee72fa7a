import { describe, expect, it } from 'vitest';
import { createStopper } from '../../../../src/avatar/posing/stopper.js';
import { stepCranks } from '../../../../src/avatar/posing/cranks.js';
import { bundle } from './files.js';

const b = bundle();
const DT = 1 / 60;
const TAU = 2 * Math.PI;
const PARK = Math.PI / 3;
const offPark = (a) => Math.abs(((((a - PARK) % TAU) + TAU + Math.PI) % TAU) - Math.PI);

// One rider frame by frame: `at(t)` gives speed_ms, cadence_rpm and power_w at time t.
function ride(seconds, at, { angle = 200 * (Math.PI / 180), stopper = createStopper(b.stopRules, b.avatar), distance = 0 } = {}) {
  const crank = { angle };
  const frames = [];
  let d = distance;
  for (let i = 0; i < Math.round(seconds / DT); i += 1) {
    const t = i * DT;
    const inputs = { power_w: 0, cadence_rpm: 0, ...at(t) };
    const out = stopper.stepStop({ ...inputs, distance_m: d, crank_angle: crank.angle }, DT);
    frames.push({ t, angle: crank.angle, ...inputs, ...out });
    const park = out.crankTarget === null ? null : { crankTarget: out.crankTarget, backpedal_rpm: b.stopRules.backpedal_rpm };
    stepCranks(crank, inputs.cadence_rpm, DT, b.avatar, park);
    d += inputs.speed_ms * DT;
  }
  return { frames, stopper, crank, distance: d };
}
const first = (frames, test) => frames.find(test);

describe('stopping', () => {
  it('from 2 m/s at 1 m/s² without pedalling: park, twist near 60°, hover, down, perched, astride 4 s later', () => {
    const { frames } = ride(10, (t) => ({ speed_ms: Math.max(0, 2 - t) }));
    expect(frames[0]).toMatchObject({ phase: 'stopping', park: 1, twist: 0, down: 0 });
    // Back-pedalling, never faster than 28 rpm.
    for (let i = 1; i < frames.length; i += 1) {
      expect(frames[i - 1].angle - frames[i].angle).toBeLessThanOrEqual((28 / 60) * TAU * DT + 1e-12);
      expect(frames[i].angle).toBeLessThanOrEqual(frames[i - 1].angle + 1e-12);
    }
    const twist = first(frames, (f) => f.twist > 0);
    expect(offPark(twist.angle)).toBeLessThanOrEqual((14 * Math.PI) / 180);
    expect(offPark(frames[frames.indexOf(twist) - 1].angle)).toBeGreaterThan((14 * Math.PI) / 180);
    const out = first(frames, (f) => f.twist === 1);
    expect(out.t).toBeLessThan(1.7);
    // Hovering while above 0.3 m/s: twisted out, foot not down.
    for (const f of frames.filter((g) => g.t >= out.t && g.speed_ms >= 0.3)) expect(f).toMatchObject({ phase: 'stopping', twist: 1, down: 0 });
    const down = first(frames, (f) => f.down > 0);
    expect(down.speed_ms).toBeLessThan(0.3);
    const perched = first(frames, (f) => f.phase === 'perched');
    expect(perched.t - down.t).toBeCloseTo(0.8, 1);
    expect(perched).toMatchObject({ down: 1, perch: 1, twist: 1, seat: 1 });
    const astride = first(frames, (f) => f.phase === 'astride');
    expect(astride.t - perched.t).toBeCloseTo(4, 1);
    // Rising at 1/1.2 per second, smoothstepped: half way 0.6 s in.
    const half = frames[frames.indexOf(astride) + 36];
    expect(half.astride).toBeCloseTo(0.5, 1);
    expect(frames[frames.indexOf(astride) + 73].astride).toBe(1);
    expect(offPark(frames.at(-1).angle)).toBeLessThan(1e-3);
  });

  it('held at 1 m/s the rider hovers 3 s, then rides on until grounded', () => {
    const { frames } = ride(8, (t) => ({ speed_ms: t < 6 ? 1 : 0.2 }));
    const out = first(frames, (f) => f.twist === 1);
    const on = first(frames, (f) => f.phase === 'riding');
    expect(on.t - out.t).toBeCloseTo(3, 1);
    const riding = frames.filter((f) => f.t >= on.t && f.t < 6);
    expect(riding.every((f) => f.phase === 'riding' && f.park === 0 && f.down === 0)).toBe(true);
    expect(riding.at(-1).twist).toBe(0);
    // Grounded again: it stops once more.
    expect(first(frames, (f) => f.t >= 6).phase).toBe('stopping');
    expect(frames.at(-1).down).toBeGreaterThan(0);
  });

  it('90 rpm again clips in over one crank turn and reaches riding', () => {
    const stopped = ride(9, (t) => ({ speed_ms: Math.max(0, 2 - t) }));
    expect(stopped.frames.at(-1).phase).toBe('astride');
    const from = stopped.crank.angle;
    const { frames } = ride(2, () => ({ speed_ms: 1, cadence_rpm: 90, power_w: 150 }), {
      stopper: stopped.stopper, angle: from, distance: stopped.distance,
    });
    expect(frames[0].phase).toBe('starting');
    const turns = (f) => (f.angle - from) / TAU;
    for (const f of frames.filter((g) => g.phase === 'starting')) {
      if (turns(f) >= 0.4) expect(f.down).toBe(0);
      if (turns(f) <= 0.42) expect(f.twist).toBe(1);
    }
    const riding = first(frames, (f) => f.phase === 'riding');
    expect(turns(riding)).toBeGreaterThanOrEqual(1);
    expect(turns(riding)).toBeLessThan(1 + 1.5 / 40);
    expect(riding).toMatchObject({ twist: 0, down: 0, perch: 0, astride: 0, park: 0, crankTarget: null });
  });

  it('a foot that never went down twists back in from the start of the turn', () => {
    const held = ride(2, () => ({ speed_ms: 1 }));
    expect(held.frames.at(-1)).toMatchObject({ twist: 1, down: 0 });
    const from = held.crank.angle;
    const { frames } = ride(1, () => ({ speed_ms: 1, cadence_rpm: 90 }), { stopper: held.stopper, angle: from, distance: held.distance });
    const quarter = first(frames, (f) => (f.angle - from) / TAU >= 0.5);
    // Raw 0.5 left, smoothstepped.
    expect(quarter.twist).toBeGreaterThan(0.4);
    expect(quarter.twist).toBeLessThan(0.6);
  });
});

describe('the stop state starts over', () => {
  it.each([
    [0.1, 0, 0, 'astride', 1],
    [0.1, 30, 0, 'riding', 0],
    [0.1, 0, 40, 'riding', 0],
    [5, 0, 0, 'riding', 0],
  ])('first seen at %s m/s, %s rpm, %s W: %s with every channel at %s', (speed_ms, cadence_rpm, power_w, phase, v) => {
    const s = createStopper(b.stopRules, b.avatar);
    const out = s.stepStop({ speed_ms, cadence_rpm, power_w, distance_m: 100, crank_angle: 1 }, DT);
    expect(out).toMatchObject({ phase, seat: v, park: v, twist: v, down: v, perch: v, astride: v });
  });

  it('after a jump of more than 20 m, not after a smaller one', () => {
    const probe = (jump) => {
      const stopped = ride(9, (t) => ({ speed_ms: Math.max(0, 2 - t) }));
      const { frames } = ride(0.1, () => ({ speed_ms: 8, cadence_rpm: 90 }), {
        stopper: stopped.stopper, distance: stopped.distance + jump, angle: stopped.crank.angle,
      });
      return frames[0];
    };
    expect(probe(15).phase).toBe('starting');
    expect(probe(15).astride).toBeGreaterThan(0.99);
    expect(probe(25)).toMatchObject({ phase: 'riding', seat: 0, twist: 0, down: 0, astride: 0, park: 0 });
  });
});
