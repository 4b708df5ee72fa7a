import { describe, expect, it } from 'vitest';
import {
  averagedHeading, clampRig, fieldOfView, flyingWindow, followStep, freeEye, freeKeys, freePan, freeStart, freeTurn, freeZoom,
  leanStep, leanTarget, nearestRoutePoint, riderLean, routeIndex, usableLateral,
} from '../../../src/world/follow.js';
import { pathWorld } from '../../support/paths.js';

const DEG = Math.PI / 180;

// A straight road along +x, `width` wide, a sample every 5 m.
const straight = (length = 2000, width = 6) => pathWorld(Array.from({ length: length / 5 + 1 }, (_, i) => [i * 5, 0, 0, width / 2, width / 2]));

describe('the field of view', () => {
  it.each([
    [3, 46.96],
    [16 / 9, 58],
    [2.35, 58],
    [0, 58],
    [-1, 58],
  ])('aspect %f gives %f°', (aspect, fov) => {
    expect(fieldOfView(aspect)).toBeCloseTo(fov, 2);
  });
});

describe("the camera's sideways follow", () => {
  const world = straight();
  const ride = (state, { from, metres, speed, lane, dt = 1 / 60 }) => {
    const laterals = [];
    let d = from;
    while (d < from + metres) {
      d += speed * dt;
      state = followStep(state, d, usableLateral(world, d, lane, false), dt);
      laterals.push(state.lateral_m);
    }
    return { state, laterals };
  };

  it('settles a lane change from −1 to +1 on a 6 m road over distance ridden, never past it', () => {
    let state = followStep(null, 100, usableLateral(world, 100, -1, false), 0);
    expect(state.lateral_m).toBeCloseTo(-2.46, 6);
    const { state: after, laterals } = ride(state, { from: 100, metres: 190, speed: 10, lane: 1 });
    expect(Math.abs(after.lateral_m - 2.46)).toBeLessThan(0.25);
    for (let i = 1; i < laterals.length; i++) expect(laterals[i]).toBeGreaterThanOrEqual(laterals[i - 1]);
    expect(Math.max(...laterals)).toBeLessThanOrEqual(2.46 + 1e-9);
    // The same ride taken in coarser frames ends in the same place: the approach is by distance.
    const coarse = ride(state, { from: 100, metres: 190, speed: 10, lane: 1, dt: 1 / 10 });
    expect(coarse.state.lateral_m).toBeCloseTo(after.lateral_m, 1);
  });

  it('still settles a rider standing still, a metre a second', () => {
    let state = followStep(null, 100, -2.46, 0);
    for (let i = 0; i < 60 * 600; i++) state = followStep(state, 100, 2.46, 1 / 60);
    expect(state.lateral_m).toBeCloseTo(2.46, 2);
  });

  it('resets at once on a jump of more than 50 m, also the short way round a loop', () => {
    const state = followStep(null, 100, -2.46, 0);
    expect(followStep(state, 160, 2.46, 1 / 60)).toEqual({ distance_m: 160, lateral_m: 2.46, rate_per_m: 0 });
    expect(followStep(state, 149, 2.46, 1 / 60).lateral_m).toBeLessThan(0);
    // 100 m → 2480 m on a 2500 m loop is 120 m back, a jump; 2590 is 10 m on.
    expect(followStep(state, 2480, 2.46, 1 / 60, 2500).lateral_m).toBe(2.46);
    expect(followStep(state, 2590, 2.46, 1 / 60, 2500).lateral_m).toBeLessThan(0);
  });
});

describe('the averaged heading', () => {
  it('averages across ±π to the road going west, not to east', () => {
    // Westward, weaving slightly, so that the sampled angles flip between near +π and near −π.
    const world = pathWorld(Array.from({ length: 41 }, (_, i) => [-i * 2, i % 2 === 0 ? 0 : 0.05]));
    const heading = averagedHeading(world, 40, false);
    expect(Math.abs(Math.cos(heading) + 1)).toBeLessThan(1e-3);
  });

  it('turns with the road, and is null without one', () => {
    const bend = pathWorld([...Array.from({ length: 50 }, (_, i) => [i * 2, 0]), ...Array.from({ length: 51 }, (_, i) => [100, i * 2])]);
    expect(averagedHeading(bend, 20, false)).toBeCloseTo(0, 6);
    expect(averagedHeading(bend, 100, false)).toBeCloseTo(Math.PI / 4, 1);
    expect(averagedHeading({}, 10, false)).toBeNull();
  });
});

describe('lean', () => {
  it('is atan(v²κ/9.81), capped at 25°', () => {
    expect(leanTarget(10, 0.02)).toBeCloseTo(Math.atan((100 * 0.02) / 9.81), 9);
    expect(leanTarget(-10, 0.02)).toBeCloseTo(leanTarget(10, 0.02), 9);
    expect(leanTarget(20, 0.5)).toBeCloseTo(25 * DEG, 9);
    expect(leanTarget(20, -0.5)).toBeCloseTo(-25 * DEG, 9);
    expect(leanTarget(NaN, 0.1)).toBe(0);
  });

  it('eases toward the target and never rolls faster than the world allows', () => {
    const target = 20 * DEG;
    expect(leanStep(0, target, 1 / 60, 0)).toBeCloseTo(target * (1 - Math.exp(-1 / 15)), 9);
    expect(leanStep(0, target, 1 / 60, 30)).toBeCloseTo((30 * DEG) / 60, 9);
    let lean = 0;
    for (let i = 0; i < 120; i++) lean = leanStep(lean, target, 1 / 60, 30);
    expect(lean).toBeCloseTo(target, 3);
  });

  it('leans into a bend ahead of the rider, and stands up on the straight', () => {
    // A circle of radius 50 m, anticlockwise from above: curvature 1/50.
    const circle = pathWorld(Array.from({ length: 181 }, (_, i) => [50 * Math.cos((i * 2 * Math.PI) / 180), 50 * Math.sin((i * 2 * Math.PI) / 180)]));
    let lean = 0;
    for (let i = 0; i < 300; i++) lean = riderLean(circle, lean, { distance: 60, speed: 10, dt: 1 / 60, loops: true, length: null, maxRollRateDegS: 0 });
    expect(lean).toBeCloseTo(Math.atan(100 / 50 / 9.81), 2);
    expect(riderLean(straight(), 0, { distance: 60, speed: 10, dt: 1 / 60, loops: false, length: 2000, maxRollRateDegS: 0 })).toBe(0);
  });
});

describe('the free camera', () => {
  it('starts ahead of the camera looking back at it', () => {
    const rig = freeStart({ x: 10, y: 5, z: 0 }, { x: 1, y: -0.2, z: 0 });
    expect(rig).toMatchObject({ dist: 200, pitch: 0.5 });
    expect(rig.x).toBeCloseTo(10 + 200 * Math.cos(0.5), 9);
    const { eye } = freeEye(rig, 0);
    expect([eye.x, eye.z]).toEqual([expect.closeTo(10, 6), expect.closeTo(0, 6)]);
  });

  it('keeps pitch within 0.12–1.55 and distance within 25–2600', () => {
    const rig = { x: 0, z: 0, dist: 200, yaw: 0, pitch: 0.5 };
    expect(freeTurn(rig, 0, 10000).pitch).toBe(1.55);
    expect(freeTurn(rig, 0, -10000).pitch).toBe(0.12);
    expect(freeTurn(rig, 100, 0).yaw).toBeCloseTo(-0.5, 9);
    expect(freeZoom(rig, 100000).dist).toBe(2600);
    expect(freeZoom(rig, -100000).dist).toBe(25);
    expect(freeZoom(rig, 100).dist).toBeCloseTo(200 * Math.exp(0.12), 9);
  });

  it('pans and drives by the distance, and stays over the terrain', () => {
    const rig = { x: 0, z: 0, dist: 1000, yaw: 0, pitch: 0.5 };
    expect(freePan(rig, 10, 0)).toMatchObject({ x: -14, z: expect.closeTo(0, 9) });
    // Forward at yaw 0 is toward −z (away from the eye, which sits at +z).
    expect(freeKeys(rig, { forward: true }, 0.5)).toMatchObject({ x: expect.closeTo(0, 9), z: -450 });
    expect(freeKeys(rig, {}, 0.5)).toBe(rig);
    expect(clampRig({ ...rig, x: -900, z: 5000 }, { minX: -500, minZ: -500, maxX: 500, maxZ: 1000 })).toMatchObject({ x: -500, z: 1000 });
  });

  it('streams a window of max(ahead, ceil(2·dist/500)·500)', () => {
    const view = { aheadM: 1500, fogFarMaxM: 3000 };
    expect(flyingWindow(view, 200)).toEqual({ aheadM: 1500, behindM: 1500, fogFarM: 200 + 3000 });
    expect(flyingWindow(view, 1000)).toEqual({ aheadM: 2000, behindM: 2000, fogFarM: 1000 + 4000 });
    expect(flyingWindow(view, 2600).aheadM).toBe(5500);
  });

  it('finds the route point nearest the rig, near by rings and far by every point', () => {
    const points = Array.from({ length: 101 }, (_, i) => ({ x: i * 10, z: 0, distance_m: i * 10 }));
    const index = routeIndex(points);
    expect(nearestRoutePoint(index, 333, 20).distance_m).toBe(330);
    expect(nearestRoutePoint(index, 500, 5000).distance_m).toBe(500);
  });
});
