#!/usr/bin/env node
// Writes the demo's world catalogue: a Berlin-style town loop of about 5 km ("demo-hill", with a
// pond and a stream with a weir beside its first straight) and an
// arena of 400 m laps ("demo-arena"), each as a world file, a ride profile and a GPX track made
// from one route description, and manifest.json with their checksums. Authored here, by this
// script alone: nothing is downloaded, and the same script writes the same bytes every time.
//
//   node tools/content/demo-worlds/make.js <dir>

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeWorld } from '../../../web/tests/ksw/writer.js';
import { code, cm, coverTile, heightTile, mix, rect, tilesOver } from '../../../web/tests/worlds/lay.js';
import { ARENA_AFTER_DARK, ARENA_GLOW } from '../arena/night.js';

// Where the routes lie on the globe, and the sphere their distances are measured on.
const EARTH_M = 6371000;
const ORIGIN = { lat: 52.5, lon: 13.4 };
const SALT = { buildings: 3, trees: 5, heights: 7 };

// x east and z north in metres from the origin, as latitude and longitude rounded as the files hold them.
function toGlobe(x, z) {
  const perDegree = (EARTH_M * Math.PI) / 180;
  return { lat: Number((ORIGIN.lat + z / perDegree).toFixed(9)), lon: Number((ORIGIN.lon + x / (perDegree * Math.cos((ORIGIN.lat * Math.PI) / 180))).toFixed(9)) };
}

function haversine(a, b) {
  const r = Math.PI / 180;
  const dLat = (b.lat - a.lat) * r;
  const dLon = (b.lon - a.lon) * r;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * r) * Math.cos(b.lat * r) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_M * Math.asin(Math.sqrt(h));
}

// One route description: corner points (x, z), sampled every `step` metres, each sample with its
// place on the globe and the distance along the route measured there, shared by all three files.
function routeOf(corners, step, elevation) {
  const samples = [];
  for (let i = 1; i < corners.length; i++) {
    const [ax, az] = corners[i - 1];
    const [bx, bz] = corners[i];
    const n = Math.max(1, Math.round(Math.hypot(bx - ax, bz - az) / step));
    for (let k = i === 1 ? 0 : 1; k <= n; k++) samples.push({ x: ax + ((bx - ax) * k) / n, z: az + ((bz - az) * k) / n });
  }
  let along = 0;
  return samples.map((p, i) => {
    const globe = toGlobe(p.x, p.z);
    if (i > 0) along += haversine(toGlobe(samples[i - 1].x, samples[i - 1].z), globe);
    return { ...p, ...globe, distance_m: Number(along.toFixed(3)), elevation_m: Number(elevation(p.x, p.z).toFixed(2)) };
  });
}

const TOWN_BASE_M = 34;
const rolling = (x, z) => TOWN_BASE_M + 6 * Math.sin(x / 420) * Math.cos(z / 310) + 0.004 * z;

// A pond and the stream that feeds it, with a weir, inside the loop beside its first straight.
// The ground dips under them: a flat bed with banks that rise to the water at its edge.
const POND = { x: 420, z: 110, radius: 35, level_m: 38.4 };
const STREAM = {
  points: [[700, 70], [600.6, 71.9], [599.4, 72.1], [520, 90], [455, 104]],
  levels_m: [39.3, 39.2, 38.6, 38.5, 38.45],
  width_m: 5,
};
const WEIR = { line: [[600, 68.5], [600, 75.5]], upper_m: 39.2, lower_m: 38.6 };
// Houses on the loop's inner side give way to the water between these distances of the first straight.
const WATERSIDE = [300, 760];

// The stream's nearest centre-line point to (x, z): its distance and the level there.
function nearStream(x, z) {
  let best = { d: Infinity, level: 0 };
  for (let i = 1; i < STREAM.points.length; i++) {
    const [ax, az] = STREAM.points[i - 1];
    const [bx, bz] = STREAM.points[i];
    const len2 = (bx - ax) ** 2 + (bz - az) ** 2;
    const t = Math.min(1, Math.max(0, ((x - ax) * (bx - ax) + (z - az) * (bz - az)) / len2));
    const d = Math.hypot(x - (ax + (bx - ax) * t), z - (az + (bz - az) * t));
    if (d < best.d) best = { d, level: STREAM.levels_m[i - 1] + (STREAM.levels_m[i] - STREAM.levels_m[i - 1]) * t };
  }
  return best;
}

function townGround(x, z) {
  const pond = POND.level_m - 2.5 + Math.max(0, Math.hypot(x - POND.x, z - POND.z) - (POND.radius - 12)) * 0.2;
  const near = nearStream(x, z);
  const stream = near.level - 0.6 + Math.max(0, near.d - (STREAM.width_m / 2 - 1)) * 0.6;
  return Math.min(rolling(x, z), pond, stream);
}

const pondRing = () => Array.from({ length: 32 }, (_, k) => [cm(POND.x + POND.radius * Math.cos((k / 32) * 2 * Math.PI)), cm(POND.z + POND.radius * Math.sin((k / 32) * 2 * Math.PI))]);
// 5 km: east 1550 m, north 700, west 750, a jog north, west 800, south to the start.
const TOWN_CORNERS = [[0, 0], [1550, 0], [1550, 700], [800, 700], [800, 950], [0, 950], [0, 0]];

function townWorld(route) {
  const buildings = [];
  const props = [];
  let houses = 0;
  // Blocks of houses on both sides of every straight, set back from the road, every 40 m or so.
  for (let i = 1; i < TOWN_CORNERS.length; i++) {
    const [ax, az] = TOWN_CORNERS[i - 1];
    const [bx, bz] = TOWN_CORNERS[i];
    const len = Math.hypot(bx - ax, bz - az);
    const dx = (bx - ax) / len;
    const dz = (bz - az) / len;
    for (let s = 30; s < len - 30; s += 40) {
      for (const side of [-1, 1]) {
        const k = houses++;
        if (i === 1 && side === 1 && s > WATERSIDE[0] && s < WATERSIDE[1]) continue;
        const depth = 10 + Math.floor(mix(k, SALT.buildings) * 8);
        const cx = ax + dx * s - dz * side * (14 + depth / 2);
        const cz = az + dz * s + dx * side * (14 + depth / 2);
        const w = 16 + Math.floor(mix(k, SALT.buildings + 1) * 14);
        buildings.push({ osm_id: 900000 + k, use_class: k % 7 === 0 ? 'apartments' : 'residential', use_source: 'authored', height_m: 12 + Math.floor(mix(k, SALT.buildings + 2) * 4) * 3, footprint: rect(cm(cx - w / 2), cm(cz - depth / 2), w, depth) });
        props.push({ kind: 'lamp', x: cm(ax + dx * s - dz * side * 5), z: cm(az + dz * s + dx * side * 5), rotation: 0, scale: 1, surveyed: true, variant: 0 });
        props.push({ kind: 'broadleaf', x: cm(ax + dx * (s + 20) - dz * side * 7), z: cm(az + dz * (s + 20) + dx * side * 7), rotation: cm(mix(k, SALT.trees) * 6), scale: 1, surveyed: true, variant: k % 8 });
      }
    }
  }
  const box = [-128, -128, 1792, 1152];
  return {
    kind: 'place',
    name: 'Demo Hill',
    vernacular_default: 'berlin',
    look_default: 'midday',
    terrain: [...tilesOver('near', box, 32, 4, townGround), ...tilesOver('far', [-1024, -1024, 2560, 2048], 8, 128, townGround)],
    cover: tilesOver('near', box, 1, 128, () => 0).map((t) => coverTile('near', t.tile_x, t.tile_z, 3.2, (x, z) => (Math.hypot(x - POND.x, z - POND.z) < POND.radius ? code('water') : x > 100 && x < 1450 && z > 100 && z < 600 ? code('lawn') : code('built')))),
    centreline: route.map((p) => ({ distance_m: p.distance_m, x: p.x, y: p.elevation_m, z: p.z })),
    ridden_path: route.map((p) => ({ distance_m: p.distance_m, x: p.x, y: p.elevation_m, z: p.z, leeway_left_m: 3, leeway_right_m: 3 })),
    ways: [{ id: 1, class: 'secondary', points: TOWN_CORNERS, width_m: 7, marked: true }],
    // The route rides the one way round from its start: the stretch that ties route metres to it.
    route: { legs: [{ from_arc_m: 0, to_arc_m: cm(route[route.length - 1].distance_m), way: 1, source: 'authored', marked: [[0, cm(route[route.length - 1].distance_m)]] }] },
    buildings,
    props,
    water: [{ level_m: POND.level_m, polygon: pondRing() }],
    streams: [STREAM],
    weirs: [WEIR],
  };
}

// The arena: a stadium of two 84.39 m straights and half circles, 400 m round.
const ARENA_GROUND_M = 2;
function arenaCorners() {
  const straight = 84.39;
  const n = 48;
  const radius = (400 - 2 * straight) / (4 * n * Math.sin(Math.PI / (2 * n)));
  const half = straight / 2;
  const points = [[-half, -radius], [half, -radius]];
  for (let k = 1; k <= n; k++) points.push([half + radius * Math.cos(-Math.PI / 2 + (k / n) * Math.PI), radius * Math.sin(-Math.PI / 2 + (k / n) * Math.PI)]);
  points.push([-half, radius]);
  for (let k = 1; k <= n; k++) points.push([-half + radius * Math.cos(Math.PI / 2 + (k / n) * Math.PI), radius * Math.sin(Math.PI / 2 + (k / n) * Math.PI)]);
  return points;
}

// Sizes that read as their kind; the buildings keep [24, 18, h].
const ARENA_SIZES = { grandstand: [40, 14, 10], scoreboard: [16, 0, 6.8] };

// The district round the track: buildings, the stand and scoreboard, the start and half-way
// gantries over the track, a circuit field and a skyline ring, a train on two viaducts, a blimp,
// drones and two searchlights; lit for the night by its after-dark and glow records.
function arenaPieces() {
  const kinds = ['arcology_stack', 'megablock', 'signal_tower', 'ziggurat', 'cooling_tower', 'grandstand', 'scoreboard', 'data_vault'];
  const at = (kind, x, z, extra = {}) => ({ kind, position: [cm(x), cm(z)], rotation_rad: 0, size: [0, 0, 0], variant: 40, accent: 0, ...extra });
  return [
    { kind: 'track_oval', position: [0, 0], rotation_rad: 0, size: [167.75, 83.36, 0], variant: 1, accent: 0 },
    ...kinds.map((kind, i) => ({ kind, position: [cm(150 * Math.cos(i * 0.785)), cm(150 * Math.sin(i * 0.785))], rotation_rad: cm(i * 0.785), size: ARENA_SIZES[kind] ?? [24, 18, 50 + i * 10], variant: 10 + i, accent: i })),
    at('gantry', -42.195, -36.8, { rotation_rad: cm(Math.PI / 2), size: [14, 0, 6.5], label: '0', accent: 3 }),
    at('gantry', 42.195, 36.8, { rotation_rad: cm(Math.PI / 2), size: [14, 0, 6.5], label: '200', accent: 1 }),
    at('circuit_field', 0, 0, { size: [560, 420, 0], variant: 21 }),
    at('skyline_ring', 0, 0, { variant: 22 }),
    at('viaduct', -180, -230, { size: [0, 0, 14] }),
    at('viaduct', 180, -230, { size: [0, 0, 14] }),
    at('train', 0, -230, { size: [0, 0, 14] }),
    at('blimp', 0, 0, { accent: 2 }),
    at('drones', 0, 0),
    at('searchlight', -110, 80, { accent: 4 }),
    at('searchlight', 110, -80, { accent: 4 }),
  ];
}

function arenaWorld(route) {
  return {
    kind: 'arena',
    name: 'Demo Arena',
    look_default: 'night',
    track_oval: [167.75, 83.36],
    // Far tiles too, for the ground under the skyline ring.
    terrain: ['near', 'far'].flatMap((kind) => [-1, 0].flatMap((tx) => [-1, 0].map((tz) => (kind === 'near' ? heightTile('near', tx, tz, 32, 4, () => ARENA_GROUND_M) : heightTile('far', tx, tz, 8, 128, () => ARENA_GROUND_M))))),
    cover: [-1, 0].flatMap((tx) => [-1, 0].map((tz) => coverTile('near', tx, tz, 3.2, () => code('paved')))),
    centreline: route.map((p) => ({ distance_m: p.distance_m, x: p.x, y: ARENA_GROUND_M, z: p.z })),
    ridden_path: route.map((p) => ({ distance_m: p.distance_m, x: p.x, y: ARENA_GROUND_M, z: p.z, leeway_left_m: 4, leeway_right_m: 4 })),
    set_pieces: arenaPieces(),
    after_dark: ARENA_AFTER_DARK,
    glow: ARENA_GLOW,
  };
}

export const ROADS = Object.freeze([
  { route_id: 'demo-hill', name: 'Demo Hill', corners: TOWN_CORNERS, step: 10, elevation: townGround, world: townWorld, width_m: 7 },
  { route_id: 'demo-arena', name: 'Demo Arena', corners: arenaCorners(), step: 2, elevation: () => ARENA_GROUND_M, world: arenaWorld, width_m: 8 },
]);

// What the credits show for these worlds: made up here, from no map or elevation data.
const ATTRIBUTION = Object.freeze({
  osm: 'Made up for the Dovozudi demo by tools/content/demo-worlds; it holds no map data.',
  dem: 'No Copernicus elevation: the ground is generated.',
});

// A road's GPX track through its points ({ lat, lon, elevation_m }).
export function gpxText(name, points) {
  const track = points.map((p) => `<trkpt lat="${p.lat}" lon="${p.lon}"><ele>${p.elevation_m}</ele></trkpt>`).join('');
  return `<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="dovozudi demo worlds" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>${name}</name><trkseg>${track}</trkseg></trk></gpx>\n`;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function gain(route) {
  let up = 0;
  for (let i = 1; i < route.length; i++) up += Math.max(0, route[i].elevation_m - route[i - 1].elevation_m);
  return Number(up.toFixed(1));
}

// Every file of the catalogue: { name: bytes }.
export function catalogueFiles() {
  const files = {};
  const worlds = [];
  for (const road of ROADS) {
    const route = routeOf(road.corners, road.step, road.elevation);
    // The ride profile's last point closes the loop on its first, so the core rides it as a loop.
    const profile = { points: route.map((p) => ({ distance_m: p.distance_m, elevation_m: p.elevation_m, lat: p.lat, lon: p.lon, width_m: road.width_m })), loops: true };
    const rideText = `${JSON.stringify(profile)}\n`;
    const gpx = gpxText(road.name, route);
    const ksw = writeWorld({ ...road.world(route), attribution: ATTRIBUTION, provenance: {} });
    files[`${road.route_id}.ride.json`] = new TextEncoder().encode(rideText);
    files[`${road.route_id}.gpx`] = new TextEncoder().encode(gpx);
    files[`${road.route_id}.ksw`] = ksw;
    worlds.push({
      route_id: road.route_id,
      name: road.name,
      ride: `${road.route_id}.ride.json`,
      gpx: `${road.route_id}.gpx`,
      distance_m: Math.round(route[route.length - 1].distance_m),
      elevation_gain_m: gain(route),
      // The ride server names the version of the road it rides by this digest.
      ride_sha256: sha256(files[`${road.route_id}.ride.json`]),
      scenery: 'world',
      file: `${road.route_id}.ksw`,
      sha256: sha256(ksw),
      bake_version: 1,
    });
  }
  // Two pacer groups ride the town every day, one the arena.
  const groups = [
    { pacer: 'kelpin', roads: ['demo-hill'] },
    { pacer: 'tremlo', roads: ['demo-hill'] },
    { pacer: 'ombrik', roads: ['demo-arena'] },
  ];
  const manifest = { download_url: 'https://127.0.0.1/worlds', groups, schedule: { days_per_turn: 1, from: '2025-01-01' }, worlds };
  files['manifest.json'] = new TextEncoder().encode(`${JSON.stringify(manifest, null, 2)}\n`);
  return files;
}

export function makeCatalogue(args) {
  if (args.length !== 1) return { status: 2, message: 'usage: make.js <dir>' };
  const files = catalogueFiles();
  try {
    fs.mkdirSync(args[0], { recursive: true });
    for (const [name, bytes] of Object.entries(files)) {
      // Beside the target and renamed, so a failed write leaves no half file.
      const at = path.join(args[0], name);
      fs.writeFileSync(`${at}.tmp`, bytes);
      fs.renameSync(`${at}.tmp`, at);
    }
  } catch (err) {
    return { status: 1, message: `could not write the demo worlds into ${args[0]}: ${err.message}` };
  }
  return { status: 0, message: `wrote ${Object.keys(files).length} files into ${args[0]}` };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { status, message } = makeCatalogue(process.argv.slice(2));
  (status === 0 ? process.stdout : process.stderr).write(`${message}\n`);
  process.exit(status);
}
