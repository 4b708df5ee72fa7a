import { describe, expect, it } from 'vitest';
import { world_streams, world_weirs } from '../../../../src/world/build/layout.js';
import { LOOKS } from '../../../../src/world/sky/looks.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { BANK_ACROSS, BANK_SHADES, bankGeometry, reflectingBodies, waterGeometry } from '../../../../src/world/water/mesh.js';
import { lightLevels } from '../../../../src/world/water/surface.js';
import { weirGeometry, weirStepCount, weirStoneColour, WEIR_GREY } from '../../../../src/world/water/weirs.js';
import { worldFiles } from '../../../worlds/make-worlds.js';

const place = () => parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });

// The vertices of a geometry as records of its attributes.
function vertices(geometry) {
  const p = geometry.getAttribute('position');
  const out = [];
  for (let i = 0; i < p.count; i++) {
    out.push({ x: p.getX(i), y: p.getY(i), z: p.getZ(i), level: geometry.getAttribute('level').getX(i), edge: geometry.getAttribute('edge').getX(i), flow: [geometry.getAttribute('flow').getX(i), geometry.getAttribute('flow').getY(i)] });
  }
  return out;
}

describe('the water mesh of tw-place', () => {
  const world = place();
  const { geometry, triangles } = waterGeometry(world);
  const all = vertices(geometry);

  it('lays its lakes at their levels plus the lift, faces up, with no flow', () => {
    const lakes = all.filter((v) => v.flow[0] === 0 && v.flow[1] === 0);
    expect([...new Set(lakes.map((v) => v.y.toFixed(2)))].sort()).toEqual(['10.05', '12.05']);
    expect(lakes.every((v) => v.edge === 1)).toBe(true);
    // Every triangle turns up (anticlockwise seen from above).
    const index = geometry.index.array;
    for (let t = 0; t < index.length; t += 3) {
      const [a, b, c] = [index[t], index[t + 1], index[t + 2]].map((i) => all[i]);
      const up = (b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z);
      expect(up).toBeGreaterThanOrEqual(-1e-6);
    }
    expect(triangles).toBe(index.length / 3);
  });

  it('makes its 3 m stream a ribbon of four vertices a point, flowing downstream', () => {
    const stream = all.filter((v) => v.flow[0] !== 0 || v.flow[1] !== 0);
    expect(stream).toHaveLength(4 * 4);
    // The first point (−60, 120) at level 14, the stream running +z as its levels fall.
    expect(stream.slice(0, 4).map((v) => [+(v.x + 60).toFixed(3), v.edge, v.level])).toEqual([[1.5, 0, 14], [1.2, 1, 14], [-1.2, 1, 14], [-1.5, 0, 14]]);
    expect(stream[0].y).toBeCloseTo(14.05, 6);
    expect(stream[0].flow[0]).toBeCloseTo(0, 6);
    expect(stream[0].flow[1]).toBeCloseTo(1, 6);
  });

  it('flows back along a stream whose levels rise along its points', () => {
    const world = { streams: [{ points: [[0, 0], [10, 0]], width_m: 1, levels_m: [3, 4] }] };
    const v = vertices(waterGeometry(world).geometry);
    expect(v[0].flow).toEqual([-1, -0]);
    // Half a metre wide each side: the fade is half of it, 0.25 m.
    expect(v.slice(0, 4).map((p) => +p.z.toFixed(3))).toEqual([-0.5, -0.25, 0.25, 0.5]);
  });

  it('records each lake’s reflecting box from its level to the lifted surface', () => {
    const boxes = reflectingBodies(world);
    expect(boxes.map((b) => [b.level, b.box.min.y, b.box.max.y])).toEqual([[10, 10, 10.05], [12, 12, 12.05]]);
    expect(boxes[0].box.min.x).toBeLessThan(700 - 40);
    expect(boxes[0].box.max.x).toBeGreaterThan(700 + 40);
  });

  it('shades the bank band at its offsets across the stream', () => {
    const band = bankGeometry(world, () => 5);
    const p = band.getAttribute('position');
    const c = band.getAttribute('color');
    // Left of the stream (it runs +z) lies at −x.
    const first = Array.from({ length: 7 }, (_, k) => [+(p.getX(k) + 60).toFixed(3), +c.getX(k).toFixed(3)]);
    expect(first).toEqual([[-2.5, 1], [-2, 0.4], [-1.5, 0.15], [0, 0.15], [1.5, 0.15], [2, 0.4], [2.5, 1]]);
    expect(BANK_ACROSS).toHaveLength(BANK_SHADES.length);
    expect(p.getY(0)).toBeCloseTo(5.04, 6);
  });
});

describe('the weirs', () => {
  it.each([
    [0.5, 1],
    [0.6, 1],
    [1.19, 1],
    [1.3, 2],
    [2.4, 4],
  ])('a drop of %s m has %s steps', (drop, steps) => {
    expect(weirStepCount(10 + drop, 10)).toBe(steps);
  });

  it('stands tw-place’s 0.6 m weir as one step of stone with white water over it', () => {
    const world = place();
    const { stones, white, steps } = weirGeometry(world);
    expect(steps).toBe(1);
    stones.computeBoundingBox();
    const b = stones.boundingBox;
    // Across the 6 m line at z = 240, one metre downstream (+z), from the bed up to the lip.
    expect([b.min.x, b.max.x, b.min.z, b.max.z, b.max.y].map((v) => +v.toFixed(3))).toEqual([-63, -57, 240, 241, 13.2]);
    white.computeBoundingBox();
    expect(white.boundingBox.max.y).toBeCloseTo(13.24, 6);
    expect(white.boundingBox.min.y).toBeCloseTo(12.64, 6);
  });

  it('takes the vernacular’s stone, or our grey without one', () => {
    const provider = { vernacular_pack: (v) => (v === 'stony' ? { city_features: { stone_colour: [0.6, 0.5, 0.4] } } : {}) };
    expect(weirStoneColour(provider, 'stony')).toEqual([0.6, 0.5, 0.4]);
    expect(weirStoneColour(provider, 'plain')).toBe(WEIR_GREY);
    expect(weirStoneColour(undefined, null)).toBe(WEIR_GREY);
  });
});

describe('the stream and weir records', () => {
  it.each([
    [{ streams: [{ points: [[0, 0], [1, 0]], width_m: 2, levels_m: [1] }] }, 'stream 0 levels_m is not one level a point'],
    [{ streams: [{ points: [[0, 0]], width_m: 2, levels_m: [1] }] }, 'stream 0 has 1 points; a stream needs two or more'],
    [{ streams: [{ points: [[0, 0], [1, 0]], width_m: 0, levels_m: [1, 1] }] }, 'stream 0 width_m is not above 0: 0'],
    [{ streams: [{ points: [[0, 0], [1, 'x']], width_m: 1, levels_m: [1, 1] }] }, 'stream 0 points point 1 z is not a finite number: "x"'],
    [{ streams: {} }, "the world's streams is not a list"],
    [{ weirs: [{ line: [[0, 0]], upper_m: 2, lower_m: 1 }] }, 'weir 0 line has 1 points; a weir runs between two'],
    [{ weirs: [{ line: [[0, 0], [1, 0]], upper_m: 1, lower_m: 2 }] }, 'weir 0 lower_m 2 lies above its upper_m 1'],
    [{ weirs: [{ line: [[0, 0], [1, 0]], lower_m: 2 }] }, 'weir 0 upper_m is not a finite number: absent'],
    [{ weirs: [7] }, 'weir 0 is not an object'],
  ])('refuses %j', (world, message) => {
    expect(() => {
      world_streams(world);
      world_weirs(world);
    }).toThrow(message);
  });

  it('reads tw-place’s stream and weir', () => {
    const world = place();
    expect(world_streams(world)[0]).toMatchObject({ width: 3, levels: [14, 13.2, 12.6, 12] });
    expect(world_weirs(world)[0]).toMatchObject({ upper: 13.2, lower: 12.6, line: [{ x: -63, z: 240 }, { x: -57, z: 240 }] });
  });
});

describe('the surface’s light levels', () => {
  it('add up to 1 at midday and less at night', () => {
    const noon = lightLevels(LOOKS.midday);
    expect(noon.sun + noon.sky).toBeCloseTo(1, 12);
    const night = lightLevels(LOOKS.night);
    expect(night.sun + night.sky).toBeLessThan(0.5);
    expect(night.sun).toBeGreaterThan(0);
  });
});
