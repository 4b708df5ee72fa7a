import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { QuayStep } from '../../../../src/world/build/quayStep.js';
import { build_terrain_tile, COVERED, terrain_tile_mesh, water_subdivision } from '../../../../src/world/build/terrain.js';
import { height_lookup } from '../../../../src/world/build/tileSurface.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { heightTile } from '../../../ksw/ground.js';
import { minimalWorld, writeWorld } from '../../../ksw/writer.js';

const contextOf = (desc) => new WorkerWorld(parse_world(writeWorld(minimalWorld(desc)), { pregrade: false }), register_ground_builders(new BuilderRegistry()));
const flat = (h) => () => h;
const bumpy = (x, z) => 5 + Math.sin(x / 7) * 2 + Math.cos(z / 5) + 0.01 * x * z;
const request = (kind, tile_x, tile_z, finer = []) => ({ kind, tile_x, tile_z, finer });

// A lake of level 9.5 over ground at 10, with a quay along its south side (z = 20.5, off the grid lines).
const LAKE = [[20, 20.5], [80, 20.5], [80, 80], [20, 80]];
const lakeWorld = (extra = {}) => ({
  terrain: [heightTile('near', 0, 0, 100, 1, flat(10))],
  water: [{ level_m: 9.5, polygon: LAKE }],
  water_edges: [{ kind: 'quay', body: 0, ring: 0, from: { vertex: 0, t: 0 }, to: { vertex: 0, t: 1 } }],
  ...extra,
});

function vertex(positions, i) {
  return { x: positions[i * 3], y: positions[i * 3 + 1], z: positions[i * 3 + 2] };
}

// Every ground triangle faces up and is not degenerate; every index names a vertex.
function expectSoundMesh(mesh) {
  const n = mesh.positions.length / 3;
  for (const i of mesh.indices) expect(i).toBeLessThan(n);
  for (let t = 0; t < mesh.groundIndexCount; t += 3) {
    const [a, b, c] = [0, 1, 2].map((k) => vertex(mesh.positions, mesh.indices[t + k]));
    const up = (b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z);
    expect(up).toBeGreaterThan(0);
  }
}

describe('terrain tiles', () => {
  it.each([1, 2, 5])('a plain tile of %i cells: g² vertices and border skirts, 6(g − 1)² ground indices and a sphere', (cells) => {
    const context = contextOf({ terrain: [heightTile('near', 2, -1, cells, 4, bumpy)] });
    const mesh = terrain_tile_mesh(context.tile('near', 2, -1), [], context.quayStep());
    const g = cells + 1;
    const walls = 4 * cells;
    expect(mesh.groundIndexCount).toBe(6 * cells * cells);
    expect(mesh.skirtSources.length).toBe(4 * walls);
    const delivery = build_terrain_tile(context, request('near', 2, -1));
    expect(delivery.positions.length).toBe(3 * (g * g + 4 * walls));
    expect(delivery.uvs.length).toBe(2 * (g * g + 4 * walls));
    expect(delivery.normals.length).toBe(delivery.positions.length);
    expect(delivery.indices.length).toBe(6 * cells * cells + 6 * walls);
    const [cx, cy, cz, radius] = delivery.sphere;
    for (let i = 0; i < delivery.positions.length / 3; i++) {
      const p = vertex(delivery.positions, i);
      expect(Math.hypot(p.x - cx, p.y - cy, p.z - cz)).toBeLessThanOrEqual(radius + 1e-6);
    }
    // Skirts hang half a spacing below their source, and copy its UV and normal.
    const first = g * g;
    for (let i = 0; i < mesh.skirtSources.length; i++) {
      const source = mesh.skirtSources[i];
      const drop = delivery.positions[source * 3 + 1] - delivery.positions[(first + i) * 3 + 1];
      expect([0, 2]).toContainEqual(Math.round(drop * 1e4) / 1e4);
      expect([...delivery.uvs.subarray((first + i) * 2, (first + i) * 2 + 2)]).toEqual([...delivery.uvs.subarray(source * 2, source * 2 + 2)]);
      expect([...delivery.normals.subarray((first + i) * 3, (first + i) * 3 + 3)]).toEqual([...delivery.normals.subarray(source * 3, source * 3 + 3)]);
    }
  });

  it.each([
    [5, 1],
    [10, 2],
    [40, 8],
    [50, 8],
  ])('a cell of spacing %i m near water is subdivided %i times a side', (spacing, m) => {
    expect(water_subdivision(spacing)).toBe(m);
    // One cell whose far corner reaches into a lake: only a subdivided cell can dip there.
    const size = spacing;
    const context = contextOf({
      terrain: [heightTile('near', 0, 0, 1, spacing, flat(10))],
      water: [{ level_m: 9.5, polygon: [[size * 0.3, size * 0.3], [size * 3, size * 0.3], [size * 3, size * 3], [size * 0.3, size * 3]] }],
    });
    const mesh = terrain_tile_mesh(context.tile('near', 0, 0), [], context.quayStep());
    const extra = mesh.positions.length / 3 - 4 - mesh.skirtSources.length;
    expect(extra).toBe(m === 1 ? 0 : (m + 1) ** 2 - 4);
    expect(mesh.groundIndexCount).toBe(6 * m * m);
    expectSoundMesh(mesh);
  });

  it('a near tile inside a mid tile makes holes in the mid tile, with skirts round them', () => {
    const context = contextOf({ terrain: [heightTile('mid', 0, 0, 6, 10, bumpy), heightTile('near', 1, 1, 4, 5, bumpy)] });
    const mid = context.tile('mid', 0, 0);
    const mesh = terrain_tile_mesh(mid, [context.tile('near', 1, 1)], context.quayStep());
    const covered = [];
    mesh.cellKinds.forEach((kind, cell) => kind === COVERED && covered.push([Math.floor(cell / 6), cell % 6]));
    expect(covered).toEqual([[2, 2], [2, 3], [3, 2], [3, 3]]);
    expect(mesh.groundIndexCount).toBe(6 * (36 - 4));
    // 24 walls on the tile's border and 8 round the hole.
    expect(mesh.skirtSources.length).toBe(4 * (24 + 8));
    for (let t = 0; t < mesh.groundIndexCount; t += 3) {
      const [a, b, c] = [0, 1, 2].map((k) => vertex(mesh.positions, mesh.indices[t + k]));
      const cx = (a.x + b.x + c.x) / 3;
      const cz = (a.z + b.z + c.z) / 3;
      expect(cx > 20 && cx < 40 && cz > 20 && cz < 40).toBe(false);
    }
    const holeWalls = [];
    for (let i = 0; i < mesh.skirtSources.length; i++) {
      const p = vertex(mesh.positions, 49 + i);
      if (p.x >= 20 && p.x <= 40 && p.z >= 20 && p.z <= 40) holeWalls.push(p);
    }
    expect(holeWalls.length).toBe(8 * 4);
    // A tile that is not finer makes no hole.
    expect(terrain_tile_mesh(mid, [context.tile('mid', 0, 0)], context.quayStep()).groundIndexCount).toBe(6 * 36);
  });

  it.each([
    ['deep inside, far from every edge', 50, 50, 9],
    ['5 m from a natural shore', 50, 75, 9.25],
    ['5 m from the west shore', 25, 50, 9.25],
    ['2 m from a natural shore', 22, 60, 9.4],
    ['4.5 m from the quay', 50, 25, 9],
    ['8.5 m from the quay', 60, 29, 9],
    ['outside the lake', 50, 10, 10],
  ])('ground %s lies at the right height', (_, x, z, height) => {
    const context = contextOf(lakeWorld());
    const delivery = build_terrain_tile(context, request('near', 0, 0));
    expect(delivery.positions[(z * 101 + x) * 3 + 1]).toBeCloseTo(height, 5);
    expect(context.quayStep().drawnGroundAt(x, z)).toBeCloseTo(height, 5);
  });

  it('cuts the grid along a quay: both sides of the wall, land at 10 and water at 9, on one line', () => {
    const context = contextOf(lakeWorld());
    const mesh = terrain_tile_mesh(context.tile('near', 0, 0), [], context.quayStep());
    expectSoundMesh(mesh);
    const onQuay = new Set();
    for (let i = 101 * 101; i < mesh.positions.length / 3 - mesh.skirtSources.length; i++) {
      const p = vertex(mesh.positions, i);
      if (Math.abs(p.z - 20.5) < 1e-4 && p.x > 21 && p.x < 79) onQuay.add(Math.round(p.y * 1000) / 1000);
    }
    expect([...onQuay].sort((a, b) => a - b)).toEqual([9, 10]);
  });

  it.each([
    ['a missing finer tile', request('mid', 0, 0, [{ kind: 'near', tile_x: 9, tile_z: 9 }])],
    ['a missing tile', request('mid', 1, 0)],
  ])('%s gives no delivery', (_, job) => {
    const context = contextOf({ terrain: [heightTile('mid', 0, 0, 4, 10, bumpy)] });
    expect(build_terrain_tile(context, job)).toBeUndefined();
  });

  it.each([
    ['side by side in x', [1, 0], (g, i) => [i * g + (g - 1), i * g]],
    ['side by side in z', [0, 1], (g, i) => [(g - 1) * g + i, i]],
  ])('two neighbouring tiles %s have equal normals along their shared edge', (_, [dx, dz], pair) => {
    const context = contextOf({
      terrain: [heightTile('near', 0, 0, 8, 4, bumpy), heightTile('near', dx, dz, 8, 4, bumpy)],
      water: [{ level_m: 6, polygon: [[10, 10], [60, 14], [40, 50]] }],
    });
    const a = build_terrain_tile(context, request('near', 0, 0));
    const b = build_terrain_tile(context, request('near', dx, dz));
    // The edge's two ends would need the diagonal tiles too; without them their normals stay as computed.
    for (let i = 1; i < 8; i++) {
      const [ia, ib] = pair(9, i);
      expect([...a.positions.subarray(ia * 3, ia * 3 + 3)]).toEqual([...b.positions.subarray(ib * 3, ib * 3 + 3)]);
      expect([...a.normals.subarray(ia * 3, ia * 3 + 3)]).toEqual([...b.normals.subarray(ib * 3, ib * 3 + 3)]);
    }
  });

  it.each([
    ['a run that starts and ends on one ring vertex', { from: { vertex: 0, t: 1 }, to: { vertex: 1, t: 0 } }, []],
    ['a ring with a repeated point', { from: { vertex: 0, t: 0 }, to: { vertex: 2, t: 0 } }, [[20, 20.5], [20, 20.5], [80, 20.5], [80, 80], [20, 80]]],
  ])('skips degenerate quay segments without error: %s', (_, run, polygon) => {
    const context = contextOf(lakeWorld({
      water: [{ level_m: 9.5, polygon: polygon.length ? polygon : LAKE }],
      water_edges: [{ kind: 'quay', body: 0, ring: 0, ...run }],
    }));
    const quay = context.quayStep();
    for (const seg of quay.segments) expect((seg.bx - seg.ax) ** 2 + (seg.bz - seg.az) ** 2).toBeGreaterThan(1e-12);
    expectSoundMesh(terrain_tile_mesh(context.tile('near', 0, 0), [], quay));
  });

  it('a quay that ends inside a cell, on a slant, still gives a sound mesh with its step', () => {
    const context = contextOf({
      terrain: [heightTile('near', 0, 0, 10, 4, bumpy)],
      water: [{ level_m: 7, polygon: [[3.3, 5.1], [30.7, 9.9], [26.2, 33.4], [6.1, 28.8]] }],
      water_edges: [{ kind: 'quay', body: 0, ring: 0, from: { vertex: 0, t: 0.1 }, to: { vertex: 1, t: 0.55 } }],
    });
    const quay = context.quayStep();
    expect(quay.quaySegmentsIn(0, 0, 40, 40).map((s) => [s.freeA, s.freeB])).toEqual([[true, false], [false, true]]);
    const mesh = terrain_tile_mesh(context.tile('near', 0, 0), [], quay);
    expectSoundMesh(mesh);
    const cut = [...mesh.cellKinds].filter((kind) => kind === 2).length;
    expect(cut).toBeGreaterThan(0);
  });

  it.each([
    ['a way of one point', { ways: [{ id: 1, class: 'path', points: [[0, 0]], width_m: 2 }], bridges: [{ runs: [{ way: 1, from_m: 0, to_m: 1 }] }] }, 'way 0 has 1 points; a way needs two or more'],
    ['a water edge naming a body the world lacks', { water_edges: [{ kind: 'quay', body: 3, ring: 0, from: { vertex: 0 }, to: { vertex: 1 } }] }, 'water edge 0 names water body 3, but the world has 1'],
    ['a water edge past the ring', { water_edges: [{ kind: 'quay', body: 0, ring: 0, from: { vertex: 0 }, to: { vertex: 9 } }] }, 'water edge 0 to names vertex 9 of a ring of 4'],
    ['a body without a level', { water: [{ polygon: LAKE }] }, 'water body 0 level_m is not a finite number: absent'],
    ['a bridge over a way the world lacks', { bridges: [{ runs: [{ way: 5, from_m: 0, to_m: 3 }], beneath: { kind: 'water', body: 0 } }] }, 'bridge 0 run 0 names way 5, which the world lacks'],
  ])('refuses %s in the world\'s words', (_, extra, message) => {
    const context = contextOf(lakeWorld(extra));
    expect(() => build_terrain_tile(context, request('near', 0, 0))).toThrow(message);
  });

  it('lowers the ground under a bridge deck over water the full half metre', () => {
    const context = contextOf(lakeWorld({
      water_edges: [],
      ways: [{ id: 7, class: 'residential', points: [[50, 0], [50, 100]], width_m: 6 }],
      bridges: [{ runs: [{ way: 7, from_m: 10, to_m: 90 }], beneath: { kind: 'water', body: 0 } }],
    }));
    const quay = context.quayStep();
    expect(quay.empty).toBe(false);
    // 2 m from the west shore would be 9.4; 3.9 m from the deck's centreline lies within its reach.
    expect(quay.capAt(46.1, 70)).toBeCloseTo(9, 6);
    expect(quay.capAt(22, 70)).toBeCloseTo(9.4, 6);
    expect(QuayStep.of(parse_world(writeWorld(minimalWorld()), { pregrade: false })).empty).toBe(true);
  });
});

describe('the ground height lookup', () => {
  // Two 4 m tiles side by side under a 16 m one; the coarse tile has its own heights.
  const fine = (x, z) => x + 2 * z;
  const tiles = [heightTile('mid', -1, 0, 4, 16, () => 100), heightTile('near', -1, 0, 4, 4, fine), heightTile('near', 0, 0, 4, 4, fine)];
  const at = height_lookup(tiles);

  it.each([
    ['inside a fine tile', 5, 3, fine(5, 3)],
    ['on the edge two fine tiles share', 0, 7, fine(0, 7)],
    ['on the far edge of the last fine tile', 16, 16, fine(16, 16)],
    ['on the coarse tile only', -40, 10, 100],
    ['on no tile', 40, 10, null],
  ])('%s', (_, x, z, want) => {
    expect(at(x, z)).toBe(want);
  });
});
