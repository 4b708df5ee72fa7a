import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { key_home, register_structure_builders } from '../../../../src/world/build/chunks.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { pathLength, roadPointAt } from '../../../../src/world/roadPoint.js';
import { ChunkIndex } from '../../../../src/world/stream/chunkIndex.js';
import { rangesBox, wantedCover, wantedDistant, wantedPavements, wantedTerrain } from '../../../../src/world/stream/wanted.js';
import { mustStream, routeWindow, VIEW_DISTANCES, windowRanges } from '../../../../src/world/stream/windows.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { worldFiles } from '../../../worlds/make-worlds.js';
import { testStructures } from '../../../support/structures.js';

const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
const length = pathLength(world);
const near = routeWindow(VIEW_DISTANCES.near);

function terrainAt(at, window = near, explicit = false) {
  const box = rangesBox(world, windowRanges(at, window, length, true), true);
  return wantedTerrain(world.terrain, box, { explicit, point: roadPointAt(world, at, true) });
}

describe('route windows', () => {
  it.each([
    ['a loop across its end', 2450, near, 2500, true, [[2330, 2500], [0, 1150]]],
    ['a loop behind its start', 50, near, 2500, true, [[2430, 2500], [0, 1250]]],
    ['a loop inside', 500, near, 2500, true, [[380, 1700]]],
    ['a window longer than the loop', 100, { behindM: 120, aheadM: 3000 }, 2500, true, [[0, 2500]]],
    ['an open route at its start', 50, near, 2500, false, [[0, 1250]]],
    ['an open route near its end', 2000, near, 2500, false, [[1880, 2500]]],
    ['no route', 0, near, 0, true, []],
  ])('%s', (_, at, window, routeLength, loops, ranges) => {
    expect(windowRanges(at, window, routeLength, loops)).toEqual(ranges);
  });

  it('takes an explicit window over the view distance', () => {
    expect(routeWindow(VIEW_DISTANCES.far)).toEqual({ behindM: 120, aheadM: 3000 });
    expect(routeWindow(VIEW_DISTANCES.far, { behindM: 50, aheadM: 400, fogFarM: 300 })).toEqual({ behindM: 50, aheadM: 400 });
  });

  it('streams only when work is pending or the rider moved 4 m', () => {
    expect(mustStream(false, 103.9, 100)).toBe(false);
    expect(mustStream(false, 96.1, 100)).toBe(false);
    expect(mustStream(false, 104, 100)).toBe(true);
    expect(mustStream(true, 100, 100)).toBe(true);
    expect(mustStream(false, 0, -Infinity)).toBe(true);
  });
});

describe('wanted sets over tw-place', () => {
  it('names a coarse tile by the finer tiles over it, and changes the name back when they leave', () => {
    const small = { behindM: 20, aheadM: 20 };
    const far = (list) => list.find((w) => w.base === 'far:0:0');
    const start = far(terrainAt(100, small, true));
    const away = far(terrainAt(1250, small, true));
    expect(start.identity).toMatch(/^far:0:0#.*near:0:0/);
    expect(away.identity).not.toContain('near:0:0');
    expect(far(terrainAt(100, small, true)).identity).toBe(start.identity);
    expect(start.key).toBe(`terrain:${start.identity}`);
    expect(start.job.request.finer).toContainEqual({ kind: 'near', tile_x: 0, tile_z: 0 });
    // The identity's list is sorted and comma-joined.
    const listed = start.identity.split('#')[1].split(',');
    expect(listed).toEqual([...listed].sort());
  });

  it('wants cover and pavements nearest first, and no distant forest at tree detail "low"', () => {
    const terrain = terrainAt(100);
    const point = roadPointAt(world, 100, true);
    const cover = wantedCover(world, terrain, { at: 100, length, loops: true, point, level: 'standard' });
    expect(cover.length).toBeGreaterThan(1);
    expect(cover.every((c) => c.tile.spacing_m <= 12)).toBe(true);
    expect(cover.map((c) => c.near)).toEqual(cover.map((c) => c.near).sort((a, b) => a - b));
    expect(cover[0].key).toBe('cover:near:0:-1:standard:raster');
    expect(wantedCover(world, terrain, { at: 100, length, loops: true, point, level: 'off' })[0].key).toBe('cover:near:0:-1:off:plain');
    expect(wantedPavements(world, point).map((p) => p.key)).toEqual(['0:0']);
    expect(wantedPavements(world, { x: 700, z: 700 })).toEqual([]);
    expect(wantedDistant(world, terrain, 'standard').map((d) => d.key)).toEqual(['distant:far:2:0|']);
    expect(wantedDistant(world, terrain, 'low')).toEqual([]);
  });
});

describe('the chunk index over tw-place', () => {
  const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures());
  const builder = new WorkerWorld(world, registry).chunkBuilder('test', 'standard');
  const index = ChunkIndex.of(builder, { length, loops: true });
  const wantedAt = (at, window = near) => index.nearestFirst(index.wanted(windowRanges(at, window, length, true)), at);
  // The two buildings near the start, seen again from the last leg: home 0, pass 2.
  const twoPass = [...index.keys.keys()].find((key) => key_home(key) === 0 && index.passes(key).join() === '2');

  it('places the building between the first and last legs in chunk 0 with a pass in chunk 2', () => {
    expect(twoPass).toBeGreaterThan(4096);
    expect(builder.buildingsIn(twoPass).map((b) => b.osm_id)).toEqual([5000, 5001]);
  });

  it('wants a two-pass key while either pass is in the window, and while the rider is in chunk 1', () => {
    const short = { behindM: 50, aheadM: 300 };
    expect(wantedAt(100, short)).toContain(twoPass);
    expect(wantedAt(2100, short)).toContain(twoPass);
    expect(wantedAt(1300, short)).not.toContain(twoPass);
    // In chunk 1 with the near window, chunk 2 is ahead: the key stays.
    expect(wantedAt(1500)).toContain(twoPass);
  });

  it('orders the asks nearest first across the wrap', () => {
    const at2450 = wantedAt(2450);
    expect(at2450.slice(0, 2).map(key_home)).toEqual([2, 2]);
    // Chunk 0 is one chunk away across the start line, chunk 1 two.
    expect(at2450.indexOf(0)).toBeLessThan(at2450.indexOf(1));
    expect(at2450.map((k) => index.chunksAway(k, 2450))).toEqual([...at2450.map((k) => index.chunksAway(k, 2450))].sort((a, b) => a - b));
  });
});
