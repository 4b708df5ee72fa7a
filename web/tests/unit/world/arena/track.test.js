import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { ArenaKit } from '../../../../src/world/arena/kit.js';
import { buildTrack, chevronPlaces, LANE_LINES, lengthAt, offsetOf, pointAt, stadium, TRACK_STEPS } from '../../../../src/world/arena/track.js';

const OVAL = [167.75, 83.36];

describe('the stadium track', () => {
  it('of [167.75, 83.36] has straights of 84.39 m, a radius of 36.8 m and a 400 m middle line', () => {
    const shape = stadium(OVAL);
    expect(shape.s).toBeCloseTo(84.39, 6);
    expect(shape.r).toBeCloseTo(36.8, 6);
    expect(Math.abs(shape.length - 400)).toBeLessThan(0.01);
    // Walked finely, the middle line measures the same.
    let walked = 0;
    let last = pointAt(shape, 0);
    for (let i = 1; i <= 40000; i++) {
      const p = pointAt(shape, (i / 40000) * shape.length);
      walked += Math.hypot(p.x - last.x, p.z - last.z);
      last = p;
    }
    expect(Math.abs(walked - 400)).toBeLessThan(0.01);
    expect(lengthAt(shape, 5)).toBeCloseTo(shape.length + 10 * Math.PI, 9);
  });

  it('keeps every offset point at that offset, the line closing on itself', () => {
    const shape = stadium(OVAL);
    for (const u of [0, 30, 84.39, 100, 150, 200, 260, 333, 399.9]) {
      for (const offset of [-5.48, 0, 4.88, 40]) {
        const p = pointAt(shape, u, offset);
        expect(offsetOf(shape, p.x, p.z)).toBeCloseTo(offset, 6);
        expect(Math.hypot(p.hx, p.hz)).toBeCloseTo(1, 9);
      }
    }
    const start = pointAt(shape, 0);
    const end = pointAt(shape, shape.length - 1e-9);
    expect(Math.hypot(end.x - start.x, end.z - start.z)).toBeLessThan(1e-6);
  });

  it('draws nine lane lines every 1.22 m from −4.88 m, the outer two white, and 20 chevrons, 10 a bend', () => {
    expect(LANE_LINES.map((l) => Number(l.offset.toFixed(2)))).toEqual([-4.88, -3.66, -2.44, -1.22, 0, 1.22, 2.44, 3.66, 4.88]);
    expect(LANE_LINES.map((l) => l.white)).toEqual([true, false, false, false, false, false, false, false, true]);
    const shape = stadium(OVAL);
    const places = chevronPlaces(shape);
    expect(places).toHaveLength(20);
    // Half on the bend round +x, half round −x, all 0.9 m inside the inner edge.
    expect(places.filter((p) => p.x > shape.s / 2).length).toBe(10);
    expect(places.filter((p) => p.x < -shape.s / 2).length).toBe(10);
    for (const p of places) expect(offsetOf(shape, p.x, p.z)).toBeCloseTo(-6.38, 6);
  });

  it('builds its ribbons at 240 steps, facing up, and the chevrons as 20 quads', () => {
    const { meshes } = buildTrack(new ArenaKit({ makeCanvas: () => null }), OVAL);
    const byName = (name) => meshes.filter((m) => m.name === name);
    expect(byName('lane-line')).toHaveLength(9);
    const surface = byName('track-surface')[0].geometry;
    expect(surface.attributes.position.count).toBe((TRACK_STEPS + 1) * 2);
    const normal = new THREE.Vector3();
    const tri = new THREE.Triangle();
    const pos = surface.attributes.position;
    const index = surface.index.array;
    for (let i = 0; i < index.length; i += 3 * 37) {
      tri.setFromAttributeAndIndices(pos, index[i], index[i + 1], index[i + 2]).getNormal(normal);
      expect(normal.y).toBeGreaterThan(0.99);
    }
    expect(byName('track-chevrons')[0].geometry.attributes.position.count).toBe(80);
  });

  it.each([
    ['one number', [100]],
    ['words', ['a', 'b']],
    ['too narrow for its lanes', [100, 9]],
    ['shorter than its bends', [40, 83.36]],
  ])('refuses a size of %s in words', (_, size) => {
    expect(() => stadium(size)).toThrow(/^a track oval/);
  });
});
