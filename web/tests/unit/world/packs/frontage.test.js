import { describe, expect, it } from 'vitest';
import { normalOf, outward } from '../../../../src/world/packs/dress/geometry.js';
import { FrontageIndex } from '../../../../src/world/packs/frontage.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { writeWorld } from '../../../ksw/writer.js';
import { describe as street } from '../../../worlds/tw-street.js';

const world = parse_world(writeWorld(street()), { pregrade: false });
const index = new FrontageIndex(world);
const wallsOf = (b) => {
  const ring = outward(b.footprint);
  return ring.map((a, i) => {
    const c = ring[(i + 1) % ring.length];
    return { a, c, faces: index.faces(a, c, normalOf(a[0], a[1], c[0], c[1])) };
  });
};

describe('the frontage index', () => {
  it("finds tw-street's street walls: each building's wall on the building line, and no back wall", () => {
    for (const b of world.buildings.filter((x) => !x.parts)) {
      const walls = wallsOf(b);
      const onLine = walls.filter((w) => w.a[1] === w.c[1] && Math.abs(w.a[1]) === 8);
      const back = walls.filter((w) => w.a[1] === w.c[1] && Math.abs(w.a[1]) > 8);
      expect(onLine.map((w) => w.faces), `building ${b.osm_id}`).toEqual(onLine.map(() => true));
      expect(back.some((w) => w.faces), `building ${b.osm_id}`).toBe(false);
    }
  });

  it.each([
    ['a wall 20 m from the street, facing it', [[0, 28], [10, 28]], [0, 0, -1], 30, true],
    ['the same wall beyond the reach', [[0, 28], [10, 28]], [0, 0, -1], 15, false],
    ['a wall facing away', [[10, 28], [0, 28]], [0, 0, 1], 30, false],
  ])('tells %s', (_, [a, b], n, reach, expected) => {
    expect(index.faces(a, b, n, reach)).toBe(expected);
  });

  it('answers null in a world without streets', () => {
    expect(new FrontageIndex({ ways: [] }).faces([0, 0], [1, 0], [0, 0, -1])).toBeNull();
  });
});
