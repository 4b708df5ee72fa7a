import { describe, expect, it } from 'vitest';
import { WorldFileError, parse_world, world_loops, world_route_length, wrap_world_distance } from '../../../src/world/worldFile.js';
import { layoutWorld, minimalWorld, writeWorld } from '../../ksw/writer.js';

const ascii = (text) => [...text].map((c) => c.charCodeAt(0));
const u32le = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24];

function failure(bytes, options = { pregrade: false }) {
  try {
    parse_world(bytes, options);
  } catch (err) {
    expect(err).toBeInstanceOf(WorldFileError);
    return err.message;
  }
  throw new Error('the file was accepted');
}

const tile = (extra) => ({ kind: 'near', cells: 1, spacing_m: 10, tile_x: 0, tile_z: 0, heights: [0, 0, 0, 0], ...extra });
const chunk = (points, extra) => ({ chunk_x: 0, chunk_z: 0, points, indices: [0, 0, 0], ...extra });
const point = (code = 0) => ({ x_code: code, z_code: code });
const building = (extra) => ({ use_class: 'house', use_source: 'osm', footprint: [[0, 0], [4, 0], [4, 4]], ...extra });
const roofPart = (roof) => ({ footprint: [[0, 0], [1, 0], [1, 1]], roof });

describe('parse_world: hand-made bytes', () => {
  it.each([
    ['a 7-byte file', [...ascii('KSW1'), 0, 0, 0], 'not a world file: too short for a header'],
    ['other letters', [...ascii('KSX1'), 2, 0, 0, 0, ...ascii('{}')], 'not a world file: expected KSW1, found KSX1'],
    ['a header past the end', [...ascii('KSW1'), ...u32le(100), ...ascii('{"format_version":64}')], 'world file is truncated: header declares 108 bytes, 29 present'],
    ['a header length past 2 GiB', [...ascii('KSW1'), ...u32le(0xffffffff), 0], 'world file is truncated: header declares 4294967303 bytes, 9 present'],
  ])('%s', (_, bytes, message) => {
    expect(failure(new Uint8Array(bytes))).toBe(message);
  });

  // One position packed by hand from the layout table: x code 0x25A3C, z code 0x31F0F,
  // height code 0x2ABC, part 5, paving 6, u 0x1234, v 0xABCD.
  const packed = [0x3c, 0x5a, 0x3e, 0x7c, 0xcc, 0xab, 0xd6, 0x34, 0x12, 0xcd, 0xab];
  const codes = { x_code: 0x25a3c, z_code: 0x31f0f, height_code: 0x2abc, part: 5, paving: 6, u: 0x1234, v: 0xabcd };
  const place = { chunk_x: 2, chunk_z: -1, height_base_m: 10.3, height_step_m: 0.05 };

  it('unpacks a pavement position packed by hand', () => {
    const header = JSON.stringify({
      format_version: 64,
      ridden_path_count: 2,
      pavements: [place],
      pavement_position_counts: [1],
      pavement_index_counts: [0],
    });
    const bytes = new Uint8Array([...ascii('KSW1'), ...u32le(header.length), ...ascii(header), ...new Array(48).fill(0), ...packed]);
    const [pavement] = parse_world(bytes, { pregrade: false }).pavements;
    expect(Array.from(pavement.positions)).toEqual([
      Math.fround(500 + 0x25a3c / 1024),
      Math.fround(Math.fround(10.3) + 0x2abc * Math.fround(0.05)),
      Math.fround(-250 + 0x31f0f / 1024),
    ]);
    expect(pavement.positions[0]).toBeCloseTo(650.5586, 4);
    expect(pavement.positions[2]).toBeCloseTo(-50.2354, 4);
    expect(Array.from(pavement.parts)).toEqual([5]);
    expect(Array.from(pavement.pavings)).toEqual([6]);
    expect(Array.from(pavement.uvs)).toEqual([18.203125, 171.80078125]);
  });

  it('the writer packs that position into the same bytes', () => {
    const { bytes, marks } = layoutWorld(minimalWorld({ pavements: [{ ...place, points: [codes], indices: [] }] }));
    const at = marks.find((m) => m.name === 'pavement positions').at;
    expect(Array.from(bytes.subarray(at, at + 11))).toEqual(packed);
  });
});

describe('parse_world: refused files', () => {
  const world = (extra) => writeWorld(minimalWorld(extra));
  it.each([
    ['version 63', { counts: { format_version: 63 } }, 'world declares format version 63, this build reads 64'],
    ['no version', { omit: ['format_version'] }, 'world declares format version undefined, this build reads 64'],
    ['one ridden-path point, however complete the rest', { ridden_path: [{ distance_m: 0 }], terrain: [tile()], centreline: [{ distance_m: 0, x: 0, y: 0, z: 0 }] }, 'world carries 1 ridden-path points; a format-64 world needs a ridden path'],
    ['no ridden path', { omit: ['ridden_path_count'] }, 'world carries 0 ridden-path points; a format-64 world needs a ridden path'],
    ['tile height counts', { terrain: [tile()], counts: { tile_heights: [] } }, 'header declares 0 tile height counts for 1 tiles'],
    ['pre-grading counts', { terrain_pregrade: [tile()], counts: { tile_heights_pregrade: [4, 4] } }, 'header declares 2 pre-grading tile height counts for 1 pre-grading tiles'],
    ['cover counts', { cover: [{ tile_x: 0, tile_z: 0, cell_m: 5, classes: [1] }], counts: { cover_classes: [] } }, 'header declares 0 cover class counts for 1 cover tiles'],
    ['junction positions', { junction_polygons: [{ positions: [0, 0, 0], indices: [0] }], counts: { junction_polygon_position_counts: [] } }, 'header declares 0 junction polygon position counts for 1 junction polygons'],
    ['junction indices', { junction_polygons: [{ positions: [0, 0, 0], indices: [0] }], counts: { junction_polygon_index_counts: [1, 1] } }, 'header declares 2 junction polygon index counts for 1 junction polygons'],
    ['pavement position counts', { pavements: [chunk([point()])], counts: { pavement_position_counts: [] } }, 'header declares 0 pavement position counts and 1 index counts for 1 pavement chunks'],
    ['pavement index counts', { pavements: [chunk([point()])], counts: { pavement_index_counts: [3, 3] } }, 'header declares 1 pavement position counts and 2 index counts for 1 pavement chunks'],
    ['pavement outline counts', { pavements: [chunk([point()]), chunk([point()])], counts: { pavement_outline_counts: [1] } }, 'header declares 1 pavement outline counts for 2 pavement chunks'],
    ['distant tree counts', { distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 1000, trees: [] }], counts: { distant_tree_counts: [] } }, 'header declares 0 distant tree counts for 1 distant tree lists'],
    ['kerb point counts', { kerb: [{ points: [] }], counts: { kerb_point_counts: [0, 0] } }, 'header declares 2 kerb point counts for 1'],
    ['paving cut counts', { paving_cut: [{ nodes: [] }], counts: { paving_cut_counts: [] } }, 'header declares 0 paving cut counts for 1'],
    ['town ring counts', { town: [{ rings: [[[0, 0]]] }], counts: { town_ring_counts: [] } }, 'header declares 0 town ring counts for 1'],
    ['green ring counts', { counts: { green_ring_counts: [[3]] } }, 'header declares 1 green ring counts for 0'],
    ['terrain cells 0', { terrain: [tile({ cells: 0, heights: [1] })] }, 'terrain tile 0 declares 0 cells; it needs at least one'],
    ['terrain cells 2.5', { terrain: [tile(), tile({ cells: 2.5, heights: [1] })] }, 'terrain tile 1 declares 2.5 cells; it needs at least one'],
    ['pre-grading cells missing', { terrain_pregrade: [tile({ cells: undefined })] }, 'terrain_pregrade tile 0 declares undefined cells; it needs at least one'],
    ['4 cells with 24 heights', { terrain: [tile({ cells: 4, heights: new Array(24).fill(0) })] }, 'terrain tile 0 declares 4 cells, so 25 heights, but holds 24'],
    ['pre-grading 1 cell with 5 heights', { terrain_pregrade: [tile({ heights: [0, 0, 0, 0, 0] })] }, 'terrain_pregrade tile 0 declares 1 cells, so 4 heights, but holds 5'],
    ['prop kind 8', { props: [{ kind: 'rock', x: 0, z: 0 }, { kind: 8, x: 0, z: 0 }] }, 'unknown prop kind code 8'],
    ['a tree pit naming a missing prop', { props: [{ kind: 'conifer', x: 0, z: 0 }], prop_pits: [{ prop: 0 }, { prop: 1 }] }, 'a tree pit names prop 1 of 1'],
    ['a tree pit naming no prop', { props: [{ kind: 'conifer', x: 0, z: 0 }], prop_pits: [{ radius_m: 1 }] }, 'a tree pit names prop undefined of 1'],
    ['a roof hole on surface r - 1', { buildings: [building({ parts: [roofPart({ surfaces: [[[0, 0, 0]], [[0, 0, 0]]], holes: [{ surface: 2, points: [] }] })] })] }, 'a roof hole cuts surface 2 of 2'],
    ['building geometry counts left over', { buildings: [building()], counts: { building_geometry_counts: [3, 0, 0, 0] } }, 'header declares 4 building geometry counts, 1 more than its 1 buildings have'],
    ['counts for no buildings', { counts: { building_geometry_counts: [0] } }, 'header declares 1 building geometry counts, 1 more than its 0 buildings have'],
    ['building geometry counts running out', { buildings: [building({ parts: [roofPart()] })], counts: { building_geometry_counts: [3, 0, 0, 3] } }, 'the building geometry counts end before the buildings do'],
    ['buildings without counts', { buildings: [building(), building()], omit: ['building_geometry_counts'] }, 'header declares no building geometry counts for 2 buildings'],
    ['an unknown bank edge', { water_edges: [{ kind: 'quay' }, { kind: 'beach' }] }, 'unknown bank edge kind "beach"'],
    ['a bank edge without kind', { water_edges: [{}] }, 'unknown bank edge kind undefined'],
    ['an unknown girder column', { viaducts: [{ girder_spans: [{ columns: 'drum' }, { columns: 'brick' }] }] }, "a girder span's columns are of no form this build knows: brick"],
    ['an unknown girder support', { viaducts: [{ girder_spans: [{ supports: [{ kind: 'kerb' }, { kind: 'rope' }] }] }] }, "a girder span's support line is of no kind this build knows: rope"],
    ['a negative count', { counts: { ridden_path_count: -1 } }, 'header key ridden_path_count holds -1, which is not a count'],
    ['a fractional count', { terrain: [tile()], counts: { tile_heights: [2.5] } }, 'header key tile_heights holds 2.5, which is not a count'],
    ['a count given as text', { counts: { prop_count: '3' } }, 'header key prop_count holds "3", which is not a count'],
    ['a null count in a ring list', { town: [{ rings: [] }], counts: { town_ring_counts: [[null]] } }, 'header key town_ring_counts holds null, which is not a count'],
    ['a negative building geometry count', { buildings: [building()], counts: { building_geometry_counts: [-3, 0, 0] } }, 'header key building_geometry_counts holds -3, which is not a count'],
    ['a list that is not a list', { counts: { tile_heights: 4 } }, 'header key tile_heights holds 4, which is not a list'],
  ])('%s', (_, extra, message) => {
    expect(failure(world(extra))).toBe(message);
  });

  it('a header that is not JSON fails with the parser\'s own error', () => {
    const text = '{"format_version": 64,';
    let expected;
    try {
      JSON.parse(text);
    } catch (err) {
      expected = err.message;
    }
    expect(failure(world({ header_text: text }))).toBe(expected);
  });

  it('a header that is JSON but no object is read as an empty header', () => {
    expect(failure(world({ header_text: '[64]' }))).toBe('world declares format version undefined, this build reads 64');
  });

  it('a file cut at any section boundary fails on its length before a section is read', () => {
    // Every section holds something, and the terrain tile is bad, which only reading would find.
    const { bytes, marks, headerEnd } = layoutWorld(richWorld({ terrain: [tile({ cells: 0, heights: [5] })] }));
    expect(failure(bytes)).toBe('terrain tile 0 declares 0 cells; it needs at least one');
    const cuts = [...new Set([headerEnd, ...marks.map((m) => m.at), bytes.length - 1])].filter((at) => at < bytes.length);
    expect(cuts.length).toBeGreaterThan(12);
    for (const at of cuts) {
      expect(failure(bytes.subarray(0, at))).toBe(`world file is truncated: ${bytes.length} bytes declared, ${at} present`);
    }
  });
});

// A world with something in every section.
function richWorld(extra = {}) {
  return minimalWorld({
    terrain: [tile({ heights: [1, 2, 3, 4] })],
    terrain_pregrade: [tile({ heights: [5, 6, 7, 8] })],
    centreline: [{ distance_m: 0, x: 0, y: 1, z: 0 }, { distance_m: 30, x: 30, y: 2, z: 0 }],
    props: [{ kind: 'lamp', x: 1.5, z: -2.25, rotation: 0.5, scale: 1.25, surveyed: true, variant: 3 }, { kind: 'fence', x: 0, z: 0, unseen: true }],
    prop_pits: [{ prop: 1, radius_m: 0.8 }],
    cover: [{ kind: 'near', tile_x: 1, tile_z: 2, cell_m: 5, classes: [0, 13, 4] }],
    junction_polygons: [{ id: 7, positions: [1, 2, 3, 4, 5, 6], indices: [0, 1, 70000] }],
    pavements: [chunk([point(1), point(2)], { outline: [0, 1], paving_table: ['setts'], tile: 1, colour: 'dropped' })],
    distant_trees: [{ kind: 'far', tile_x: 1, tile_z: -1, span_m: 2000, trees: [{ x: 32768, z: 16384, scale: 255, yaw: 64, broadleaf: true, variant: 5, rank: 9 }, { x: 0, z: 65535, scale: 0 }] }],
    kerb: [{ id: 'k', points: [{ x: 1, y: 2, z: 3, upstand_m: 0.12 }] }],
    paving_cut: [{ nodes: [{ node: 4, ground_m: 1.5 }] }],
    town: [{ name: 'centre', holes: 'dropped', rings: [[[0, 0], [10, 0], [10, 10]], [[2, 2], [3, 2], [3, 3]]] }],
    green: [{ rings: [[[0, 0], [1, 1], [2, 0]]] }],
    buildings: [
      building({
        use_class: 'castle',
        use_source: undefined,
        unseen_walls: [[[0, 0], [4, 0], 2], [[4, 0], [4, 4]]],
        apparent_sizes: [[[0, 0], [4, 4], 6.5]],
        abutments: [{ use_class: 'palace', from: [0, 0], to: [4, 0] }],
        parts: [
          roofPart({ surfaces: [[[0, 0, 5], [1, 0, 5], [1, 1, 6]], [[0, 0, 7]]], holes: [{ surface: 1, points: [[0.5, 0.5, 7]] }] }),
          { footprint: [], abutments: [{ use_class: 'shop', from: [1, 1], to: [2, 2] }] },
        ],
      }),
    ],
    ...extra,
  });
}

describe('parse_world: what it reads', () => {
  const rich = () => parse_world(writeWorld(richWorld()), { pregrade: false });

  it('reads every section of a world', () => {
    const world = rich();
    expect(world.terrain).toEqual([{ kind: 'near', cells: 1, spacing_m: 10, tile_x: 0, tile_z: 0, heights: new Float32Array([1, 2, 3, 4]) }]);
    expect(world.terrain_pregrade).toEqual([]);
    expect(world.centreline[1]).toEqual({ distance_m: 30, x: 30, y: 2, z: 0 });
    expect(world.props).toEqual([
      { kind: 'lamp', x: 1.5, z: -2.25, rotation: 0.5, scale: 1.25, surveyed: true, variant: 3 },
      { kind: 'fence', x: 0, z: 0, rotation: 0, scale: 1, surveyed: false, variant: 0, unseen: true, pit: { radius_m: 0.8 } },
    ]);
    expect(world.cover).toEqual([{ kind: 'near', tile_x: 1, tile_z: 2, cell_m: 5, classes: new Uint8Array([0, 13, 4]) }]);
    expect(world.junction_polygons).toEqual([{ id: 7, positions: new Float32Array([1, 2, 3, 4, 5, 6]), indices: new Uint32Array([0, 1, 70000]) }]);
    expect(world.ridden_path.distance_m).toEqual(new Float32Array([0, 10]));
    expect(world.ridden_path.leeway_right_m).toEqual(new Float32Array([2, 2]));

    const [pavement] = world.pavements;
    expect(Object.keys(pavement).sort()).toEqual(['chunk_x', 'chunk_z', 'height_base_m', 'height_step_m', 'indices', 'outline', 'parts', 'paved_ways', 'paving_table', 'pavings', 'positions', 'tile', 'uvs']);
    expect(pavement.positions).toEqual(new Float32Array([1 / 1024, 0, 1 / 1024, 2 / 1024, 0, 2 / 1024]));
    expect(pavement.outline).toEqual(new Uint16Array([0, 1]));
    expect(pavement.paved_ways).toEqual([]);

    const [trees] = world.distant_trees;
    expect(Object.keys(trees).sort()).toEqual(['broadleaf', 'count', 'kind', 'rank', 'scale', 'span_m', 'tile_x', 'tile_z', 'variant', 'x_m', 'yaw_rad', 'z_m']);
    expect(trees.count).toBe(2);
    expect(trees.x_m).toEqual(new Float64Array([3000, 2000]));
    expect(trees.z_m).toEqual(new Float64Array([-1500, -2000 + (65535 * 2000) / 65536]));
    expect(Array.from(trees.scale)).toEqual([Math.fround(1.8), Math.fround(1.1)]);
    expect(trees.yaw_rad[0]).toBe(Math.fround(Math.PI / 2));
    expect(Array.from(trees.broadleaf)).toEqual([1, 0]);
    expect(Array.from(trees.variant)).toEqual([5, 0]);
    expect(Array.from(trees.rank)).toEqual([9, 0]);

    expect(world.kerb).toEqual([{ id: 'k', points: new Float64Array([1, 2, 3]), upstand_m: new Float32Array([0.12]) }]);
    expect(world.paving_cut).toEqual([{ nodes: new Uint32Array([4]), ground_m: new Float32Array([1.5]) }]);
    expect(world.town).toEqual([{ name: 'centre', outer: new Float64Array([0, 0, 10, 0, 10, 10]), holes: [new Float64Array([2, 2, 3, 2, 3, 3])] }]);
    expect(world.green).toEqual([{ outer: new Float64Array([0, 0, 1, 1, 2, 0]) }]);
  });

  it('reads building geometry in the order of its counts and normalises the classes', () => {
    const [b] = rich().buildings;
    expect(b.use_class).toBe('unknown');
    expect(b.use_source).toBe('generated');
    expect(b.footprint).toEqual([[0, 0], [4, 0], [4, 4]]);
    expect(b.unseen_walls).toEqual([[[0, 0], [4, 0], 2], [[4, 0], [4, 4]]]);
    expect(b.apparent_sizes).toEqual([[[0, 0], [4, 4], 6.5]]);
    expect(b.abutments).toEqual([{ use_class: 'unknown', from: [0, 0], to: [4, 0] }]);
    expect(b.parts[0]).toEqual({
      footprint: [[0, 0], [1, 0], [1, 1]],
      roof: { surfaces: [[[0, 0, 5], [1, 0, 5], [1, 1, 6]], [[0, 0, 7]]], holes: [{ surface: 1, points: [[0.5, 0.5, 7]] }] },
    });
    expect(b.parts[1]).toEqual({ abutments: [{ use_class: 'unknown', from: [1, 1], to: [2, 2] }] });
  });

  it.each([
    ['a known class and source are kept', { use_class: 'worship', use_source: 'cadastre' }, ['worship', 'cadastre']],
    ['a missing class and an unknown source', { use_class: undefined, use_source: 'lidar' }, ['unknown', 'generated']],
  ])('%s', (_, fields, [useClass, useSource]) => {
    const [b] = parse_world(writeWorld(minimalWorld({ buildings: [building(fields)] }))).buildings;
    expect([b.use_class, b.use_source]).toEqual([useClass, useSource]);
  });

  it('drops the count keys and prop_pits, passes other keys on and fills the defaults', () => {
    const world = parse_world(writeWorld(richWorld({ sky: { tint: 3 }, park_life: { boats: [1] } })), { pregrade: false });
    for (const key of ['tile_heights', 'tile_heights_pregrade', 'centreline_count', 'prop_count', 'prop_pits', 'cover_classes', 'junction_polygon_position_counts', 'junction_polygon_index_counts', 'ridden_path_count', 'pavement_position_counts', 'pavement_index_counts', 'pavement_outline_counts', 'distant_tree_counts', 'kerb_point_counts', 'paving_cut_counts', 'town_ring_counts', 'green_ring_counts', 'building_geometry_counts']) {
      expect(world).not.toHaveProperty(key);
    }
    expect(world.sky).toEqual({ tint: 3 });
    expect(world.format_version).toBe(64);
    expect(world.park_life).toEqual({ boats: [1], moorings: [], basking: [] });
    expect([world.pavement_source, world.driving_side]).toEqual(['none', 'right']);
    for (const key of ['corners', 'landmarks', 'bridges', 'water_edges', 'weirs', 'streams', 'squares', 'lamp_plates', 'parks', 'railings']) {
      expect(world[key]).toEqual([]);
    }
  });

  it('leaves out what the header does not give', () => {
    const world = parse_world(writeWorld(minimalWorld({ pavement_source: 'survey', driving_side: 'left' })));
    for (const key of ['park_life', 'kerb', 'paving_cut', 'town', 'green']) expect(world).not.toHaveProperty(key);
    expect([world.pavement_source, world.driving_side]).toEqual(['survey', 'left']);
    expect(world.route).toEqual({ legs: [], stretches: [] });
    expect(world.buildings).toEqual([]);
  });

  it('fills viaduct and girder-span defaults', () => {
    const world = parse_world(writeWorld(minimalWorld({ viaducts: [{ name: 'v', units: [1], girder_spans: [{ columns: 'pier' }] }] })));
    expect(world.viaducts).toEqual([{ name: 'v', crossings: [], units: [1], fronts: [], girder_spans: [{ columns: 'pier', supports: [] }] }]);
  });

  it('reads the pre-grading heights only when asked', () => {
    const bytes = writeWorld(richWorld());
    expect(parse_world(bytes).terrain_pregrade).toEqual([{ ...tile(), heights: new Float32Array([5, 6, 7, 8]) }]);
    const skipped = parse_world(bytes, { pregrade: false });
    expect(skipped.terrain_pregrade).toEqual([]);
    expect(skipped.props).toHaveLength(2);
  });

  it.each([
    [65535, 2, Uint16Array],
    [65536, 4, Uint32Array],
  ])('a pavement chunk of %i positions has %i-byte indices', (n, width, Type) => {
    const points = Array.from({ length: n }, (_, i) => ({ x_code: i % 1000, z_code: 7 }));
    const desc = minimalWorld({
      pavements: [chunk(points, { indices: [0, n - 1, 1], outline: [n - 1, 0] })],
      // A section behind the indices shows that they took exactly their width.
      distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 65536, trees: [{ x: 1234, z: 1, scale: 0 }] }],
    });
    const { bytes, marks } = layoutWorld(desc);
    const at = (name) => marks.find((m) => m.name === name).at;
    expect(at('distant trees') - at('pavement indices')).toBe(5 * width);
    const world = parse_world(bytes);
    const [pavement] = world.pavements;
    expect(pavement.indices).toBeInstanceOf(Type);
    expect(Array.from(pavement.indices)).toEqual([0, n - 1, 1]);
    expect(Array.from(pavement.outline)).toEqual([n - 1, 0]);
    expect(pavement.positions[3 * (n - 1)]).toBe(Math.fround(((n - 1) % 1000) / 1024));
    expect(world.distant_trees[0].x_m[0]).toBe(1234);
  });

  it('accepts bytes after the last section, from an ArrayBuffer or a view into a larger one', () => {
    const bytes = writeWorld(richWorld({ extra: 37 }));
    expect(parse_world(bytes.buffer).props).toHaveLength(2);
    const shifted = new Uint8Array(bytes.length + 3);
    shifted.set(bytes, 3);
    const world = parse_world(shifted.subarray(3), { pregrade: false });
    expect(world.terrain[0].heights).toEqual(new Float32Array([1, 2, 3, 4]));
    expect(world.junction_polygons[0].indices).toEqual(new Uint32Array([0, 1, 70000]));
  });

  it('returns arrays that own their memory, apart from the file', () => {
    const bytes = writeWorld(richWorld());
    const world = parse_world(bytes);
    for (const array of [world.terrain[0].heights, world.cover[0].classes, world.pavements[0].indices, world.junction_polygons[0].positions]) {
      expect(array.buffer).not.toBe(bytes.buffer);
    }
  });
});

describe('route stretches and distances', () => {
  const legs = [
    { from_arc_m: 100, to_arc_m: 400, way: 12, source: 'osm', invented_road: [{ from_m: 350, to_m: 300, note: 'a' }, { from_m: 120, to_m: 150 }] },
    { from_arc_m: 900, to_arc_m: 700, source: 'invented', gap: true, invented_road: [{ from_m: 750, to_m: 890 }, { from_m: 880, to_m: 860 }] },
    { from_arc_m: 5, to_arc_m: 15, source: 'osm' },
  ];
  const world = parse_world(writeWorld(minimalWorld({ route: { name: 'r', legs } })));

  it('lays legs end to end, flags reversed ones and maps invented road into route metres', () => {
    expect(world.route.name).toBe('r');
    expect(world.route.legs[2].invented_road).toEqual([]);
    expect(world.route.stretches).toEqual([
      { from_m: 0, to_m: 300, way: 12, from_arc_m: 100, to_arc_m: 400, reversed: false, source: 'osm', invented_road: [{ from_m: 20, to_m: 50 }, { from_m: 200, to_m: 250, note: 'a' }] },
      { from_m: 300, to_m: 500, from_arc_m: 700, to_arc_m: 900, reversed: true, source: 'invented', invented_road: [{ from_m: 320, to_m: 340 }, { from_m: 310, to_m: 450 }].sort((a, b) => a.from_m - b.from_m), gap: true },
      { from_m: 500, to_m: 510, from_arc_m: 5, to_arc_m: 15, reversed: false, source: 'osm', invented_road: [] },
    ]);
    expect(world_route_length(world)).toBe(510);
  });

  const line = (gap) => [{ distance_m: 0, x: 0, y: 0, z: 0 }, { distance_m: 500, x: 300, y: 0, z: 0 }, { distance_m: 1000, x: 0.6 * gap, y: 9, z: 0.8 * gap }];
  it.each([
    [24, true],
    [25, true],
    [26, false],
  ])('ends %i m apart loop: %s', (gap, loops) => {
    expect(world_loops(parse_world(writeWorld(minimalWorld({ centreline: line(gap) }))))).toBe(loops);
  });

  const loop = parse_world(writeWorld(minimalWorld({ centreline: line(10) })));
  const open = parse_world(writeWorld(minimalWorld({ centreline: line(100) })));
  const empty = parse_world(writeWorld(minimalWorld()));
  it.each([
    ['a loop wraps past its end', loop, 1250, 250],
    ['a loop wraps below zero', loop, -250, 750],
    ['a loop keeps a distance on it', loop, 400, 400],
    ['an open route clamps past its end', open, 1250, 1000],
    ['an open route clamps below zero', open, -5, 0],
    ['a route of length 0', empty, 300, 0],
  ])('wrap_world_distance: %s', (_, w, distance, wrapped) => {
    expect(wrap_world_distance(w, distance)).toBe(wrapped);
  });

  it('measures a world without stretches by its centreline, and 0 without one', () => {
    expect([world_route_length(loop), world_route_length(empty)]).toEqual([1000, 0]);
    expect(world_loops(empty)).toBe(false);
  });
});
