import { describe, expect, it } from 'vitest';
import { valueOfDepth } from '../../../../src/filmed/compositor/depth.js';
import { poseAt } from '../../../../src/filmed/compositor/pose.js';
import { placeRiders } from '../../../../src/filmed/compositor/placement.js';
import { bodyPointHidden, freshState, groundAgrees, stepState, stepVisibility } from '../../../../src/filmed/compositor/visibility.js';

const LENS = { width_px: 320, height_px: 180, fx: 300, fy: 300, cx: 160, cy: 90, k1: 0, k2: 0, p1: 0, p2: 0 };
const frames = Array.from({ length: 41 }, (_, i) => ({
  t_s: i, distance_m: 10 * i, position_m: [0, 1.5, -10 * i], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 6,
}));
const pose = poseAt(frames, 5);

// A layers picture of 160 × 96 halves: the left half's value from left(x, y), the right's from right(x, y).
function layers(left, right = () => 0) {
  const width = 320;
  const height = 96;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) data[(y * width + x) * 4] = x < 160 ? left(x, y) : right(x - 160, y);
  }
  return { width, height, data };
}
const flat = (v) => () => v;

// Steps one rider (5 m ahead unless said) over frames of 1/20 s; answers its visible flag each frame.
function run({ pixels, riders = [{ id: 1, distance_m: 100, offset: 0 }], frames: count = 1, states = new Map(), gapM } = {}) {
  const placed = placeRiders({ snapshot: { self_id: 1, riders }, pose, frames, lens: LENS, range: { ahead_m: 200, max_riders: 8 }, gapM });
  let out;
  for (let i = 0; i < count; i += 1) out = stepVisibility({ placed, states, pixels, lens: LENS, pose, dt: 0.05 });
  return out;
}

describe('the settled state', () => {
  const over = (state, instant, seconds) => {
    for (let t = 0; t < seconds - 1e-9; t += 0.05) stepState(state, instant, 0.05);
    return state;
  };
  it('hides after 0.2 s of a high share, shows after 0.35 s of a low one, and keeps it in between', () => {
    const s = freshState();
    expect(over(s, 0.95, 0.15).shown).toBe(true);
    expect(over(s, 0.95, 0.05).shown).toBe(false);
    expect(over(s, 0.5, 2).shown).toBe(false);
    expect(over(s, 0.1, 0.3).shown).toBe(false);
    expect(over(s, 0.1, 0.05).shown).toBe(true);
    expect(over(s, 0.5, 3).shown).toBe(true);
  });

  it('forgets a wish that goes away and smooths over 0.6 s with frames of at most 0.1 s', () => {
    const s = over(freshState(), 0.95, 0.15);
    expect(s.pending_s).toBeCloseTo(0.15, 9);
    stepState(s, 0.5, 0.05);
    expect(s).toMatchObject({ shown: true, pending_s: 0 });
    const t = stepState(freshState(), 1, 5);
    expect(t.share).toBeCloseTo(1 - Math.exp(-0.1 / 0.6), 9);
    expect(stepState(freshState(), 1, -1).share).toBe(0);
  });
});

describe('points on the footage', () => {
  const point = (depth, footage, more = {}) => ({ depth, footage, roadUser: Infinity, road: Infinity, ...more });
  it('hides a body point only behind nearer scenery that is not road, a road user or a kept far point', () => {
    const cases = [
      [point(10, 3), false, true],
      [point(10, 9.6), false, false],
      [point(10, 3, { road: 3.5 }), false, false], // deeper than 0.75 × the road: road
      [point(10, 3, { road: 5 }), false, true],
      [point(10, 3, { roadUser: 2 }), false, false],
      [point(40, 36), false, false],
      [point(40, 30), false, true],
      [point(40, 30), true, false],
      [point(40, 20), true, true],
    ];
    for (const [s, ground, hidden] of cases) expect([s, ground, bodyPointHidden(s, ground)]).toEqual([s, ground, hidden]);
  });

  it('lets the ground agree with at least three points, 60 % of them within a quarter of their depth', () => {
    const g = (depth, footage) => ({ depth, footage });
    expect(groundAgrees([g(10, 10), g(10, 12), g(10, 5)])).toBe(true);
    expect(groundAgrees([g(10, 10), g(10, 13), g(10, 5)])).toBe(false);
    expect(groundAgrees([g(10, 10), g(10, 10)])).toBe(false);
  });
});

describe('riders on a synthetic layers picture', () => {
  it('shows every rider without a layers picture', () => {
    expect(run({ pixels: null, frames: 20 })).toMatchObject([{ visible: true, hidden: 0 }]);
  });

  it('hides the self rider behind near scenery and shows it in front of far scenery', () => {
    expect(run({ pixels: layers(flat(53)), frames: 3 })[0].visible).toBe(true);
    expect(run({ pixels: layers(flat(53)), frames: 5 })[0]).toMatchObject({ visible: false, instant: 1 });
    expect(run({ pixels: layers(flat(188)), frames: 20 })[0]).toMatchObject({ visible: true, instant: 0 });
    // A road user in front of it leaves the cut to the per-pixel pass.
    expect(run({ pixels: layers(flat(53), flat(valueOfDepth(3.5))), frames: 20 })[0]).toMatchObject({ visible: true, instant: 0 });
    // Nearer than 3 m it is no road user by the layers' rule, and the scenery hides the rider.
    expect(run({ pixels: layers(flat(53), flat(valueOfDepth(2))), frames: 20 })[0].visible).toBe(false);
  });

  it('keeps a far rider in front of footage a little nearer, and before nearer footage only when its ground agrees', () => {
    const far = [{ id: 1, distance_m: 100 }, { id: 2, distance_m: 135 }];
    const rider = (pixels) => run({ pixels, riders: far, frames: 20 })[1];
    expect(rider(layers(flat(valueOfDepth(36)))).visible).toBe(true);
    // Layer rows from 53 down hold the road round its feet 40 m away; the body's rows end at 52.
    const below = (ground, above) => layers((x, y) => valueOfDepth(y >= 53 ? ground : above));
    expect(run({ pixels: below(60, 30), riders: far, frames: 20 })[1]).toMatchObject({ groundAgrees: false, visible: false });
    expect(run({ pixels: below(40, 30), riders: far, frames: 20 })[1]).toMatchObject({ groundAgrees: true, visible: true });
    expect(run({ pixels: below(40, 20), riders: far, frames: 20 })[1]).toMatchObject({ groundAgrees: true, visible: false });
  });
});
