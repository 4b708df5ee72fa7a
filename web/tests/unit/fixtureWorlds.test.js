import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { chunk_of_anchor, key_home, KEY_BASE, RouteIndex, ring_centroid } from '../../src/world/build/chunks.js';
import { world_bridges, world_water, world_ways } from '../../src/world/build/layout.js';
import { parse_world, world_loops, world_route_length } from '../../src/world/worldFile.js';
import { digestMismatches, FIXTURES, makeWorlds, readDigests, worldFiles } from '../worlds/make-worlds.js';

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../worlds/make-worlds.js');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'fixture-worlds-'));
afterAll(() => fs.rmSync(scratch, { recursive: true, force: true }));

const files = worldFiles();
const parsed = Object.fromEntries(Object.keys(FIXTURES).map((name) => [name, parse_world(files[`${name}.ksw`], { pregrade: false })]));

describe('make-worlds.js', () => {
  it('writes byte-identical files twice, equal to the recorded digests', () => {
    const dirs = ['one', 'two'].map((d) => path.join(scratch, d));
    for (const dir of dirs) expect(execFileSync(process.execPath, [script, dir], { encoding: 'utf8' })).toMatch(/^wrote 7 worlds into /);
    const names = fs.readdirSync(dirs[0]).sort();
    expect(names).toEqual(Object.keys(readDigests()).sort());
    for (const name of names) expect(fs.readFileSync(path.join(dirs[1], name)).equals(fs.readFileSync(path.join(dirs[0], name))), name).toBe(true);
    const written = Object.fromEntries(names.map((name) => [name, fs.readFileSync(path.join(dirs[0], name))]));
    expect(digestMismatches(written, readDigests())).toEqual([]);
  });

  it('fails naming the file whose description changed', () => {
    const changed = () => ({ ...FIXTURES['tw-gallery'].describe(), look_default: 'night' });
    const wrong = digestMismatches(worldFiles({ 'tw-gallery': changed }), readDigests());
    expect(wrong).toHaveLength(1);
    expect(wrong[0]).toMatch(/^tw-gallery\.ksw is [0-9a-f]{64}, but digests\.json records [0-9a-f]{64}: its description changed$/);
  });

  it.each([
    ['no folder', [], 2, /^usage: make-worlds\.js <dir> \[--digests\]$/],
    ['two folders', ['a', 'b'], 2, /^usage/],
    ['a folder it cannot make', [path.join(fileURLToPath(import.meta.url), 'inside-a-file')], 1, /^could not write the fixture worlds into .*inside-a-file: /],
  ])('refuses %s', (_, args, status, message) => {
    const result = makeWorlds(args);
    expect([result.status, result.message]).toEqual([status, expect.stringMatching(message)]);
  });
});

const centroid = (b) => ring_centroid(b.footprint);

describe('the fixture worlds parse with the counts their descriptions state', () => {
  const measures = {
    terrain: (w) => w.terrain.length,
    cover: (w) => w.cover.length,
    props: (w) => w.props.length,
    pits: (w) => w.props.filter((p) => p.pit).length,
    lamp_plates: (w) => w.lamp_plates.length,
    buildings: (w) => w.buildings.length,
    landmarks: (w) => w.landmarks.length,
    ways: (w) => world_ways(w).ways.length,
    water: (w) => world_water(w).length,
    streams: (w) => w.streams.length,
    weirs: (w) => w.weirs.length,
    bridges: (w) => world_bridges(w).length,
    viaducts: (w) => w.viaducts.length,
    pavements: (w) => w.pavements.length,
    junction_polygons: (w) => w.junction_polygons.length,
    distant_trees: (w) => w.distant_trees.reduce((n, list) => n + list.count, 0),
    set_pieces: (w) => w.set_pieces.length,
    railings: (w) => w.railings.length,
    ridden_path: (w) => w.ridden_path.distance_m.length,
    route_length_m: (w) => Math.round(world_route_length(w)),
    loops: (w) => world_loops(w),
  };
  const rows = Object.entries(FIXTURES).map(([name, fixture]) => [name, fixture.counts]);

  it.each(rows)('%s', (name, counts) => {
    const world = parsed[name];
    const measured = Object.fromEntries(Object.keys(counts).map((key) => [key, measures[key](world)]));
    expect(measured).toEqual({ ...counts, ...(counts.route_length_m === undefined ? {} : { route_length_m: Math.round(counts.route_length_m) }) });
  });

  it('refuses the broken files in the reader\'s words', () => {
    for (const name of ['broken-4-bytes.ksw', 'broken-empty.ksw']) expect(() => parse_world(files[name], { pregrade: false }), name).toThrow('not a world file: too short for a header');
  });
});

describe('tw-place', () => {
  const world = parsed['tw-place'];

  it('names its kind, vernacular and look, and carries what the renderer draws', () => {
    expect([world.kind, world.vernacular_default, world.look_default, world.pavement_source]).toEqual(['place', 'berlin', 'midday', 'walking_level']);
    expect(world.cover.flatMap((t) => [...new Set(t.classes)]).reduce((s, c) => s.add(c), new Set()).size).toBe(14);
    const lamps = world.props.filter((p) => p.kind === 'lamp').map((p) => p.variant);
    expect([...new Set(lamps)].sort((a, b) => a - b)).toEqual(Array.from({ length: 12 }, (_, i) => i));
    expect(new Set(world.props.filter((p) => p.pit).map((p) => p.pit.style))).toEqual(new Set(['grate_square', 'grate_round', 'setts', 'resin', 'hoop', 'rail']));
    expect(new Set(world.props.map((p) => p.kind)).size).toBe(8);
    const far = world.terrain.filter((t) => t.kind === 'far' && t.tile_x * t.cells * t.spacing_m >= 1024);
    expect(far.length).toBeGreaterThan(0);
    expect(world.distant_trees[0].x_m.every((x) => x >= 1024)).toBe(true);
    expect(world_water(world).map((b) => b.level)).toEqual([10, 12]);
    expect(world.landmarks.map((l) => l.key)).toEqual(['fernsehturm', 'london-eye', 'tw-unknown-landmark']);
  });

  it('keys its buildings into chunks 0, 1 and 2, and the building seen twice into chunk 0 from a pass', () => {
    const index = RouteIndex.of(world);
    const homes = world.buildings.map((b) => chunk_of_anchor(index, ...centroid(b)).home);
    expect(new Set(homes)).toEqual(new Set([0, 1, 2]));
    expect(world.buildings.every((b) => b.use_source === 'osm' && Number.isInteger(b.osm_id))).toBe(true);
    const twice = world.buildings.find((b) => b.parts);
    const [x, z] = centroid(twice);
    expect([index.distanceAt(x, z)]).toEqual([expect.closeTo(400, 0)]);
    const { key, passes } = chunk_of_anchor(index, x, z);
    expect(passes).toContain(2);
    expect(key).toBeGreaterThanOrEqual(KEY_BASE);
    expect(key_home(key)).toBe(0);
  });
});

describe('tw-street', () => {
  const world = parsed['tw-street'];

  it('lines its street with buildings of every kind the packs dress, in chunk 0', () => {
    const index = RouteIndex.of(world);
    expect(new Set(world.buildings.map((b) => chunk_of_anchor(index, ...centroid(b)).home))).toEqual(new Set([0]));
    const sides = world.buildings.map((b) => Math.sign(centroid(b)[1]));
    expect([sides.filter((s) => s > 0).length, sides.filter((s) => s < 0).length]).toEqual([10, 10]);
    expect(new Set(world.buildings.map((b) => b.use_class))).toEqual(new Set(['apartments', 'residential', 'retail', 'hospitality', 'office', 'education', 'house', 'worship', 'garage', 'industrial', 'mixed', 'sport', 'unknown']));
    expect(world.buildings.filter((b) => b.form === 'terraced').map((b) => b.abutments.length)).toEqual([1, 2, 2, 1]);
    expect(world.buildings.filter((b) => b.roof_shape).map((b) => b.roof_shape)).toEqual(['gabled', 'skillion', 'hipped', 'pyramidal']);
    expect(world.buildings.filter((b) => b.parts).map((b) => b.parts.map((p) => p.roof?.surfaces.length ?? 0))).toEqual([[2, 0], [0, 2]]);
    expect(world.buildings[0].footprint).toHaveLength(6);
    expect(world.buildings.filter((b) => b.unseen_walls).map((b) => b.osm_id)).toEqual([2 ** 32 + 7019]);
  });
});
