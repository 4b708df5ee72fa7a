// "tw-place": a 2.5 km loop through a small Berlin-like town at midday, carrying one of every
// record the renderer draws: near, mid and far tiles (a far one past 700 m with rock and distant
// trees), cover in stripes of all 14 classes, ways with each kind of corner, width, marking and
// surface, 27 buildings in chunks 0 to 2 (two of them skyline towers), landmarks, two lakes, a stream with a weir, props of
// every kind, lamps, pits, park life, viaducts and a walking-level pavement.
//
// The loop, anticlockwise from above: east along z = 0, a 90° corner north, a 150° hairpin back
// south-west, west, south, and west again along z = 30 to the start. One building stands between
// the first leg (at 400 m) and the last (at 2,100 m), so it is seen from two chunks.

import { code, cm, coverTile, lengthOf, mix, rect, ridden, ring, sample, tilesOver } from './lay.js';

const SALT = { trees: 11, distant: 23, cover: 37, rotation: 41 };

export const LAKES = [
  { x: 700, z: 300, radius: 45, level_m: 10, depth: 8 },
  { x: 220, z: 210, radius: 40, level_m: 12, depth: 6 },
];

export function ground(x, z) {
  let h = 15 + 1.5 * Math.sin(x / 83) * Math.cos(z / 67) + 0.002 * x;
  for (const lake of LAKES) {
    const d = Math.hypot(x - lake.x, z - lake.z);
    h -= lake.depth * Math.max(0, 1 - (d / (lake.radius + 15)) ** 2);
  }
  return h;
}

const HAIRPIN = [700 - 300 * 0.5, 605 - 300 * Math.sqrt(3) / 2];
export const LOOP = [[0, 0], [700, 0], [700, 605], HAIRPIN, [370, HAIRPIN[1]], [370, 30], [0, 30], [0, 0]];

// The three ways the route rides, end to end round the loop. The second carries its own heights
// (over the bridge) with a cross slope; the third a red bus lane and cobbles.
const ROUTE_WAYS = [
  { id: 101, class: 'secondary', points: [[0, 0], [700, 0], [700, 200]], width_m: 5, surface: 'asphalt', kerbed: [[100, 300]] },
  { id: 102, class: 'tertiary', points: [[700, 200], [700, 605], HAIRPIN, [460, HAIRPIN[1]]], width_m: 4.9, surface: 'asphalt', cross_slope: 0.01 },
  {
    id: 103,
    class: 'residential',
    points: [[460, HAIRPIN[1]], [370, HAIRPIN[1]], [370, 30], [0, 30], [0, 0]],
    width_m: 4.5,
    surface: 'cobbles',
    bus_lanes: [{ side: 'right', from_share: 0, share: 0.4, red: true }],
  },
];
// Where the route's centre lines are painted, in each leg's metres.
const MARKED = [[[0, 900]], [[0, 405]], []];

const OTHER_WAYS = [
  { id: 104, class: 'tertiary', points: [[300, 0], [300, -120]], width_m: 4.4, deleted: [[60, 70]] },
  { id: 105, class: 'secondary', points: [[450, -60], [550, -60]], width_m: 6, surface: 'asphalt', tunnels: [[40, 55]] },
  { id: 106, class: 'residential', points: [[200, -60], [203.2, -60]], width_m: 5 },
  { id: 107, class: 'residential', points: [[220, -60], [222.9, -60]], width_m: 5 },
  { id: 108, class: 'track', points: [[440, 120], [520, 300], [600, 300]], width_m: 3, surface: 'gravel', unseen: [[20, 30]] },
  { id: 109, class: 'footway', points: [[420, 40], [600, 40]], width_m: 2.5, layer: 9, red_surface: true },
  { id: 110, class: 'service', points: [[20, -40], [150, -40]], width_m: 4, tunnel: true },
  { id: 111, class: 'footway', points: [[20, 6.5], [260, 6.5]], width_m: 2.4, in_paving: true },
  { id: 112, class: 'primary', points: [[450, -80], [550, -80]], width_m: 6, layer: 9 },
  { id: 113, class: 'footway', points: [[450, -90], [550, -90]], width_m: 2, layer: -9 },
];

// Way 102's heights every 5 m: 5 cm over the ground, and level at 14 m over the bridge.
function profile102() {
  const pts = ROUTE_WAYS[1].points;
  const out = [];
  let start = 0;
  for (let k = 1; k < pts.length; k++) {
    const [ax, az] = pts[k - 1];
    const [bx, bz] = pts[k];
    const len = Math.hypot(bx - ax, bz - az);
    for (let d = Math.ceil(start / 5) * 5; d < start + len || (k === pts.length - 1 && d <= start + len); d += 5) {
      const t = (d - start) / len;
      out.push([d, d >= 45 && d <= 155 ? 14 : cm(ground(ax + (bx - ax) * t, az + (bz - az) * t) + 0.05)]);
    }
    start += len;
  }
  return out;
}
ROUTE_WAYS[1].profile = profile102();

function routeHeight(x, z) {
  const lake = LAKES[0];
  // The bridge carries the route over the first lake.
  if (Math.abs(x - lake.x) < 1 && Math.abs(z - lake.z) < lake.radius + 10) return 14;
  return ground(x, z);
}

function buildings() {
  const list = [];
  const add = (footprint, extra = {}) => list.push({ osm_id: 5000 + list.length, use_class: 'house', use_source: 'osm', height_m: 8 + (list.length % 4) * 3, footprint, ...extra });
  // Chunk 0: the first leg's south side, and the one between the first and last legs.
  for (const x of [30, 70, 110, 150, 190, 230, 340, 440, 500]) add(rect(x, -22, 14, 8));
  add(rect(395, 10, 10, 8), {
    use_class: 'apartments',
    parts: [{ height_m: 14, footprint: rect(395, 10, 10, 8), roof: { surfaces: [[[395, 14, 10], [405, 14, 10], [400, 17, 14]], [[395, 14, 18], [405, 14, 18], [400, 17, 14]]] } }],
  });
  // Chunk 1: beyond the corner, after the hairpin, down the west side of the loop's inner leg.
  for (const z of [380, 430, 480, 530]) add(rect(712, z, 10, 14));
  for (const x of [400, 440, 480]) add(rect(x, HAIRPIN[1] + 12, 12, 9));
  for (const z of [240, 290]) add(rect(350, z, 8, 12), { use_class: 'retail' });
  // Chunk 2: the last leg's north side.
  for (const x of [40, 90, 140, 190, 240, 290]) add(rect(x, 42, 14, 8));
  // Last, so that the others keep their ids: two towers east of the corner's leg, one in chunk 1,
  // one seen only from afar.
  add(rect(730, 440, 14, 14), { use_class: 'apartments', height_m: 45, skyline_tower: 'near' });
  add(rect(770, 560, 16, 16), { use_class: 'office', height_m: 60, skyline_tower: 'far' });
  return list;
}

// Walking-level paving along the first leg's north side: 10 m quads of top, kerb face and apron.
function pavement() {
  const base = 10;
  const step = 0.01;
  const points = [];
  const indices = [];
  const point = (x, z, lift, part, paving) => {
    points.push({ x_code: Math.round(x * 1024), z_code: Math.round(z * 1024), height_code: Math.round((ground(x, z) + lift - base) / step), part, paving, u: Math.round(x * 128) % 65536, v: Math.round(z * 128) % 65536 });
    return points.length - 1;
  };
  const quad = (a, b, c, d) => indices.push(a, b, c, a, c, d);
  for (let x = 20, k = 0; x < 240; x += 10, k++) {
    const e = x + 10;
    const paving = k % 2;
    quad(point(x, 3.5, 0, 4, paving), point(e, 3.5, 0, 4, paving), point(e, 3.5, 0.12, 4, paving), point(x, 3.5, 0.12, 4, paving));
    quad(point(x, 3.5, 0.12, 0, paving), point(e, 3.5, 0.12, 0, paving), point(e, 8, 0.14, 0, paving), point(x, 8, 0.14, 0, paving));
  }
  return { chunk_x: 0, chunk_z: 0, height_base_m: base, height_step_m: step, paving_table: ['setts', 'slabs'], paved_ways: [101], points, indices };
}

const PIT_STYLES = ['grate_square', 'grate_round', 'setts', 'resin', 'hoop', 'rail'];

function props() {
  const list = [];
  const add = (kind, x, z, variant = 0, extra = {}) => {
    list.push({ kind, x: cm(x), z: cm(z), rotation: cm(mix(list.length, SALT.rotation) * 6.28), scale: 1, surveyed: true, variant, ...extra });
    return list.length - 1;
  };
  // Every tree variant, down the inner leg's east side; the last six stand in pits.
  const trees = [];
  for (let v = 0; v < 4; v++) trees.push(add('conifer', 384, 60 + v * 20, v));
  for (let v = 0; v < 8; v++) trees.push(add('broadleaf', 384, 140 + v * 20, v));
  // Lamps 0 to 10 and an unknown 11 along the paving, and one on the bridge.
  const lamps = [];
  for (let v = 0; v <= 11; v++) lamps.push(add('lamp', 20 + v * 20, 3.8, v, { rotation: Math.PI / 2 }));
  const bridgeLamp = add('lamp', 703.2, 300, 0);
  for (const [i, [x, z]] of [[410, 120], [410, 200]].entries()) add('wall', x, z, i);
  for (const [i, [x, z]] of [[620, 60], [620, 80]].entries()) add('fence', x, z, i);
  for (const [i, [x, z]] of [[500, 70], [510, 75], [520, 70]].entries()) add('shrub', x, z, i);
  for (const [i, [x, z]] of [[-40, 200], [-45, 230], [-50, 260]].entries()) add('rock', x, z, i);
  for (const [i, v] of [14, 10, 16].entries()) add('furniture', 60 + i * 40, 7.5, v);
  add('broadleaf', 600, 200, 1, { unseen: true });
  // The far tile past 700 m: rocks among the distant trees.
  for (let i = 0; i < 4; i++) add('rock', 1150 + i * 60, 120 + i * 35, i, { scale: 2 });
  const pits = PIT_STYLES.map((style, i) => ({ prop: trees[6 + i], style, size_m: style === 'resin' || style === 'rail' ? 1.3 : 1.2, angle: cm(i * 0.3) }));
  return { list, pits, plates: [{ prop: lamps[0], number: '1' }, { prop: lamps[1], number: '2' }, { prop: bridgeLamp, number: '17' }] };
}

// Stripes of all 14 classes south of the route; grass round the lakes and the farmland.
function coverAt(x, z) {
  for (const lake of LAKES) {
    const d = Math.hypot(x - lake.x, z - lake.z);
    if (d < lake.radius) return code('water');
    if (d < lake.radius + 8) return code('grass');
  }
  if (x > 480 && x < 650 && z > 100 && z < 250) return code('farmland');
  if (x > 474 && x < 656 && z > 94 && z < 256) return code('grass');
  if (z < -30) return Math.floor((x + 128) / 64) % 14;
  if (z > 360) return [code('forest'), code('scrub'), code('lawn')][Math.floor(x / 128 + 8) % 3];
  return x < 380 ? code('built') : code('lawn');
}

function distantTrees() {
  const trees = Array.from({ length: 60 }, (_, i) => ({
    x: Math.floor(mix(i, SALT.distant) * 65536),
    z: Math.floor(mix(i, SALT.distant + 1) * 65536),
    scale: i === 0 ? 255 : Math.floor(mix(i, SALT.distant + 2) * 256),
    yaw: Math.floor(mix(i, SALT.distant + 3) * 256),
    broadleaf: i % 2 === 0,
    variant: i % 4,
    rank: Math.floor(mix(i, SALT.distant + 4) * 256),
  }));
  return [{ kind: 'far', tile_x: 2, tile_z: 0, span_m: 512, trees }];
}

function viaducts() {
  const arc = Array.from({ length: 9 }, (_, i) => {
    const a = ((i - 4) / 4) * (Math.PI / 3);
    return [cm(-200 + 120 * Math.cos(a)), cm(250 + 120 * Math.sin(a))];
  });
  const span = (from_m, to_m, columns, kind) => ({ from_m, to_m, columns, supports: [{ kind }] });
  return [
    { polyline: [[0, -100], [280, -100]], deck_m: [22, 22], lines: ['S3'], width_m: 9, crossings: [{ way: 104, at_m: 150 }], girder_spans: [span(140, 165, 'cast_iron', 'kerb')] },
    { polyline: [[320, -100], [640, -100]], deck_m: [22, 23], lines: ['U1'], width_m: 8, girder_spans: [span(40, 60, 'hartung', 'island'), span(200, 230, 'drum', 'between')] },
    { polyline: arc, deck_m: arc.map(() => 24), lines: ['S9'], width_m: 9, girder_spans: [span(60, 90, 'pier', 'kerb')] },
  ];
}

export function describe() {
  const route = ridden(LOOP, { step: 2, leeway: 3, height: routeHeight });
  const { list, pits, plates } = props();
  const lakeRings = LAKES.map((lake) => ring(lake.x, lake.z, lake.radius, 20, 0.06));
  const stream = [[-60, 120], [-60, 200], [-62, 280], [-60, 380]];
  return {
    kind: 'place',
    name: 'tw-place',
    vernacular_default: 'berlin',
    look_default: 'midday',
    driving_side: 'right',
    terrain: [
      ...tilesOver('near', [-128, -128, 768, 640], 32, 4, ground),
      ...tilesOver('mid', [-256, -256, 1024, 768], 16, 16, ground),
      ...tilesOver('far', [-512, -512, 1536, 1024], 8, 64, ground),
    ],
    centreline: route.centreline,
    ridden_path: route.ridden_path,
    cover: [
      ...tilesOver('near', [-128, -128, 768, 640], 1, 128, () => 0).map((t) => coverTile('near', t.tile_x, t.tile_z, 3.2, coverAt)),
      coverTile('far', 2, 0, 12.8, (x, z) => (mix(Math.floor(x / 50) * 97 + Math.floor(z / 50), SALT.cover) < 0.4 ? code('rock') : code('forest'))),
    ],
    distant_trees: distantTrees(),
    ways: [...ROUTE_WAYS, ...OTHER_WAYS],
    route: { legs: ROUTE_WAYS.map((way, i) => ({ from_arc_m: 0, to_arc_m: cm(lengthOf(way.points)), way: way.id, source: 'osm', marked: MARKED[i] })) },
    corners: [{ at_m: 700, angle_deg: 90 }, { at_m: 1305, angle_deg: 150 }],
    junction_polygons: [{ node: 1, ways: [101, 104], positions: [297, ground(297, -3), -3, 303, ground(303, -3), -3, 303, ground(303, 3), 3, 297, ground(297, 3), 3].map(cm), indices: [0, 1, 2, 0, 2, 3] }],
    squares: [{ polygon: rect(420, 60, 40, 30), surface: 'setts', zebras: [{ from: [420, 75], to: [414, 75] }] }],
    buildings: buildings(),
    landmarks: [
      { key: 'fernsehturm', x: 200, z: 480, bearing_deg: 0, base_y: cm(ground(200, 480)), ground_min_y: cm(ground(200, 480) - 0.5) },
      { key: 'london-eye', x: 560, z: 470, bearing_deg: 30, base_y: cm(ground(560, 470)), ground_min_y: cm(ground(560, 470) - 0.5) },
      { key: 'tw-unknown-landmark', x: 100, z: 250, bearing_deg: 0, base_y: cm(ground(100, 250)), ground_min_y: cm(ground(100, 250)) },
    ],
    water: LAKES.map((lake, i) => ({ level_m: lake.level_m, polygon: lakeRings[i] })),
    water_edges: [
      { kind: 'quay', body: 0, ring: 0, from: { vertex: 8, t: 0 }, to: { vertex: 12, t: 0 } },
      { kind: 'natural', body: 0, ring: 0, from: { vertex: 12, t: 0 }, to: { vertex: 8, t: 0 } },
      { kind: 'pitched_stone', body: 1, ring: 0, from: { vertex: 0, t: 0 }, to: { vertex: 19, t: 0.5 } },
    ],
    streams: [{ points: stream, width_m: 3, levels_m: [14, 13.2, 12.6, 12] }],
    weirs: [{ line: [[-63, 240], [-57, 240]], upper_m: 13.2, lower_m: 12.6 }],
    bridges: [{ runs: [{ way: 102, from_m: 45, to_m: 155, width_m: 7 }], beneath: { kind: 'water', body: 0 } }],
    props: list,
    prop_pits: pits,
    lamp_plates: plates,
    park_life: {
      boats: [{ water: 1, line: ring(220, 210, 25, 12), phase_m: 0, speed_mps: 1.2 }],
      moorings: [{ water: 1, x: 250, z: 180, heading_rad: 0.8 }],
      basking: [{ water: 1, x: 205, z: 220, heading_rad: 0.2, turtles: 3 }, { water: 1, x: 235, z: 200, heading_rad: 1.4, turtles: 7 }],
    },
    parks: [{ name: 'Stadtpark', polygon: rect(480, 290, 120, 40) }],
    railings: [],
    viaducts: viaducts(),
    pavement_source: 'walking_level',
    pavements: [pavement()],
    kerb: [{ way: 101, points: sample([[20, 3.5], [240, 3.5]], 20).map((p) => ({ x: p.x, y: ground(p.x, p.z) + 0.12, z: p.z, upstand_m: 0.12 })) }],
    town: [{ name: 'centre', rings: [rect(-10, -40, 400, 100)] }],
    green: [{ name: 'Stadtpark', rings: [rect(480, 290, 120, 40), rect(530, 300, 10, 10)] }],
  };
}

// What the file holds, as a reader should count it.
export const counts = {
  terrain: 42 + 20 + 12,
  cover: 43,
  props: 43,
  pits: 6,
  lamp_plates: 3,
  buildings: 27,
  landmarks: 3,
  ways: 13,
  water: 2,
  streams: 1,
  weirs: 1,
  bridges: 1,
  viaducts: 3,
  pavements: 1,
  junction_polygons: 1,
  distant_trees: 60,
  ridden_path: 1252,
  route_length_m: 2500.19,
  loops: true,
};
