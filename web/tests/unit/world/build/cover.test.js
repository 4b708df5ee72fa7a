import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { build_cover, cell_hash, COVER_LEVELS, pack_distant_trees, place_cover, RoadModel, SALTS, sample_raster, way_raster } from '../../../../src/world/build/cover.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { heightTile, lakesideWorld } from '../../../ksw/ground.js';
import { minimalWorld, writeWorld } from '../../../ksw/writer.js';

const contextOf = (desc) => new WorkerWorld(parse_world(writeWorld(desc), { pregrade: false }), register_ground_builders(new BuilderRegistry()));
const gentle = (x, z) => 3 + Math.sin(x / 9) + 0.02 * z;

// A 64 m tile of grass with the route along z = 20 and a 6 m way (no verge: a service way) along z = 40.
function roadside(spacing = 4, extra = {}) {
  const cells = 64 / spacing;
  return minimalWorld({
    terrain: [heightTile('near', 0, 0, cells, spacing, gentle)],
    centreline: Array.from({ length: 101 }, (_, i) => ({ distance_m: i, x: i - 18, y: 0, z: 20 })),
    ways: [{ id: 3, class: 'service', points: [[-10, 40], [80, 40]], width_m: 6 }],
    ...extra,
  });
}

const translations = (group) => Array.from({ length: group?.count ?? 0 }, (_, i) => [group.matrices[i * 16 + 12], group.matrices[i * 16 + 13], group.matrices[i * 16 + 14]]);

describe('ground cover', () => {
  it.each([
    [0, 0, 0, 0],
    [1, 2, SALTS.keep, 0.7205081244464964],
    [-3, 7, SALTS.clump, 0.4121649556327611],
    [12345, -678, SALTS.jitterX, 0.19071089709177613],
  ])('cell_hash(%i, %i, %i) = %f', (x, z, salt, value) => {
    expect(cell_hash(x, z, salt)).toBe(value);
  });

  it.each(COVER_LEVELS.flatMap((level) => [[level, true], [level, false]]))('level %s, raster %s, built twice, gives identical arrays', (level, raster) => {
    const request = { kind: 'near', tile_x: 0, tile_z: 0, level, raster };
    const first = build_cover(contextOf(roadside()), request);
    const second = build_cover(contextOf(roadside()), request);
    expect(first.sprites?.count ?? 0).toBeGreaterThan(0);
    expect(second).toEqual(first);
    expect(Object.keys(first).sort()).toEqual([...(raster ? ['raster'] : []), 'sprites', ...(first.stones ? ['stones'] : [])].sort());
    expect(first.sprites.colors !== undefined).toBe(raster);
  });

  it.each(COVER_LEVELS)('a tile of spacing 20 m gets nothing at level %s', (level) => {
    const context = contextOf(roadside(16, { terrain: [heightTile('near', 0, 0, 4, 20, gentle)] }));
    expect(build_cover(context, { kind: 'near', tile_x: 0, tile_z: 0, level, raster: false })).toEqual({});
  });

  it.each(COVER_LEVELS)('without a raster, nothing at level %s lies within 4.2 m of the centreline', (level) => {
    const context = contextOf(roadside());
    const delivery = build_cover(context, { kind: 'near', tile_x: 0, tile_z: 0, level, raster: false });
    const placed = [...translations(delivery.sprites), ...translations(delivery.stones)];
    expect(placed.length).toBeGreaterThan(0);
    const road = new RoadModel(context.world.centreline);
    for (const [x, , z] of placed) expect(road.distanceWithin(x, z, 10)).toBeGreaterThanOrEqual(4.2);
    // And the near edge of what is placed is close to that limit, not far beyond it.
    expect(Math.min(...placed.map(([x, , z]) => road.distanceWithin(x, z, 10)))).toBeLessThan(5);
  });

  it('at "standard" with a raster, grass less than 1.7 m beyond a way edge gives a stone, short grass or nothing by its keep hash', () => {
    const context = contextOf(roadside());
    const tile = context.tile('near', 0, 0);
    const raster = way_raster(tile, context.wayEdgeIndex());
    const placed = place_cover(tile, context.road, null, raster, 'standard');
    const step = 0.62;
    let nearOneMetre = 0;
    const seen = new Map(placed.map((p) => [`${Math.floor(p.x / step)}:${Math.floor(p.z / step)}`, p]));
    for (let j = 0; j < Math.floor(64 / step); j++) {
      for (let i = 0; i < Math.floor(64 / step); i++) {
        const hx = Math.round(i * step * 100);
        const hz = Math.round(j * step * 100);
        const x = (i + cell_hash(hx, hz, SALTS.jitterX)) * step;
        const z = (j + cell_hash(hx, hz, SALTS.jitterZ)) * step;
        const s = sample_raster(raster.data, raster.size, x, z);
        if (z < 30 || s < 0.2 || s >= 1.7) continue;
        if (Math.abs(s - 1) < 0.15) nearOneMetre += 1;
        const k = cell_hash(hx, hz, SALTS.keep);
        const got = seen.get(`${i}:${j}`);
        if (k < 0.22) expect(got?.kind).toBe('stone');
        else if (k > 0.85) expect([got?.kind, got?.scale]).toEqual(['short', 0.6]);
        else expect(got).toBeUndefined();
      }
    }
    expect(nearOneMetre).toBeGreaterThan(10);
    // The way's edges are at z = 37 and 43; sampled at cell centres, the raster gives the distance beyond them less 1 cm.
    expect(sample_raster(raster.data, raster.size, 32.25, 40.25)).toBeLessThan(0);
    expect(sample_raster(raster.data, raster.size, 32.25, 44.25)).toBeCloseTo(1.24, 1);
    expect(sample_raster(raster.data, raster.size, 32.25, 55.25)).toBeCloseTo(4 - 0.01, 1);
  });

  it('the route\'s own stretches and the verges of carriageways count in the raster; crossings, tunnels and bridges do not', () => {
    const context = contextOf(roadside(4, {
      ridden_path: [
        { distance_m: 0, x: -18, y: 0, z: 20, leeway_left_m: 2, leeway_right_m: 2 },
        { distance_m: 100, x: 82, y: 0, z: 20, leeway_left_m: 2, leeway_right_m: 2 },
      ],
      ways: [
        { id: 1, class: 'primary', points: [[10, -10], [10, 80]], width_m: 4 },
        { id: 2, class: 'crossing', points: [[30, -10], [30, 80]], width_m: 4 },
        { id: 3, class: 'service', points: [[50, -10], [50, 80]], width_m: 4, tunnel: true },
        { id: 4, class: 'footway', points: [[-10, 55], [80, 55]], width_m: 2 },
      ],
      bridges: [{ runs: [{ way: 4, from_m: 40, to_m: 90 }] }],
    }));
    const raster = way_raster(context.tile('near', 0, 0), context.wayEdgeIndex());
    // Sampled at cell centres, a quarter metre beyond whole metres.
    const at = (x, z) => sample_raster(raster.data, raster.size, x + 0.25, z + 0.25);
    expect(at(40, 23)).toBeCloseTo(3.25 - 2.175 - 0.01, 1);
    expect(at(13, 5)).toBeCloseTo(1.25 - 0.175 - 0.01, 1);
    expect(at(30, 5)).toBeGreaterThan(3.9);
    expect(at(50, 5)).toBeGreaterThan(3.9);
    expect(at(5, 57)).toBeCloseTo(1.24, 1);
    expect(at(45, 57)).toBeGreaterThan(3.9);
  });

  it.each([
    // A square of paving 20..30 × 20..30, wound so that it lies on the left of its outline.
    ['paved pavement: its tops clear the cells under them', 'osm', { at: [25, 25], below: 0.01 }, { at: [25, 32.25], near: 2.24 }],
    ['walking-level paving: nothing within 4 m inside its outline, which counts outside', 'walking_level', { at: [25, 28.75], below: 0.01 }, { at: [25, 31.25], near: 1.24 }],
  ])('%s', (_, source, inside, outside) => {
    const square = [[20, 20], [30, 20], [30, 30], [20, 30]];
    const points = square.map(([x, z]) => ({ x_code: x * 1024, z_code: z * 1024, part: 0 }));
    const context = contextOf(roadside(4, {
      ways: [],
      pavement_source: source,
      pavements: [{ chunk_x: 0, chunk_z: 0, points, indices: [0, 1, 2, 0, 2, 3], outline: [0, 3, 3, 2, 2, 1, 1, 0] }],
    }));
    const raster = way_raster(context.tile('near', 0, 0), context.wayEdgeIndex());
    const clear = raster.clearance ?? raster.data;
    expect(raster.clearance !== null).toBe(source === 'walking_level');
    expect(sample_raster(clear, raster.size, ...inside.at)).toBeLessThan(inside.below);
    expect(sample_raster(clear, raster.size, ...outside.at)).toBeCloseTo(outside.near, 1);
  });

  it('refuses a level it does not know', () => {
    expect(() => build_cover(contextOf(roadside()), { kind: 'near', tile_x: 0, tile_z: 0, level: 'ultra', raster: false })).toThrow('ground cover level "ultra" is none of off, low, standard, high');
  });

  it('a missing tile gives no delivery', () => {
    expect(build_cover(contextOf(roadside()), { kind: 'mid', tile_x: 0, tile_z: 0, level: 'high', raster: true })).toBeUndefined();
  });

  it('keeps to the cover classes that carry it: nothing over water', () => {
    const context = contextOf(lakesideWorld());
    const delivery = build_cover(context, { kind: 'near', tile_x: 1, tile_z: 0, level: 'high', raster: true });
    const cover = context.cover('near', 1, 0);
    for (const [x, , z] of translations(delivery.sprites)) {
      const code = cover.classes[Math.floor(z / 3.2) * 40 + Math.floor((x - 128) / 3.2)];
      expect(code).not.toBe(0);
    }
  });
});

describe('distant trees', () => {
  // Trees as stored: positions in 1/65536 of the span, scale and yaw bytes, kind, variant, rank.
  const forest = (trees, extra = {}) =>
    minimalWorld({
      terrain: [heightTile('far', 0, 0, 4, 100, () => 7)],
      distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 400, trees }],
      ...extra,
    });
  const tree = (i, fields = {}) => ({ x: 1000 + i * 500, z: 2000, scale: 0, yaw: 0, rank: 0, ...fields });

  it.each([
    ['scale 1.8', { scale: 255 }, 255 / 256],
    ['scale 1.1', { scale: 0 }, 0],
    ['yaw π', { yaw: 128 }, 128],
    ['yaw π and scale 1.8', { yaw: 128, scale: 255 }, 128 + 255 / 256],
  ])('a tree of %s packs its bytes', (_, fields, packed) => {
    const { silhouettes } = pack_distant_trees(contextOf(forest([tree(0, fields)])), { tile_x: 0, tile_z: 0, mids: [] });
    expect(silhouettes).toHaveLength(1);
    expect(silhouettes[0].trees[1]).toBe(7);
    expect(silhouettes[0].trees[3]).toBe(Math.fround(packed));
  });

  it('groups conifers first, then by variant, kept trees first within a group; heights from the finer tiles', () => {
    const trees = [
      tree(0, { broadleaf: true, variant: 0, rank: 200 }),
      tree(1, { variant: 2, rank: 10 }),
      tree(2, { broadleaf: true, variant: 0, rank: 5 }),
      tree(3, { variant: 1, rank: 250 }),
      tree(4, { variant: 2, rank: 130 }),
      tree(5, { variant: 2, rank: 127 }),
    ];
    const context = contextOf(forest(trees, { terrain: [heightTile('far', 0, 0, 4, 100, () => 7), heightTile('mid', 0, 0, 4, 10, () => 3)] }));
    const { silhouettes } = pack_distant_trees(context, { tile_x: 0, tile_z: 0, mids: [{ kind: 'mid', tile_x: 0, tile_z: 0 }, { kind: 'mid', tile_x: 5, tile_z: 5 }] });
    expect(silhouettes.map(({ kind, variant, count, kept }) => ({ kind, variant, count, kept }))).toEqual([
      { kind: 'conifer', variant: 1, count: 1, kept: 0 },
      { kind: 'conifer', variant: 2, count: 3, kept: 2 },
      { kind: 'broadleaf', variant: 0, count: 2, kept: 1 },
    ]);
    const xs = (group) => Array.from({ length: group.count }, (_, i) => Math.round(group.trees[i * 4]));
    expect(xs(silhouettes[1])).toEqual([Math.round((1500 * 400) / 65536), Math.round((3500 * 400) / 65536), Math.round((3000 * 400) / 65536)]);
    // Every tree stands inside the 40 m mid tile, so its ground is the mid tile's; without it, the far tile's.
    for (const group of silhouettes) for (let i = 0; i < group.count; i++) expect(group.trees[i * 4 + 1]).toBe(3);
    const farOnly = pack_distant_trees(context, { tile_x: 0, tile_z: 0, mids: [] });
    for (const group of farOnly.silhouettes) for (let i = 0; i < group.count; i++) expect(group.trees[i * 4 + 1]).toBe(7);
  });

  it('a list with no tree over a known height gives its groups with count 0', () => {
    // The list spans 4 km, the far tile only its first 400 m.
    const context = contextOf(minimalWorld({
      terrain: [heightTile('far', 0, 0, 4, 100, () => 7)],
      distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 4000, trees: [tree(40, { x: 30000 }), tree(41, { x: 40000, broadleaf: true })] }],
    }));
    const { silhouettes } = pack_distant_trees(context, { tile_x: 0, tile_z: 0, mids: [] });
    expect(silhouettes.map((g) => [g.kind, g.count, g.kept, g.trees.length])).toEqual([['conifer', 0, 0, 0], ['broadleaf', 0, 0, 0]]);
  });

  it.each([
    ['a missing far tile', minimalWorld({ distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 400, trees: [] }] })],
    ['a missing list', minimalWorld({ terrain: [heightTile('far', 0, 0, 4, 100, () => 7)] })],
  ])('%s gives no delivery', (_, desc) => {
    expect(pack_distant_trees(contextOf(desc), { tile_x: 0, tile_z: 0, mids: [] })).toBeUndefined();
  });
});
