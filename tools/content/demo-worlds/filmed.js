#!/usr/bin/env node
// Adds the demo's filmed road to a catalogue folder that make.js wrote: footage of ffmpeg's test
// pattern "filmed" along a straight road, as an HLS set of two real levels, its layers video (the
// scene far away, no road users), a still, a straight camera track and a ride profile, and its
// entry in manifest.json. The footage is made here at set-up, never kept in the repository; an
// encode already made from the same recipe is kept.
//
//   node tools/content/demo-worlds/filmed.js <dir> [<cache dir>]

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { layersCase } from '../../../web/tests/video/make-video.js';
import { gpxText } from './make.js';

const run = promisify(execFile);
const ffmpeg = (args) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { maxBuffer: 1 << 24 });

export const FILMED = Object.freeze({
  route_id: 'demo-film',
  name: 'Demo Film',
  folder: 'demo-film',
  seconds: 60,
  filmerMs: 10,
  cameraHeightM: 1.5,
  roadWidthM: 6,
  // The footage's levels, each a real encode of its own size.
  levels: [
    { width: 640, height: 360, bitrate: '600k', bandwidth: 700000 },
    { width: 320, height: 180, bitrate: '250k', bandwidth: 300000 },
  ],
  // One half of the layers picture; the file holds two side by side (multiples of 16).
  layerSize: { width_px: 256, height_px: 144 },
  // The scene's depth value: 255 is 200 m, so nothing filmed stands in front of a rider.
  sceneDepth: 255,
});

// ultrafast: the set-up waits for these encodes.
const X264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'main', '-bf', '0', '-pix_fmt', 'yuv420p', '-g', '25', '-keyint_min', '25', '-sc_threshold', '0'];
const pattern = (width, height, seconds) => ['-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=25:duration=${seconds}`];

// Where the camera was at each second: straight on along −z, 1.5 m above a flat road.
export function cameraTrack(road = FILMED) {
  const top = road.levels[0];
  const frames = [];
  for (let t = 0; t <= road.seconds; t += 1) {
    const d = t * road.filmerMs;
    frames.push({ t_s: t, distance_m: d, position_m: [0, road.cameraHeightM, -d], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: road.roadWidthM });
  }
  const f = top.width * 0.75;
  return {
    version: 4,
    lens: { kind: 'pinhole', width_px: top.width, height_px: top.height, fx: f, fy: f, cx: top.width / 2, cy: top.height / 2, k1: 0, k2: 0, p1: 0, p2: 0 },
    layer_size: road.layerSize,
    view: { kind: 'fixed' },
    lighting: [{ at_s: 0, azimuth_deg: 200, elevation_deg: 45, intensity: 2.6, shadow_strength: 0.5, temperature_k: 5500, ambient: 1.2 }],
    draw_range: [{ at_s: 0, ahead_m: 60, max_riders: 8 }],
    frames,
  };
}

// The ride along the filmed distance, on a straight line east of the town.
export function rideProfile(road = FILMED) {
  const length = road.seconds * road.filmerMs;
  const perDegree = (6371000 * Math.PI) / 180;
  const points = [];
  for (let d = 0; d <= length; d += 10) {
    points.push({ distance_m: d, elevation_m: 34, lat: Number((52.49 - d / perDegree).toFixed(9)), lon: 13.45, width_m: road.roadWidthM });
  }
  return { points, loops: false };
}

const recipeOf = (road) => JSON.stringify({ seconds: road.seconds, levels: road.levels, layerSize: road.layerSize, sceneDepth: road.sceneDepth, x264: X264 });

async function exists(file) {
  return fs.access(file).then(() => true, () => false);
}

async function encode(dir, road) {
  const hls = path.join(dir, 'hls');
  await fs.rm(dir, { recursive: true, force: true });
  await fs.mkdir(hls, { recursive: true });
  const master = ['#EXTM3U', '#EXT-X-VERSION:3'];
  const { width_px: w, height_px: h } = road.layerSize;
  const top = road.levels[0];
  // The encodes are apart from each other: made side by side.
  await Promise.all([
    ...road.levels.map(async (level) => {
      const folder = path.join(hls, String(level.height));
      await fs.mkdir(folder);
      await ffmpeg([
        ...pattern(level.width, level.height, road.seconds), ...X264, '-b:v', level.bitrate,
        '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', '-hls_segment_filename', path.join(folder, 'seg%03d.ts'),
        path.join(folder, 'index.m3u8'),
      ]);
    }),
    layersCase(path.join(dir, 'layers.mp4'), { width: 2 * w, height: h, seconds: road.seconds, left: road.sceneDepth, right: 0 }),
    ffmpeg([...pattern(top.width, top.height, 1), '-frames:v', '1', '-q:v', '4', path.join(dir, 'still.jpg')]),
  ]);
  for (const level of road.levels) {
    master.push(`#EXT-X-STREAM-INF:BANDWIDTH=${level.bandwidth},RESOLUTION=${level.width}x${level.height}`, `${level.height}/index.m3u8`);
  }
  await fs.writeFile(path.join(hls, 'master.m3u8'), `${master.join('\n')}\n`);
  await fs.writeFile(path.join(dir, 'recipe.json'), recipeOf(road));
}

async function writeAtomically(file, text) {
  await fs.writeFile(`${file}.tmp`, text);
  await fs.rename(`${file}.tmp`, file);
}

const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// The footage of a recipe in the shared folder, encoded there once: every window test's demo
// folder takes a copy rather than waiting for an encode of its own. Made aside and renamed into
// place, so a half-made encode is never taken.
async function sharedEncode(cache, road) {
  const home = path.join(cache, sha256(recipeOf(road)).slice(0, 16));
  if (await exists(path.join(home, 'recipe.json'))) return { home, how: 'copied' };
  await fs.mkdir(cache, { recursive: true });
  const aside = await fs.mkdtemp(path.join(cache, 'making-'));
  try {
    await encode(aside, road);
    await fs.rename(aside, home).catch(async (err) => {
      // Another set-up got there first: its encode is the same.
      if (!(await exists(path.join(home, 'recipe.json')))) throw err;
    });
  } finally {
    await fs.rm(aside, { recursive: true, force: true });
  }
  return { home, how: 'encoded' };
}

// Encodes (unless an encode of the same recipe is there) and adds the road to manifest.json.
// With a cache folder the encode is made there once and copied in.
export async function addFilmedRoad(catalogue, road = FILMED, { cache = null } = {}) {
  // The catalogue that make.js wrote, read first: nothing is encoded into a folder that has none.
  const manifestFile = path.join(catalogue, 'manifest.json');
  const manifest = JSON.parse(await fs.readFile(manifestFile, 'utf8'));
  if (!Array.isArray(manifest?.worlds)) throw new Error(`${manifestFile} lists no worlds`);
  const dir = path.resolve(catalogue, road.folder);
  const recipe = path.join(dir, 'recipe.json');
  const made = (await exists(recipe)) && (await fs.readFile(recipe, 'utf8')) === recipeOf(road) && (await exists(path.join(dir, 'hls', 'master.m3u8'))) && (await exists(path.join(dir, 'layers.mp4')));
  let how = 'kept';
  if (!made && cache) {
    const shared = await sharedEncode(path.resolve(cache), road);
    await fs.rm(dir, { recursive: true, force: true });
    await fs.cp(shared.home, dir, { recursive: true });
    how = shared.how;
  } else if (!made) {
    await encode(dir, road);
    how = 'encoded';
  }

  const track = `${JSON.stringify(cameraTrack(road))}\n`;
  const ride = `${JSON.stringify(rideProfile(road))}\n`;
  await writeAtomically(path.join(dir, 'camera.json'), track);
  await writeAtomically(path.join(catalogue, `${road.route_id}.ride.json`), ride);
  // The ride start reads the road from its GPX track.
  await writeAtomically(path.join(catalogue, `${road.route_id}.gpx`), gpxText(road.name, rideProfile(road).points));

  manifest.worlds = manifest.worlds.filter((w) => w.route_id !== road.route_id);
  manifest.worlds.push({
    route_id: road.route_id,
    name: road.name,
    ride: `${road.route_id}.ride.json`,
    gpx: `${road.route_id}.gpx`,
    distance_m: road.seconds * road.filmerMs,
    elevation_gain_m: 0,
    ride_sha256: sha256(ride),
    description: 'A straight road in front of a test pattern, filmed by nobody: footage made for the demo by ffmpeg.',
    scenery: 'footage',
    camera_track: `${road.folder}/camera.json`,
    camera_track_sha256: sha256(track),
    still: `${road.folder}/still.jpg`,
    // Files on this computer go by their whole path; the page reads them through the asset scheme.
    video: path.join(dir, 'hls', 'master.m3u8'),
    layers: path.join(dir, 'layers.mp4'),
    levels: road.levels.map((l) => l.height),
    credits: [{ text: "Footage: ffmpeg's test pattern, made for the Dovozudi demo at set-up. Not filmed anywhere.", licence_url: '', dataset_url: '' }],
  });
  await writeAtomically(manifestFile, `${JSON.stringify(manifest, null, 2)}\n`);
  return how;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  if (args.length < 1 || args.length > 2) {
    process.stderr.write('usage: filmed.js <dir> [<cache dir>]\n');
    process.exit(2);
  }
  addFilmedRoad(args[0], FILMED, { cache: args[1] ?? null }).then(
    (how) => process.stdout.write(`the filmed road in ${args[0]}: footage ${how}\n`),
    (err) => {
      const why = err.code === 'ENOENT' && err.path === 'ffmpeg' ? 'ffmpeg is not installed (run scripts/setup)' : err.stderr?.trim() || err.message;
      process.stderr.write(`could not add the filmed road to ${args[0]}: ${why}\n`);
      process.exit(1);
    },
  );
}
