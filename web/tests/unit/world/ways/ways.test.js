import { describe, expect, it, vi } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { register_structure_builders } from '../../../../src/world/build/chunks.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { forget_layout, world_route, world_ways } from '../../../../src/world/build/layout.js';
import { BRIDGE, addBridgeRun, pierPlaces } from '../../../../src/world/ways/bridges.js';
import { planWays, wayOrder } from '../../../../src/world/ways/buildWays.js';
import { junctionOutlines, wayEnds, wayNodes } from '../../../../src/world/ways/ends.js';
import { addZebra, busLaneRun, dashSpans, taperAt, wayIsMarked } from '../../../../src/world/ways/markings.js';
import { RED_TINT } from '../../../../src/world/ways/materials.js';
import { WayMeshData, wayRibbon } from '../../../../src/world/ways/ribbon.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../src/world/worldScene.js';
import { pathWorld } from '../../../support/paths.js';
import { testStructures } from '../../../support/structures.js';
import { worldFiles } from '../../../worlds/make-worlds.js';
import { describe as describePlace } from '../../../worlds/tw-place.js';

const FLAT = 10;
const flat = () => FLAT;

// One way read as the world reader reads it.
function readOne(raw) {
  return world_ways({ ways: [{ id: 1, class: 'residential', width_m: 4, ...raw }] }).ways[0];
}

function ribbonOf(raw, options = {}) {
  const out = new WayMeshData();
  wayRibbon(out, readOne(raw), { heightAt: flat, ...options });
  return out;
}

const vertex = (out, i) => ({ x: out.positions[3 * i], y: out.positions[3 * i + 1], z: out.positions[3 * i + 2], along: out.along[i], across: out.across[i] });
const vertices = (out) => Array.from({ length: out.vertexCount }, (_, i) => vertex(out, i));
// The vertices that some triangle uses.
const drawnVertices = (out) => triangles(out).flat();
const triangles = (out) => Array.from({ length: out.triangleCount }, (_, t) => [0, 1, 2].map((k) => vertex(out, out.indices[3 * t + k])));

// The ribbon's cross-section at a point of the way: its two vertices d along, at ± the half width.
function pairAt(out, d, hw = 2) {
  return vertices(out).filter((v) => Math.abs(v.along - d) < 1e-9 && Math.abs(Math.abs(v.across) - hw) < 1e-9);
}

describe('a way ribbon', () => {
  it('keeps its width through a 90° corner with the miter, and falls back to the plain offset at a 150° hairpin', () => {
    const corner = ribbonOf({ points: [[0, 0], [20, 0], [20, 20]] }, { joints: false });
    const [l, r] = pairAt(corner, 20);
    // Across each segment the section is the way's width; the corner's own points lie 1.414 × out.
    expect(Math.hypot(l.x - r.x, l.z - r.z)).toBeCloseTo(4 * Math.SQRT2, 2);
    expect(Math.abs(l.z - r.z)).toBeCloseTo(4, 2);
    expect(Math.abs(l.x - r.x)).toBeCloseTo(4, 2);

    const a = (150 * Math.PI) / 180;
    const points = [[0, 0], [20, 0], [20 + 20 * Math.cos(a), 20 * Math.sin(a)]];
    const [hl, hr] = pairAt(ribbonOf({ points }, { joints: false }), 20);
    expect(Math.hypot(hl.x - hr.x, hl.z - hr.z)).toBeCloseTo(4, 2);
    const hairpin = ribbonOf({ points });
    // The hexagon joint: six corners 2 m round the hairpin's point, starting at 30°.
    const ring = vertices(hairpin).filter((v) => Math.abs(Math.hypot(v.x - 20, v.z) - 2) < 1e-6 && v.across !== 2 && v.across !== -2);
    expect(ring.length).toBeGreaterThanOrEqual(6);
    expect(ring.some((v) => Math.abs(v.x - (20 + 2 * Math.cos(Math.PI / 6))) < 1e-6 && Math.abs(v.z - 1) < 1e-6)).toBe(true);
  });

  it('ends square to a junction edge, with no hexagon cap there', () => {
    const junctionWorld = {
      ways: [
        { id: 1, class: 'tertiary', points: [[0, -40], [0, 0]], width_m: 4 },
        { id: 2, class: 'secondary', points: [[-20, 3], [20, -3]], width_m: 6 },
      ],
      // A slanted edge at the way's end: the junction's south side runs from (−5, −2) to (5, −4).
      junction_polygons: [{ ways: [1, 2], positions: [-5, 0, -2, 5, 0, -4, 5, 0, 4, -5, 0, 4], indices: [0, 1, 2, 0, 2, 3] }],
    };
    const { ways } = world_ways(junctionWorld);
    const ends = wayEnds(ways[0], { junctions: junctionOutlines(junctionWorld), nodes: wayNodes(ways) });
    expect(ends.map((e) => e.kind)).toEqual(['level', 'cut']);
    const out = new WayMeshData();
    wayRibbon(out, ways[0], { heightAt: flat, ends });
    const [l, r] = vertices(out).filter((v) => v.along > 38);
    // The last section runs along the edge's direction, (10, −2).
    expect((l.z - r.z) / (l.x - r.x)).toBeCloseTo(-0.2, 6);
    expect(vertices(out).filter((v) => Math.abs(Math.hypot(v.x, v.z) - 2) < 1e-6 && v.along > 38 && Math.abs(v.across) < 2 - 1e-6)).toEqual([]);
    // The free end has its hexagon.
    expect(vertices(out).filter((v) => Math.abs(Math.hypot(v.x, v.z + 40) - 2) < 1e-6).length).toBeGreaterThanOrEqual(6);
  });

  it('breaks where a side falls off the terrain, merges coincident points and lies 5 cm over the ground without a profile', () => {
    const hole = (x) => (x > 9 && x < 11 ? null : 0.1 * x);
    const broken = ribbonOf({ points: [[0, 0], [10, 0], [20, 0]] }, { heightAt: (x) => hole(x) });
    expect(triangles(broken).filter((t) => t.some((v) => v.x < 9) && t.some((v) => v.x > 11))).toEqual([]);
    expect(broken.triangleCount).toBeGreaterThan(0);

    const once = ribbonOf({ points: [[0, 0], [10, 0], [20, 0]] });
    const twice = ribbonOf({ points: [[0, 0], [10, 0], [10, 0], [20, 0]] });
    expect(twice.vertexCount).toBe(once.vertexCount);
    expect(twice.triangleCount).toBe(once.triangleCount);

    const sloped = ribbonOf({ points: [[0, 0], [20, 0]] }, { heightAt: (x, z) => 0.1 * x + 0.2 * z });
    for (const v of vertices(sloped)) expect(v.y).toBeCloseTo(0.1 * v.x + 0.2 * v.z + 0.05, 9);
  });

  it('takes its heights from its profile, tilted by the cross slope, and extrapolates gently past the ends', () => {
    const out = ribbonOf({ points: [[0, 0], [20, 0]], profile: [[0, 5], [20, 7]], cross_slope: 0.02 });
    for (const v of vertices(out)) expect(v.y).toBeCloseTo(5 + 0.1 * Math.min(20 + 5, Math.max(-5, v.along)) + 0.02 * v.across, 9);
  });

  it('carries along from 0 to the length, across ± the half width with + on the left, and drops cut spans', () => {
    const out = ribbonOf({ points: [[0, 0], [40, 0]] }, { joints: false });
    const vs = vertices(out);
    expect(Math.min(...vs.map((v) => v.along))).toBe(0);
    expect(Math.max(...vs.map((v) => v.along))).toBe(40);
    // Heading east, left is −z.
    for (const v of vs) expect(v.across).toBeCloseTo(-v.z, 9);
    // A cut span's ends fall square across the ribbon, off the 4 m samples.
    const cut = ribbonOf({ points: [[0, 0], [40, 0]] }, { joints: false, keep: (d) => !(d >= 9 && d <= 19), breaks: [9, 19] });
    const drawn = triangles(cut);
    expect(drawn.filter((t) => t.some((v) => v.along > 9 + 1e-9 && v.along < 19 - 1e-9))).toEqual([]);
    expect(Math.max(...drawn.flat().filter((v) => v.along < 10).map((v) => v.along))).toBeCloseTo(9, 9);
    expect(Math.min(...drawn.flat().filter((v) => v.along > 10).map((v) => v.along))).toBeCloseTo(19, 9);
  });
});

describe('centre lines', () => {
  it.each([
    [100, 17, 3 * (100 / 17) / 6],
    [3.2, 1, 3],
    [2.9, 0, null],
    [6, 1, 3],
    [12, 2, 3],
  ])('a %s m way gets %s dashes', (length, count, dash) => {
    const spans = dashSpans(length);
    expect(spans).toHaveLength(count);
    for (const [a, b] of spans) expect(b - a).toBeCloseTo(dash, 3);
    if (count === 1) expect((spans[0][0] + spans[0][1]) / 2).toBeCloseTo(length / 2, 9);
  });

  it('marks carriage and resi ways from 4.5 m unless they say otherwise', () => {
    const way = (width, extra = {}) => readOne({ class: 'tertiary', points: [[0, 0], [9, 0]], width_m: width, ...extra });
    expect(wayIsMarked(way(4.4), 'carriage')).toBe(false);
    expect(wayIsMarked(way(4.5), 'carriage')).toBe(true);
    expect(wayIsMarked(way(4.4, { marked: true }), 'carriage')).toBe(true);
    expect(wayIsMarked(way(8, { marked: false }), 'carriage')).toBe(false);
    expect(wayIsMarked(way(8), 'foot')).toBe(false);
  });
});

// tw-place's ways, planned on a flat ground.
function placePlan() {
  const world = describePlace();
  world.route.stretches = stretchesOf(world.route.legs);
  return { world, plan: planWays(world, { heightAt: flat, loops: true }) };
}

// The legs laid end to end as the world-file reader lays them.
function stretchesOf(legs) {
  let total = 0;
  return legs.map((leg) => {
    const s = Math.min(leg.from_arc_m, leg.to_arc_m);
    const e = Math.max(leg.from_arc_m, leg.to_arc_m);
    const st = { from_m: total, to_m: total + e - s, way: leg.way, from_arc_m: s, to_arc_m: e, reversed: leg.to_arc_m < leg.from_arc_m, source: leg.source, invented_road: leg.invented_road ?? [] };
    total += e - s;
    return st;
  });
}

const meshData = (plan, key) => plan.meshes.get(key)?.data;
// The dashes of a marking mesh inside a box, as { length, width, lift } each: the pieces its
// triangles join into.
function dashesIn(data, [x0, z0, x1, z1]) {
  const parent = new Map();
  const find = (i) => (parent.get(i) === i ? i : find(parent.get(i)));
  for (let t = 0; t < data.triangleCount; t++) {
    const ids = [0, 1, 2].map((k) => data.indices[3 * t + k]);
    if (!ids.every((i) => { const v = vertex(data, i); return v.x >= x0 && v.x <= x1 && v.z >= z0 && v.z <= z1; })) continue;
    for (const i of ids) if (!parent.has(i)) parent.set(i, i);
    for (const i of ids.slice(1)) parent.set(find(i), find(ids[0]));
  }
  const pieces = new Map();
  for (const i of parent.keys()) pieces.set(find(i), [...(pieces.get(find(i)) ?? []), vertex(data, i)]);
  return [...pieces.values()]
    .map((vs) => ({ from: Math.min(...vs.map((v) => v.along)), length: Math.max(...vs.map((v) => v.along)) - Math.min(...vs.map((v) => v.along)), width: Math.max(...vs.map((v) => v.across)) - Math.min(...vs.map((v) => v.across)), lift: vs[0].y - (FLAT + 0.05) }))
    .sort((a, b) => a.from - b.from)
    .map(({ from: _f, ...rest }) => rest);
}

describe("tw-place's ways", () => {
  const { plan } = placePlan();

  it('turns every flat triangle to face up', () => {
    for (const m of plan.meshes.values()) {
      if (m.role === 'bridge') continue;
      for (const [a, b, c] of triangles(m.data)) expect((b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z), m.key).toBeGreaterThanOrEqual(0);
    }
  });

  it('orders every part by layer and band, the route above all', () => {
    const orders = Object.fromEntries([...plan.meshes.values()].map((m) => [m.key, m.order]));
    expect(orders).toMatchObject({ 'carriage:0': 116, 'kerb:0': 106, 'foot:0': 107, 'carriage:9': 207, 'foot:-9': 3, route: 1000, squares: 1001, 'route markings': 1002, 'route bus lanes': 1002, zebras: 1002 });
    expect(wayOrder(7, 'carriage')).toBe(wayOrder(9, 'carriage'));
  });

  it('paints 17 dashes of 2.941 m on the 100 m way, one on 3.2 m, none on 2.9 m or on the 4.4 m way', () => {
    const paint = meshData(plan, 'carriage markings:0');
    const long = dashesIn(paint, [440, -70, 560, -50]);
    expect(long).toHaveLength(17);
    for (const d of long) {
      expect(d.length).toBeCloseTo(2.941, 3);
      expect(d.width).toBeCloseTo(0.15, 6);
      expect(d.lift).toBeCloseTo(0.02, 6);
    }
    expect(dashesIn(paint, [290, -130, 310, 0])).toEqual([]);
    const resi = meshData(plan, 'resi markings:0');
    expect(dashesIn(resi, [199, -61, 205, -59]).map((d) => d.length)).toEqual([expect.closeTo(3, 6)]);
    expect(dashesIn(resi, [219, -61, 224, -59])).toEqual([]);
  });

  it('keeps dashes out of kerbed spans and off unmarked route legs', () => {
    const paint = meshData(plan, 'route markings');
    const onFirstLeg = vertices(paint).filter((v) => Math.abs(v.z) < 0.1 && v.x > 0 && v.x < 700);
    expect(onFirstLeg.length).toBeGreaterThan(0);
    expect(onFirstLeg.filter((v) => v.along > 100 && v.along < 300)).toEqual([]);
    // The third leg is not marked: only its bus lane's line is painted there.
    expect(vertices(paint).filter((v) => Math.abs(v.z - 30) < 0.1 && Math.abs(v.across) < 0.1)).toEqual([]);
  });

  it('codes each surface: asphalt 1, gravel 2, cobbles 3, a tunnel span 4, junction fills 5, kerbs 6', () => {
    const codesIn = (data, box) => new Set(vertices(data).map((v, i) => [v, data.surfaces[i]]).filter(([v]) => v.x >= box[0] && v.x <= box[2] && v.z >= box[1] && v.z <= box[3]).map(([, s]) => s));
    const route = meshData(plan, 'route');
    expect(codesIn(route, [10, -3, 690, 3])).toEqual(new Set([1]));
    expect(codesIn(route, [10, 27, 360, 33])).toEqual(new Set([3]));
    expect(codesIn(meshData(plan, 'foot:0'), [460, 150, 500, 250])).toEqual(new Set([2]));
    const tunnelled = meshData(plan, 'carriage:0');
    expect(codesIn(tunnelled, [491, -64, 504, -56])).toEqual(new Set([4]));
    expect(codesIn(tunnelled, [460, -64, 485, -56])).toEqual(new Set([1]));
    expect(new Set(meshData(plan, 'route carriage junction:0').surfaces)).toEqual(new Set([5]));
    expect(new Set(meshData(plan, 'kerb:0').surfaces)).toEqual(new Set([6]));
  });

  it('tints the red bus lane and tunnel spans', () => {
    const lanes = meshData(plan, 'route bus lanes');
    expect(lanes.triangleCount).toBeGreaterThan(0);
    for (let i = 0; i < lanes.vertexCount; i++) expect(lanes.tints.slice(3 * i, 3 * i + 3)).toEqual([...RED_TINT]);
    const band = meshData(plan, 'carriage:0');
    const tunnelTints = vertices(band).map((v, i) => [v, band.tints[3 * i]]).filter(([v]) => v.x > 491 && v.x < 504 && Math.abs(v.z + 60) < 4);
    expect(tunnelTints.length).toBeGreaterThan(0);
    for (const [, r] of tunnelTints) expect(r).toBeCloseTo(0.48, 6);
  });

  it('lays junction fills, squares and zebras just above what they cover', () => {
    const fill = vertices(meshData(plan, 'route carriage junction:0'));
    const corners = describePlace().junction_polygons[0].positions;
    expect(fill.map((v) => v.y)).toEqual([0, 1, 2, 3].map((k) => expect.closeTo(corners[3 * k + 1] + 0.01, 9)));
    for (const v of vertices(meshData(plan, 'squares'))) expect(v.y).toBeCloseTo(FLAT + 0.01, 9);
    for (const v of vertices(meshData(plan, 'zebras'))) expect(v.y).toBeCloseTo(FLAT + 0.03, 9);
  });

  it('leaves out the tunnel way and the way in the walking-level paving', () => {
    const everything = [...plan.meshes.values()].flatMap((m) => drawnVertices(m.data));
    // Way 110 runs in a tunnel along z = −40 from x 20 to 150; way 111 in the paving along z = 6.5.
    expect(everything.filter((v) => Math.abs(v.z + 40) < 1 && v.x > 25 && v.x < 145)).toEqual([]);
    expect(everything.filter((v) => Math.abs(v.z - 6.5) < 0.5 && v.x > 25 && v.x < 255)).toEqual([]);
  });
});

// A small world of one kind of way each, beside a drawn one, on flat ground.
function classWorld(extra) {
  return { ways: [{ id: 1, class: 'residential', points: [[0, 0], [50, 0]], width_m: 5 }, ...extra] };
}

describe('what is not drawn', () => {
  it.each([
    ['a tunnel', { tunnel: true }],
    ['a floating way', { floating: true }],
    ['a crossing', { class: 'crossing' }],
    ['an unmarked crossing', { class: 'crossing_unmarked' }],
    ['a driveway', { class: 'driveway' }],
  ])('%s', (_, raw) => {
    const world = classWorld([{ id: 2, class: 'footway', points: [[0, 100], [50, 100]], width_m: 2, ...raw }]);
    const drawn = [...planWays(world, { heightAt: flat }).meshes.values()].flatMap((m) => drawnVertices(m.data));
    expect(drawn.filter((v) => v.z > 90)).toEqual([]);
    expect(drawn.length).toBeGreaterThan(0);
  });

  it('a paved-over way and an editor deletion; a driveway the route rides is drawn, an unmarked crossing never', () => {
    const world = {
      ...classWorld([
        { id: 2, class: 'footway', points: [[0, 100], [50, 100]], width_m: 2 },
        { id: 3, class: 'driveway', points: [[0, 200], [50, 200]], width_m: 3 },
        { id: 4, class: 'crossing_unmarked', points: [[0, 300], [50, 300]], width_m: 3 },
      ]),
      pavements: [{ paved_ways: [2] }],
    };
    world.ways[0].deleted = [[0, 50]];
    world.route = { stretches: stretchesOf([{ from_arc_m: 0, to_arc_m: 50, way: 3 }, { from_arc_m: 0, to_arc_m: 50, way: 4 }]) };
    const plan = planWays(world, { heightAt: flat });
    const drawn = [...plan.meshes.values()].flatMap((m) => drawnVertices(m.data));
    expect(drawn.filter((v) => v.z < 50 || v.z > 250 || (v.z > 90 && v.z < 110))).toEqual([]);
    expect(vertices(meshData(plan, 'route')).length).toBeGreaterThan(0);
  });
});

describe('paint and fills on plain ways', () => {
  it.each([['deleted'], ['kerbed'], ['unseen']])('paints no dash in a %s span', (key) => {
    const world = { ways: [{ id: 1, class: 'secondary', points: [[0, 0], [100, 0]], width_m: 6, [key]: [[10, 40]] }] };
    const dashes = dashesIn(meshData(planWays(world, { heightAt: flat }), 'carriage markings:0'), [-1, -1, 101, 1]);
    expect(dashes).toHaveLength(17 - 6);
  });

  it('fills a junction in the highest band meeting there, at its order', () => {
    const world = {
      ways: [
        { id: 1, class: 'footway', points: [[0, -30], [0, 0]], width_m: 2 },
        { id: 2, class: 'living_street', points: [[-30, 0], [30, 0]], width_m: 5, layer: 1 },
      ],
      junction_polygons: [{ ways: [1, 2], positions: [-3, 10, -3, 3, 10, -3, 3, 10, 3, -3, 10, 3], indices: [0, 1, 2, 0, 2, 3] }],
    };
    const fill = planWays(world, { heightAt: flat }).meshes.get('resi junction:1');
    expect(fill).toMatchObject({ role: 'junction', material: 'junction:resi', order: wayOrder(1, 'resi junction') });
    expect(new Set(vertices(fill.data).map((v) => v.y))).toEqual(new Set([10.01]));
  });
});

describe('bus lanes', () => {
  it('stop 8 m short at a junction cut with no other bus lane, taper over 10 m at a free end, run on into another', () => {
    expect(busLaneRun(100, [{ kind: 'cut' }, { kind: 'cut' }], [false, false])).toMatchObject({ from: 8, to: 92, taperFrom: false, taperTo: false });
    const free = busLaneRun(100, [{ kind: 'level' }, { kind: 'continuing' }], [false, true]);
    expect(free).toMatchObject({ from: 0, to: 100, taperFrom: true, taperTo: false });
    expect([0, 5, 10, 50].map((d) => taperAt(free, d))).toEqual([0, 0.5, 1, 1]);
  });

  it('lie red 1.5 cm up with a 0.25 m line at their inner edge, and a head-on pair leaves its node open', () => {
    const lane = { side: 'right', from_share: 0, share: 0.4, red: true };
    const world = {
      ways: [
        { id: 1, class: 'primary', points: [[-100, 0], [0, 0]], width_m: 10, bus_lanes: [lane] },
        { id: 2, class: 'primary', points: [[0, 0], [100, 0]], width_m: 10, bus_lanes: [lane] },
      ],
      junction_polygons: [{ ways: [1, 2], positions: [-5, 10, -5, 5, 10, -5, 5, 10, 5, -5, 10, 5], indices: [0, 1, 2, 0, 2, 3] }],
    };
    const plan = planWays(world, { heightAt: flat });
    expect(plan.meshes.has('carriage junction:0')).toBe(false);
    const red = vertices(meshData(plan, 'bus lanes:0:carriage markings'));
    expect(red.length).toBeGreaterThan(0);
    for (const v of red) expect(v.y).toBeCloseTo(FLAT + 0.05 + 0.015, 9);
    // Right of the heading: from the kerb at −5 to −1 across, 4 m of the 10.
    expect(Math.min(...red.map((v) => v.across))).toBeCloseTo(-5, 6);
    expect(Math.max(...red.map((v) => v.across))).toBeCloseTo(-1, 6);
    // Away from the two free ends, where the lanes taper in.
    const lines = vertices(meshData(plan, 'carriage markings:0')).filter((v) => v.across < -0.5 && Math.abs(v.x) < 85);
    expect(new Set(lines.map((v) => v.across.toFixed(3)))).toEqual(new Set(['-1.000', '-1.250']));
  });
});

describe('bridges and zebras', () => {
  it('hangs the deck 0.5 m under the surface with parapets 1.1 × 0.25 m and piers every 20 m down to the ground', () => {
    const way = readOne({ points: [[0, 0], [100, 0]], profile: [[0, 20], [100, 20]] });
    const out = new WayMeshData();
    const piers = addBridgeRun(out, way, { from: 10, to: 90, width: 8 }, { heightAt: () => 0 });
    expect(piers).toBe(4);
    const ys = new Set(vertices(out).map((v) => v.y.toFixed(3)));
    expect(ys).toEqual(new Set(['20.000', '19.500', '21.100', '0.000']));
    const parapet = vertices(out).filter((v) => v.y > 21);
    expect(new Set(parapet.map((v) => Math.abs(v.z).toFixed(3)))).toEqual(new Set(['4.000', '3.750']));
    const pierFeet = vertices(out).filter((v) => v.y === 0);
    expect(new Set(pierFeet.map((v) => Math.abs(v.z).toFixed(3)))).toEqual(new Set([(BRIDGE.pierM / 2).toFixed(3)]));
    expect(pierPlaces(0, 12)).toEqual([6]);
  });

  it('stands no pier where the deck does not clear the ground', () => {
    const way = readOne({ points: [[0, 0], [100, 0]], profile: [[0, 20], [100, 20]] });
    expect(addBridgeRun(new WayMeshData(), way, { from: 10, to: 90, width: 8 }, { heightAt: () => 19.8 })).toBe(0);
  });

  it('bars a zebra 0.5 m every metre along its walk, 3 cm up', () => {
    const out = new WayMeshData();
    expect(addZebra(out, [0, 0], [6, 0], { heightAt: flat })).toBe(6);
    for (const v of vertices(out)) expect(v.y).toBeCloseTo(FLAT + 0.03, 9);
  });
});

describe('invented roads', () => {
  // A straight 60 m route of 3 + 3 m leeway with one invented piece over 10–50 m.
  function inventedWorld(piece, marked = [[0, 60]]) {
    const world = pathWorld([[0, 0, 5], [60, 0, 5]]);
    world.route = { legs: [{ from_arc_m: 0, to_arc_m: 60, source: 'generated', marked, invented_road: [piece] }] };
    world.route.stretches = stretchesOf(world.route.legs).map((st, i) => ({ ...st, invented_road: world.route.legs[i].invented_road }));
    return world;
  }

  it('draws a road every metre at the route width, with kerbs 0.35 m wider and the route dashes', () => {
    const plan = planWays(inventedWorld({ from_m: 10, to_m: 50 }), { heightAt: flat });
    const road = vertices(meshData(plan, 'route')).filter((v) => Math.abs(v.across) === 3);
    expect(new Set(road.map((v) => v.along))).toEqual(new Set(Array.from({ length: 41 }, (_, i) => 10 + i)));
    expect(Math.max(...vertices(meshData(plan, 'kerb:0')).map((v) => v.across))).toBeCloseTo(3.175, 9);
    const dashes = dashesIn(meshData(plan, 'route markings'), [0, -1, 60, 1]);
    // 12, 18, … 42 m: the one from 48 m would run past the piece.
    expect(dashes.map((d) => d.length)).toEqual([3, 3, 3, 3, 3, 3].map((l) => expect.closeTo(l, 6)));
  });

  it('leaves a plaza without markings or kerbs, and an unmarked road without dashes', () => {
    const plaza = planWays(inventedWorld({ from_m: 10, to_m: 50, surface: 'cobbles' }), { heightAt: flat });
    expect(plaza.meshes.has('route markings')).toBe(false);
    expect(plaza.meshes.has('kerb:0')).toBe(false);
    expect(new Set(meshData(plaza, 'route').surfaces)).toEqual(new Set([3]));
    const unmarked = planWays(inventedWorld({ from_m: 10, to_m: 50 }, []), { heightAt: flat });
    expect(meshData(unmarked, 'route markings').triangleCount).toBe(0);
  });
});

describe('the way keys', () => {
  it.each([
    [{ surface: 'tarmac' }, 'way 0 surface is not asphalt, gravel or cobbles: "tarmac"'],
    [{ red_surface: 'yes' }, 'way 0 red_surface is not true or false: "yes"'],
    [{ profile: [[0, 1], [0, 2]] }, 'way 0 profile point 1 is not further along than point 0'],
    [{ profile: [[0]] }, 'way 0 profile point 0 is not an [along_m, height_m] pair'],
    [{ profile: [[0, 'high']] }, 'way 0 profile point 0 height_m is not a finite number: "high"'],
    [{ profile: 3 }, 'way 0 profile is not a list of [along_m, height_m] pairs'],
    [{ cross_slope: null }, 'way 0 cross_slope is not a finite number: null'],
    [{ marked: 1 }, 'way 0 marked is not true or false: 1'],
    [{ bus_lanes: {} }, 'way 0 bus_lanes is not a list of lanes'],
    [{ bus_lanes: [{ side: 'middle', share: 0.3 }] }, 'way 0 bus_lanes lane 0 side is not left or right: "middle"'],
    [{ bus_lanes: [{ side: 'left', share: 1.3 }] }, 'way 0 bus_lanes lane 0 share is not a share between 0 and 1: 1.3'],
    [{ bus_lanes: [{ side: 'left', from_share: 0.8, share: 0.3 }] }, 'way 0 bus_lanes lane 0 runs past the far side: from_share 0.8 and share 0.3'],
    [{ bus_lanes: [{ side: 'left', share: 0.3, red: 'red' }] }, 'way 0 bus_lanes lane 0 red is not true or false: "red"'],
    [{ kerbed: [[1, 2, 3]] }, 'way 0 kerbed span 0 is not a [from_m, to_m] pair'],
    [{ unseen: [[1, 'x']] }, 'way 0 unseen span 0 to_m is not a finite number: "x"'],
  ])('refuses %j', (raw, message) => {
    expect(() => world_ways({ ways: [{ id: 1, class: 'residential', points: [[0, 0], [1, 0]], width_m: 4, ...raw }] })).toThrow(message);
  });

  it('reads them, absent ones as none', () => {
    const plain = readOne({ points: [[0, 0], [1, 0]] });
    expect(plain).toMatchObject({ surface: null, redSurface: false, profile: null, crossSlope: 0, marked: null, busLanes: [], kerbed: [], unseen: [] });
    const full = readOne({ points: [[0, 0], [1, 0]], surface: 'gravel', profile: [[0, 1]], marked: false, bus_lanes: [{ side: 'left', share: 0.25, red: true }], kerbed: [[2, 1]] });
    expect(full).toMatchObject({ surface: 'gravel', profile: [{ along: 0, height: 1 }], marked: false, busLanes: [{ side: 'left', fromShare: 0, share: 0.25, red: true }], kerbed: [[1, 2]] });
  });

  it("maps a leg's marked spans into route metres and refuses broken ones", () => {
    const world = { route: { legs: [{ marked: [[0, 10]] }, { marked: [[5, 15]] }], stretches: [{ from_m: 0, to_m: 20, from_arc_m: 0, to_arc_m: 20, reversed: false }, { from_m: 20, to_m: 40, from_arc_m: 0, to_arc_m: 20, reversed: true }] } };
    expect(world_route(world).map((s) => s.marked)).toEqual([[[0, 10]], [[25, 35]]]);
    const broken = { route: { legs: [{ marked: [[0]] }], stretches: [{ from_m: 0, to_m: 20, from_arc_m: 0, to_arc_m: 20 }] } };
    expect(() => world_route(broken)).toThrow('route leg 0 marked span 0 is not a [from_m, to_m] pair');
    const piece = (surface) => ({ route: { legs: [{}], stretches: [{ from_m: 0, to_m: 20, from_arc_m: 0, to_arc_m: 20, invented_road: [{ from_m: 0, to_m: 5, surface }] }] } });
    // An arena's track reads as a road; only a surface that is not a text is refused.
    expect(world_route(piece('track'))[0].invented_road[0].surface).toBe('track');
    expect(() => world_route(piece(7))).toThrow('route leg 0 invented_road piece 0 surface is not a text: 7');
    forget_layout(world);
  });
});

describe('the ways in the scene', () => {
  // tw-place streamed near its start with everything built on this thread.
  function streamedPlace() {
    const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    const scene = new WorldScene(world, { loops: true, viewDistance: 'near', registry: register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures()), log: { warn() {} } });
    for (let i = 0; i < 400 && !scene.settled; i++) scene.streamTo(50, 1e9);
    return scene;
  }
  const rasters = (scene) => [...scene.streamer.terrain.values()].filter((t) => t.raster).length;

  it('rebuilds the ways, drops the rasters and ground cover for streaming to bring back, and retires the client once', () => {
    const scene = streamedPlace();
    expect(scene.settled).toBe(true);
    const before = { rasters: rasters(scene), cover: scene.loadedGrassCount, meshes: scene.group('ways').children.map((m) => m.name) };
    expect(before.rasters).toBeGreaterThan(0);
    expect(before.cover).toBeGreaterThan(0);
    const retire = vi.spyOn(scene.streamer, 'retireBuildService');
    scene.rebuildWays();
    expect(retire).toHaveBeenCalledTimes(1);
    expect(rasters(scene)).toBe(0);
    expect(scene.loadedGrassCount).toBe(0);
    expect(scene.group('ways').children.map((m) => m.name)).toEqual(before.meshes);
    for (let i = 0; i < 400 && !scene.settled; i++) scene.streamTo(50, 1e9);
    expect(rasters(scene)).toBe(before.rasters);
    expect(scene.loadedGrassCount).toBe(before.cover);
    scene.dispose();
  });

  it('replaces the road records, refusing others, and repaints the materials on a look change', () => {
    const scene = new WorldScene(parse_world(worldFiles()['tw-place.ksw'], { pregrade: false }), { loops: true });
    expect(() => scene.replaceRoad({ buildings: [] })).toThrow('replaceRoad takes ways, route, junction_polygons, squares, bridges, centreline, ridden_path, not buildings');
    const names = () => scene.group('ways').children.map((m) => m.name);
    expect(names()).toContain('ways:carriage markings:0');
    // Way 105 carries the only centre line at layer 0.
    scene.replaceRoad({ ways: scene.world.ways.filter((w) => w.id !== 105) });
    expect(names()).not.toContain('ways:carriage markings:0');
    expect(names()).toContain('ways:route');
    const colour = () => scene.ways.materials.all().map((m) => m.color.getHexString());
    const midday = colour();
    scene.applyLook('night');
    expect(colour()).not.toEqual(midday);
    expect(scene.ways.materials.all().every((m) => m.userData.riderShadowMask === true)).toBe(true);
    expect(scene.riddenWayIsMarked(10)).toBe(true);
    expect(scene.riddenWayIsMarked(2000)).toBe(false);
    expect(scene.riddenWayIsMarked(2500 + 10)).toBe(true);
    scene.dispose();
  });
});
