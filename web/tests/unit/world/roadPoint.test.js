import { describe, expect, it } from 'vitest';
import { roadOf, roadPointAt, roadWidthAt } from '../../../src/world/roadPoint.js';
import { pathWorld } from '../../support/paths.js';

// A square loop of 100 m sides, sampled every 10 m, closing on its start.
function squareLoop() {
  const pts = [];
  const corners = [[0, 0], [100, 0], [100, 100], [0, 100], [0, 0]];
  for (let c = 0; c < 4; c++) {
    const [ax, az] = corners[c];
    const [bx, bz] = corners[c + 1];
    for (let k = 0; k < 10; k++) pts.push([ax + ((bx - ax) * k) / 10, az + ((bz - az) * k) / 10, c]);
  }
  pts.push([0, 0, 0]);
  return pathWorld(pts);
}

describe('the road point at a distance', () => {
  it('interpolates position, height, heading and leeway between samples', () => {
    const world = pathWorld([[0, 0, 10, 2, 4], [10, 0, 20, 4, 6], [10, 10, 20, 4, 6]]);
    const p = roadPointAt(world, 5, false);
    expect(p).toMatchObject({ x: 5, z: 0, y: 15, leeway_left_m: 3, leeway_right_m: 5, distance_m: 5 });
    expect(Math.hypot(p.hx, p.hz)).toBeCloseTo(1, 6);
    // The heading turns through the corner's sample and runs along +z by the next.
    const corner = roadPointAt(world, 10, false);
    expect([corner.hx, corner.hz]).toEqual([expect.closeTo(Math.SQRT1_2, 5), expect.closeTo(Math.SQRT1_2, 5)]);
    const q = roadPointAt(world, 20, false);
    expect([q.hx, q.hz]).toEqual([expect.closeTo(0, 5), expect.closeTo(1, 5)]);
  });

  it('wraps round a loop and clamps an open road to its ends', () => {
    const loop = squareLoop();
    const near = (a, b) => expect([a.x, a.z]).toEqual([expect.closeTo(b.x, 4), expect.closeTo(b.z, 4)]);
    near(roadPointAt(loop, 450), roadPointAt(loop, 50));
    near(roadPointAt(loop, -50), roadPointAt(loop, 350));
    const open = pathWorld([[0, 0], [100, 0]]);
    expect(roadPointAt(open, -20)).toMatchObject({ x: 0, distance_m: 0 });
    expect(roadPointAt(open, 250)).toMatchObject({ x: 100, distance_m: 100 });
    // The loop flag may be given: the same square ridden as an open road stops at its end.
    expect(roadPointAt(loop, 450, false)).toMatchObject({ x: 0, z: 0, distance_m: 400 });
  });

  it('answers nothing for a world without a ridden path', () => {
    for (const world of [{}, { ridden_path: { distance_m: new Float32Array(1), x: new Float32Array(1) } }, null]) {
      expect(roadPointAt(world, 10)).toBeNull();
      expect(roadWidthAt(world, 10, 20)).toBeNaN();
    }
  });
});

describe('the road width', () => {
  // 40 m of a 6 m road, then it widens over 10 m to 10 m, for 60 m more.
  const world = pathWorld([[0, 0, 0, 3, 3], [40, 0, 0, 3, 3], [50, 0, 0, 5, 5], [110, 0, 0, 5, 5]]);

  it('is the two leeways together at the point', () => {
    expect([10, 45, 80].map((d) => roadWidthAt(world, d))).toEqual([6, 8, 10]);
  });

  it('averages over a window by a raised cosine, nothing counting at its ends', () => {
    // A symmetric ramp averages to its middle.
    expect(roadWidthAt(world, 45, 5)).toBeCloseTo(8, 6);
    // The wide road 20 m away is at the window's end, where the weight is 0.
    expect(roadWidthAt(world, 20, 20)).toBeCloseTo(6, 6);
    const mixed = roadWidthAt(world, 40, 20);
    expect(mixed).toBeGreaterThan(6);
    expect(mixed).toBeLessThan(8);
  });

  it('answers the interpolation through the seam it calls', () => {
    const road = roadOf(world, false);
    expect(road.roadWidthAt(80, 0)).toBe(10);
    expect(road.roadWidthAt(45, 5)).toBeCloseTo(8, 6);
  });
});
