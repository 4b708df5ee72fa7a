import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import {
  BRIDGE_LAYERS, ChunkBuilder, MaterialBucket, NO_STRUCTURES, RouteIndex, chunk_key, key_home, pack_bucket, register_structure_builders,
} from '../../../../src/world/build/chunks.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { BuildScheduler } from '../../../../src/world/build/scheduler.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { groundHeight } from '../../../ksw/ground.js';
import { TOWN_JOBS, townWorld } from '../../../ksw/town.js';
import { minimalWorld, writeWorld } from '../../../ksw/writer.js';
import { fakeClock, fakePort, fakePump } from '../../../support/build-doubles.js';
import { testSlot, testStructures } from '../../../support/structures.js';

const parsed = (desc) => parse_world(writeWorld(desc), { pregrade: false });
const rect = (x, z, w = 8, d = 8) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

// A centreline through the given corners, one point a metre.
function centreline(corners) {
  const out = [];
  let along = 0;
  for (let i = 1; i < corners.length; i++) {
    const [ax, az] = corners[i - 1];
    const [bx, bz] = corners[i];
    const length = Math.hypot(bx - ax, bz - az);
    for (let d = i === 1 ? 0 : 1; d <= length; d += 1) out.push({ distance_m: along + d, x: ax + ((bx - ax) * d) / length, y: 0, z: az + ((bz - az) * d) / length });
    along += length;
  }
  return out;
}

const straight = centreline([[0, 0], [5000, 0]]);
// Out along z = 0 to x = 1100, across, and back along z = 60.
const hairpin = centreline([[0, 0], [1100, 0], [1100, 60], [0, 60]]);

function builderOver(desc, { provider = testStructures(), clock = fakeClock(), drawUnseen = false } = {}) {
  const world = parsed(desc);
  return new ChunkBuilder({ world, pack: provider.vernacular_pack('test'), detail: 'full', landmarks: world.landmarks ?? [], drawUnseen, provider, now: clock.now });
}

describe('the route index', () => {
  it.each([
    ['a point on the route', straight, [2340, 0], 2340],
    ['a point beside it', straight, [2340.4, 55], 2340],
    ['a point past the end', straight, [5400, 10], 5000],
    ['equally near two legs: the smaller distance wins', hairpin, [900, 30], 900],
    ['nearer the way back', hairpin, [900, 50], 1360],
  ])('finds the nearest route point for %s', (_, line, [x, z], distance) => {
    expect(RouteIndex.of(parsed(minimalWorld({ centreline: line }))).distanceAt(x, z)).toBe(distance);
  });

  it('samples the route along its ways when it has stretches', () => {
    const world = parsed(minimalWorld({
      centreline: [{ distance_m: 0, x: 0, y: 0, z: 0 }],
      ways: [{ id: 9, class: 'residential', points: [[0, 100], [400, 100]], width_m: 6 }],
      route: { legs: [{ from_arc_m: 300, to_arc_m: 50, way: 9, source: 'osm' }] },
    }));
    const index = RouteIndex.of(world);
    expect(index.points).toHaveLength(26);
    expect(index.points[0]).toEqual({ distance_m: 0, x: 300, z: 100 });
    expect(index.distanceAt(100, 90)).toBe(200);
  });

  it.each([
    ['an empty centreline', () => new RouteIndex([]), 'cannot index an empty centreline'],
    ['a non-finite point', () => RouteIndex.of(parsed(minimalWorld({ centreline: straight }))).distanceAt(NaN, 0), 'routeDistanceAt: non-finite point (NaN, 0)'],
    ['a non-finite point near', () => RouteIndex.of(parsed(minimalWorld({ centreline: straight }))).near(1, Infinity, 5), 'routeDistancesNear: non-finite point (1, Infinity)'],
  ])('refuses %s', (_, run, message) => {
    expect(run).toThrow(message);
  });
});

describe('chunk keys and passes', () => {
  it('keys passes [5, 9] by (h + 1) × 4096 + home, h FNV-1a over 5 then 9', () => {
    expect(chunk_key(2, [5, 9])).toBe((1550467563 + 1) * 4096 + 2);
    expect(key_home(chunk_key(2, [5, 9]))).toBe(2);
    expect(chunk_key(7, [])).toBe(7);
  });

  it.each([
    ['a centroid 2340 m along the route, no passes', straight, rect(2336, 40), 2, []],
    ['a chunk more than one away passes at once', centreline([[0, 0], [2200, 0], [2200, 100], [0, 100]]), rect(100, 46), 0, [4]],
    ['the next chunk passes when its point is deep in and the anchor ahead', hairpin, rect(896, 26), 0, [1]],
    ['the next chunk within 120 m of its start does not pass', centreline([[0, 0], [1040, 0], [1040, 60], [1020, 60]]), rect(930, 26), 0, []],
  ])('%s', (_, line, footprint, home, passes) => {
    const builder = builderOver(minimalWorld({ centreline: line, buildings: [{ osm_id: 1, footprint }] }));
    const [building] = builder.world.buildings;
    const key = builder.chunkOfBuilding(building);
    expect(key_home(key)).toBe(home);
    expect(builder.passedChunks(key)).toEqual(passes);
    expect(key).toBe(chunk_key(home, passes));
    expect(builder.buildingsIn(key)).toEqual([building]);
  });

  it.each([
    ['its home in range', [[2, 3]], true],
    ['a pass in range', [[7, 7]], true],
    ['neither', [[1, 1], [3, 6]], false],
  ])('wants a key for %s', (_, ranges, wanted) => {
    const builder = builderOver(minimalWorld({ centreline: centreline([[0, 0], [4800, 0], [4800, 100], [2000, 100]]), buildings: [{ footprint: rect(2340, 46) }] }));
    const key = builder.chunkOfBuilding(builder.world.buildings[0]);
    expect(builder.passedChunks(key)).toEqual([7]);
    expect(builder.wanted(key, ranges)).toBe(wanted);
    expect(builder.kilometresFrom(key, 3.4)).toBeCloseTo(1.4);
    expect(builder.kilometresFrom(key, 0.5)).toBeCloseTo(1.5);
    expect(builder.kilometresFrom(key, 9.9)).toBeCloseTo(2.9);
    expect(builder.kilometresFrom(key, 9.9, { loops: true, lengthKm: 10 })).toBeCloseTo(2.1);
  });

  it('throws the route index\'s error for a non-finite anchor, and the chunk job posts "error"', () => {
    const desc = minimalWorld({ centreline: straight, buildings: [{ footprint: [[NaN, 0], [5, 0], [5, 0]] }] });
    expect(() => builderOver(desc).begin(0)).toThrow('routeDistanceAt: non-finite point (NaN, 0)');
    const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures());
    const port = fakePort();
    const pump = fakePump();
    const clock = fakeClock();
    const scheduler = new BuildScheduler({ context: new WorkerWorld(parsed(desc), registry), registry, post: port.postMessage, schedule: pump.schedule, now: clock.now });
    scheduler.enqueue({ type: 'chunk', id: 4, request: { chunk: 0, detail: 'full', vernacular: 'test' } });
    scheduler.pump();
    pump.drain();
    expect(port.posted).toEqual([{ type: 'error', id: 4, message: 'routeDistanceAt: non-finite point (NaN, 0)' }]);
  });
});

describe('the chunk builder', () => {
  // Three buildings, a bridge, a quay, a viaduct post and a landmark, all in chunk 0; each
  // appended unit costs `unitMs` of the fake clock.
  function timedBuilder(unitMs = 8, extra = {}) {
    const clock = fakeClock();
    const base = testStructures();
    const order = [];
    const costly = (name, append) => (sink, item, layer) => {
      clock.advance(unitMs);
      order.push(layer ? `${name}:${layer}` : name);
      return append(sink, item, layer);
    };
    const provider = {
      ...base,
      append_building: costly('building', base.append_building),
      append_bridge_layer: costly('bridge', base.append_bridge_layer),
      append_quay: costly('quay', base.append_quay),
      append_viaduct: costly('viaduct', base.append_viaduct),
      append_landmark: costly('landmark', base.append_landmark),
    };
    const desc = minimalWorld({
      centreline: centreline([[0, 0], [600, 0]]),
      buildings: [{ osm_id: 11, footprint: rect(10, 10) }, { osm_id: 12, footprint: rect(30, 10) }, { osm_id: 13, footprint: rect(50, 10) }],
      ways: [{ id: 5, class: 'residential', points: [[100, -50], [100, 50]], width_m: 6 }],
      bridges: [{ runs: [{ way: 5, from_m: 40, to_m: 60 }] }],
      landmarks: [{ key: 'wheel', position: [200, 40] }],
      test_quays: [{ id: 'q', x: 300, z: 20 }],
      test_viaducts: [{ distance_m: 420, x: 420, z: 20 }],
      ...extra,
    });
    return { builder: builderOver(desc, { provider, clock }), clock, order };
  }

  it.each([
    ['with force, one unit', true, 1],
    ['without force, none', false, 0],
  ])('advances with a budget of 0 %s', (_, force, units) => {
    const { builder, clock, order } = timedBuilder();
    const state = builder.begin(0);
    clock.advance(1);
    expect(builder.advance(state, 0, 0, force)).toBe(false);
    expect(order).toHaveLength(units);
    expect(state.next).toBe(units);
  });

  it('takes buildings, bridge layers, quays, viaducts, then landmarks, resuming where a slice stopped', () => {
    const { builder, clock, order } = timedBuilder(8);
    const state = builder.begin(0);
    let slices = 0;
    while (!builder.advance(state, clock.now(), 20)) slices += 1;
    const bridgeUnits = BRIDGE_LAYERS.map((layer) => `bridge:${layer}`);
    expect(order).toEqual(['building', 'building', 'building', ...bridgeUnits, 'quay', 'viaduct', 'landmark']);
    // Three 8 ms units fit a 20 ms slice (the third starts at 16 ms), so a slice overruns by one.
    expect(slices).toBe(Math.ceil(order.length / 3) - 1);
    expect(state).toMatchObject({ next: 3, bridgesDrawn: [0], quaysDrawn: ['q'], nextViaduct: 1, nextLandmark: 1, appendMs: 32, slowestMs: 8, slowestOsmId: 11, slowestBridgeMs: 8, slowestBridge: '0:kit' });
    const delivery = builder.buildWhole(0);
    // Building 11 in its smooth wall with its roof and panes, 12 in render, then the kits and the landmark.
    const index = builder.materials;
    const slot = (role) => testSlot(index, role);
    expect(delivery.meshes.map((m) => m.material)).toEqual([index.wall('smooth'), slot('roof'), slot('glass'), index.wall('render'), slot('kit'), slot('road'), slot('quay'), slot('landmark')]);
    expect(delivery.turning).toHaveLength(1);
    expect(delivery.log).toMatchObject({ buildings: 3, appendMs: 32 });
    expect(delivery.spheres).toHaveLength(8);
    expect(delivery.roofStones.map((g) => [g.variant, g.count])).toEqual([[0, 3], [1, 3], [2, 3]]);
  });

  it('names the slowest landmark after its key, and leaves the kit layer of a covered bridge out', () => {
    const { builder, order } = timedBuilder(8, { test_covered_bridges: [0], buildings: [] });
    const delivery = builder.buildWhole(0);
    expect(order[0]).toBe('bridge:roads');
    expect(order.filter((u) => u.startsWith('bridge'))).toHaveLength(BRIDGE_LAYERS.length - 1);
    expect(delivery.log.slowestOsmId).toBe('landmark:wheel');
  });

  it('completes a chunk with nothing in it at once, with no meshes', () => {
    const { builder, clock } = timedBuilder();
    const state = builder.begin(3);
    clock.advance(100);
    expect(builder.advance(state, 0, 0, false)).toBe(true);
    expect(builder.finalise(state)).toEqual([]);
    expect(builder.buildWhole(3)).toMatchObject({ meshes: [], spheres: [], bridgesDrawn: [], roofStones: [], turning: [] });
  });

  it.each([
    ['places a seen building', {}, false, true],
    ['skips an unseen one', { unseen: true }, false, false],
    ['draws an unseen one when it draws unseen buildings', { unseen: true }, true, true],
    ['leaves a far skyline tower to the skyline', { skyline_tower: 'far' }, true, false],
    ['keeps a near skyline tower in its chunk', { skyline_tower: 'near' }, false, true],
    ['skips a footprint of two points', { footprint: [[0, 0], [4, 4]] }, true, false],
  ])('%s', (_, fields, drawUnseen, placed) => {
    const builder = builderOver(minimalWorld({ centreline: straight, buildings: [{ footprint: rect(40, 10), ...fields }] }), { drawUnseen });
    expect(builder.buildingsIn(0)).toHaveLength(placed ? 1 : 0);
  });

  it.each([
    ['largest index 65534', 65534, Uint16Array],
    ['an index of 65535', 65535, Uint32Array],
  ])('packs a bucket with %s into %s', (_, largest, Kind) => {
    const bucket = new MaterialBucket(3);
    for (let v = 0; v <= largest; v++) bucket.vertex(v, 0, 0, [2, -1, 0.5], [0, 0], [0, 0, 0]);
    bucket.triangle(0, largest - 1, largest);
    const mesh = pack_bucket(bucket);
    expect(mesh.indices).toBeInstanceOf(Kind);
    expect(Array.from(mesh.indices)).toEqual([0, largest - 1, largest]);
    expect(Array.from(mesh.colors.subarray(0, 3))).toEqual([255, 0, 128]);
    expect(Array.from(mesh.normals.subarray(0, 3))).toEqual([0, 0, 0]);
  });

  it('packs normals normalised, and the optional window keys, pane sizes and laid codes', () => {
    const bucket = new MaterialBucket(1);
    bucket.vertex(0, 0, 0, [0, 0, 0], [0, 0], [3, 0, 4]);
    bucket.windowKey(1, 2, 3);
    bucket.paneSize(4, 5);
    bucket.laidCode(6, 7);
    bucket.triangle(0, 0, 0);
    const mesh = pack_bucket(bucket);
    expect(Array.from(mesh.normals)).toEqual([19660, 0, 26214]);
    expect([mesh.windowKeys, mesh.paneSizes, mesh.laid].map((a) => Array.from(a))).toEqual([[1, 2, 3], [4, 5], [6, 7]]);
  });
});

describe('the skyline', () => {
  it('has one spans entry per tower, in tower order, even for a tower that added nothing', () => {
    const base = testStructures();
    const provider = { ...base, append_building: (sink, b) => (b.height_m === 0 ? undefined : base.append_building(sink, b)) };
    const builder = builderOver(
      minimalWorld({
        centreline: straight,
        buildings: [{ footprint: rect(0, 50), skyline_tower: 'far', height_m: 50 }, { footprint: rect(40, 50) }, { footprint: rect(80, 50), skyline_tower: 'near', height_m: 0 }, { footprint: rect(120, 50), skyline_tower: 'near', height_m: 30 }],
        landmarks: [{ key: 'spire', position: [300, 60], skyline_tower: true }, { key: 'low', position: [400, 60] }],
      }),
      { provider },
    );
    builder.detail = 'full';
    const { meshes, spans, homes } = builder.buildSkyline();
    const slot = (role) => testSlot(builder.materials, role);
    const [wall, roof, landmark] = [slot('wall'), slot('roof'), slot('landmark')];
    expect(spans).toEqual([
      [{ material: wall, start: 0, end: 24 }, { material: roof, start: 0, end: 6 }],
      [],
      [{ material: wall, start: 24, end: 48 }, { material: roof, start: 6, end: 12 }],
      [{ material: landmark, start: 0, end: 30 }],
    ]);
    expect(meshes.map((m) => m.material)).toEqual([wall, roof, landmark]);
    // The far tower has no chunk; the near one is at home in chunk 0, the spire in its own.
    expect(homes).toEqual([null, 0, 0, 0]);
    expect(builder.detail).toBe('full');
    expect(builder.windowBands).toBe(false);
  });

  it('builds the same skyline in slices, one tower at least per forced slice', () => {
    const clock = fakeClock();
    const world = townWorld();
    const whole = builderOver(world).buildSkyline();
    const builder = builderOver(world, { clock });
    const state = builder.beginSkyline();
    clock.advance(5);
    let slices = 0;
    while (!builder.advanceSkyline(state, 0, 0, true)) slices += 1;
    expect(slices).toBe(whole.spans.length - 1);
    expect(builder.finishSkyline(state)).toEqual(whole);
  });
});

describe('the structure jobs in the worker', () => {
  function served(provider) {
    const clock = fakeClock();
    const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), provider, { now: clock.now });
    const port = fakePort();
    const pump = fakePump();
    const scheduler = new BuildScheduler({ context: new WorkerWorld(parsed(townWorld()), registry), registry, post: port.postMessage, schedule: pump.schedule, now: clock.now });
    TOWN_JOBS.forEach((job, id) => scheduler.enqueue({ ...job, id }));
    scheduler.pump();
    pump.drain();
    return port.posted;
  }

  it('answers every town job with a delivery over the test provider', () => {
    const posted = served(testStructures({ ground: groundHeight }));
    expect(posted.map((m) => [m.type, m.delivery !== undefined])).toEqual(TOWN_JOBS.map((job) => [job.type, true]).sort((a, b) => (a[0] === 'chunk') - (b[0] === 'chunk')));
  });

  it('answers chunk, skyline and paving-texture jobs without a delivery over the shipped provider', () => {
    const posted = served(NO_STRUCTURES);
    for (const message of posted) expect(message.delivery === undefined, message.type).toBe(message.type !== 'pavement');
  });
});
