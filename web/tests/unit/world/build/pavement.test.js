import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { NO_STRUCTURES, register_structure_builders } from '../../../../src/world/build/chunks.js';
import { build_pavement } from '../../../../src/world/build/pavement.js';
import { fnv1a_utf16, generator, paint_paving_textures } from '../../../../src/world/build/paving.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { townWorld } from '../../../ksw/town.js';
import { minimalWorld, writeWorld } from '../../../ksw/writer.js';
import { PAVING_STYLES, testStructures } from '../../../support/structures.js';

const contextOf = (desc, registry = new BuilderRegistry()) => new WorkerWorld(parse_world(writeWorld(desc), { pregrade: false }), registry);

// A point of a pavement chunk at (x, z) metres in chunk (0, 0), height in centimetres.
const pt = (x, z, cm, part, paving = 0) => ({ x_code: (x + 2) * 1024, z_code: (z + 2) * 1024, height_code: cm, part, paving, u: 256 * (x + 2), v: 256 * (z + 2) });

// Two top triangles, an edging triangle and an apron triangle; vertex 0 and 3 share a position
// across a seam, as does the edging vertex 6.
const seamChunk = (extra = {}) => ({
  chunk_x: 0,
  chunk_z: 0,
  height_step_m: 0.01,
  points: [
    pt(0, 0, 10, 0), pt(1, 0, 10, 0), pt(0, 1, 30, 0),
    pt(0, 0, 10, 0, 1), pt(0, 1, 30, 0, 1), pt(-1, 0, 0, 0, 1),
    pt(0, 0, 10, 2), pt(1, 0, 0, 2), pt(0, -1, 0, 4),
    pt(5, 5, 0, 3), pt(6, 5, 0, 3), pt(5, 6, 0, 3),
  ],
  indices: [0, 2, 1, 3, 5, 4, 6, 7, 8, 9, 11, 10],
  ...extra,
});

const colours = (mesh) => Array.from({ length: mesh.colors.length / 3 }, (_, i) => Array.from(mesh.colors.subarray(3 * i, 3 * i + 3)));

describe('build_pavement', () => {
  it.each([
    ['no paving table: white tops, black others, zero UVs', {}, [], [[255, 255, 255], [255, 255, 255], [255, 255, 255], [255, 255, 255], [255, 255, 255], [255, 255, 255], [0, 0, 0], [0, 0, 0], [0, 0, 0]], false],
    ['a paving table: red on tops and kerbs, green the layer (255 when it has none), blue 0 on kerbs', { paving_table: ['setts', 'flags'] }, [['setts', 4]], [[255, 4, 255], [255, 4, 255], [255, 4, 255], [255, 255, 255], [255, 255, 255], [255, 255, 255], [0, 4, 255], [0, 4, 255], [255, 4, 0]], true],
  ])('%s', (_, extra, layers, expected, withUvs) => {
    const delivery = build_pavement(contextOf(minimalWorld({ pavements: [seamChunk(extra)] })), { chunk_x: 0, chunk_z: 0, layers });
    expect(delivery.kinds).toEqual(['pavement', 'apron']);
    const [pavement, apron] = delivery.meshes;
    expect(colours(pavement)).toEqual(expected);
    expect(Array.from(pavement.uvs).some((u) => u !== 0)).toBe(withUvs);
    if (withUvs) expect(Array.from(pavement.uvs.subarray(2, 4))).toEqual([2, 3]);
    expect(colours(apron)).toEqual([[255, 255, 255], [255, 255, 255], [255, 255, 255]]);
    expect(Array.from(apron.uvs)).toEqual([0, 0, 0, 0, 0, 0]);
    expect(delivery.spheres).toHaveLength(2);
    expect(delivery.spheres[1].slice(0, 3).map((v) => Math.round(v * 10) / 10)).toEqual([7.5, 0, 7.5]);
  });

  it('gives two top vertices at one position across a seam one normal, but not a black edging vertex there', () => {
    const [pavement] = build_pavement(contextOf(minimalWorld({ pavements: [seamChunk()] })), { chunk_x: 0, chunk_z: 0 }).meshes;
    const normal = (v) => Array.from(pavement.normals.subarray(3 * v, 3 * v + 3));
    // Renumbered in order of first use: 0, 2, 1, 3, 5, 4, 6, 7, 8 → 0…8.
    expect(normal(3)).toEqual(normal(0));
    expect(normal(5)).toEqual(normal(1));
    expect(normal(2)).not.toEqual(normal(0));
    expect(normal(6)).not.toEqual(normal(0));
    // Each stored normal is unit length × 32767.
    for (let v = 0; v < 9; v++) expect(Math.abs(Math.hypot(...normal(v)) - 32767)).toBeLessThan(2);
    expect(normal(4)[1]).toBeGreaterThan(0);
  });

  it('gives a degenerate triangle the upward normal', () => {
    const chunk = { positions: new Float32Array(9), parts: new Uint8Array(3), pavings: new Uint8Array(3), uvs: new Float32Array(6), indices: [0, 1, 2] };
    const { meshes } = build_pavement({}, { chunk });
    expect(Array.from(meshes[0].normals)).toEqual([0, 32767, 0, 0, 32767, 0, 0, 32767, 0]);
  });

  it.each([
    ['65534 vertices', 65534, Uint16Array],
    ['65535 vertices', 65535, Uint32Array],
  ])('packs %s into %s indices', (_, count, Kind) => {
    const positions = new Float32Array(3 * count);
    for (let v = 0; v < count; v++) positions.set([v % 256, 0, Math.floor(v / 256)], 3 * v);
    const indices = [];
    for (let v = 0; v + 2 < count; v += 3) indices.push(v, v + 1, v + 2);
    if (count % 3 !== 0) indices.push(count - 2, count - 1, 0);
    const chunk = { positions, parts: new Uint8Array(count), pavings: new Uint8Array(count), uvs: new Float32Array(2 * count), indices: Uint32Array.from(indices) };
    const { meshes } = build_pavement({}, { chunk });
    expect(meshes[0].positions.length).toBe(3 * count);
    expect(meshes[0].indices).toBeInstanceOf(Kind);
  });

  it.each([
    ['seenOnly without seen counts builds the whole chunk', {}, true, ['pavement', 'apron'], 9],
    ['seenOnly with seen counts builds the seen part', { seen_index_count: 6, seen_position_count: 6 }, true, ['pavement'], 6],
    ['seen counts without seenOnly are ignored', { seen_index_count: 6, seen_position_count: 6 }, false, ['pavement', 'apron'], 9],
    ['a seen vertex count that cuts a triangle drops it', { seen_index_count: 9, seen_position_count: 5 }, true, ['pavement'], 3],
  ])('%s', (_, extra, seenOnly, kinds, vertices) => {
    const delivery = build_pavement(contextOf(minimalWorld({ pavements: [seamChunk(extra)] })), { chunk_x: 0, chunk_z: 0, seenOnly });
    expect(delivery.kinds).toEqual(kinds);
    expect(delivery.meshes[0].positions.length / 3).toBe(vertices);
  });

  it.each([
    ['no such chunk', { chunk_x: 3, chunk_z: 0 }],
    ['no such tile', { chunk_x: 0, chunk_z: 0, tile: 2 }],
    ['every triangle falls away', { chunk_x: 0, chunk_z: 0, seenOnly: true }, { seen_index_count: 2 }],
  ])('gives no delivery for %s', (_, request, extra = {}) => {
    expect(build_pavement(contextOf(minimalWorld({ pavements: [seamChunk(extra)] })), request)).toBeUndefined();
  });

  it('builds the town fixture chunk by its tile and times itself with the injected clock', () => {
    let t = 100;
    const context = contextOf(townWorld());
    const delivery = build_pavement(context, { chunk_x: 1, chunk_z: 0, layers: [] }, () => (t += 3));
    expect(delivery.ms).toBe(3);
    expect(delivery.meshes[0].indices).toBeInstanceOf(Uint16Array);
  });
});

describe('paving textures', () => {
  const provider = testStructures();
  const layer = (delivery, i) => delivery.data.subarray(i * delivery.size * delivery.size * 4, (i + 1) * delivery.size * delivery.size * 4);

  it('hashes UTF-16 code units with FNV-1a and runs a mulberry32-style generator, as worked by hand', () => {
    expect(fnv1a_utf16('')).toBe(2166136261);
    expect(fnv1a_utf16('a')).toBe(0xe40c292c);
    expect(fnv1a_utf16('foobar')).toBe(0xbf9cf968);
    expect(fnv1a_utf16('setts', 1871)).toBe(3339317963);
    // One code unit, not the three bytes of its UTF-8 form.
    expect(fnv1a_utf16('€', 4242)).toBe(992338465);
    const r = generator(1);
    expect([r(), r(), r()]).toEqual([0.6270739405881613, 0.002735721180215478, 0.5274470399599522]);
    expect(generator(0)()).toBe(0.26642920868471265);
  });

  it('paints the same ids twice into identical bytes, id i on layers 2i and 2i + 1, whatever its place', () => {
    const ids = ['setts', 'slabs', 'cobbles', 'asphalt'];
    const first = paint_paving_textures(provider, ids, 'test', 32);
    const again = paint_paving_textures(provider, ids, 'test', 32);
    expect(again.data).toEqual(first.data);
    expect(first).toMatchObject({ size: 32, depth: 8, layerOf: { setts: 0, slabs: 2, cobbles: 4, asphalt: 6 }, periods: { setts: 1.2, slabs: 1.8, cobbles: 1.2, asphalt: 1 } });
    expect(first.data.length).toBe(32 * 32 * 4 * 8);
    const reversed = paint_paving_textures(provider, [...ids].reverse(), 'test', 32);
    ids.forEach((_, i) => {
      expect(layer(reversed, 2 * (3 - i))).toEqual(layer(first, 2 * i));
      expect(layer(reversed, 2 * (3 - i) + 1)).toEqual(layer(first, 2 * i + 1));
    });
  });

  it('paints every bond kind with variety, and joints wherever the bond has them', () => {
    const delivery = paint_paving_textures(provider, Object.keys(PAVING_STYLES), 'test', 64);
    Object.keys(PAVING_STYLES).forEach((id, i) => {
      for (const l of [2 * i, 2 * i + 1]) {
        const pixels = layer(delivery, l);
        const reds = new Set();
        let jointed = 0;
        for (let p = 0; p < pixels.length; p += 4) {
          reds.add(pixels[p]);
          if (pixels[p + 3] < 255) jointed += 1;
        }
        expect(reds.size, `${id} layer ${l}`).toBeGreaterThan(5);
        if (l % 2 === 1 || PAVING_STYLES[id].bond.kind !== 'plain') expect(jointed, `${id} layer ${l}`).toBeGreaterThan(0);
        else expect(jointed, `${id} layer ${l}`).toBe(0);
      }
    });
  });

  it('paints an unknown id as the default paving, and takes the pack\'s own look first', () => {
    const unknown = paint_paving_textures(provider, ['mystery'], 'test', 16);
    const asphalt = paint_paving_textures(provider, ['asphalt'], 'test', 16);
    expect(unknown.data).toEqual(asphalt.data);
    expect(unknown.layerOf).toEqual({ mystery: 0 });
    expect(paint_paving_textures(provider, ['cobbles'], 'test', 8).looks.cobbles.colour).toEqual([0.45, 0.45, 0.5]);
  });

  it('repaints at any size from the id alone', () => {
    const small = paint_paving_textures(provider, ['slabs'], 'test', 8);
    const large = paint_paving_textures(provider, ['slabs'], 'test', 16);
    expect(large.data.length).toBe(4 * small.data.length);
    expect(paint_paving_textures(provider, [], 'test', 8)).toMatchObject({ depth: 0, layerOf: {} });
  });

  it.each([
    ['an unknown vernacular', provider, 'nowhere'],
    ['the shipped provider, which knows no vernacular yet', NO_STRUCTURES, 'test'],
  ])('gives no delivery for %s', (_, given, vernacular) => {
    expect(paint_paving_textures(given, ['setts'], vernacular, 16)).toBeUndefined();
    const registry = register_structure_builders(new BuilderRegistry(), given);
    expect(registry.builderOf('paving-textures')({}, { ids: ['setts'], vernacular, size: 16 })).toBeUndefined();
  });

  it('refuses a size that is not a whole number of pixels', () => {
    expect(() => paint_paving_textures(provider, ['setts'], 'test', 0)).toThrow('paving textures need a whole number of pixels, not 0');
    expect(() => paint_paving_textures(provider, ['setts'], 'test', 2.5)).toThrow('not 2.5');
  });
});
