// Fixture footage made at test time with Debian's ffmpeg (libx264) into a fresh temporary folder:
// nothing large is kept in the repository. No B-frames anywhere: footage starts at 0 and the
// layers' samples are in display order.
//
//   const set = await makeVideos();   { dir, plain, master, layers, smallLayers, seconds, remove() }

import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const ffmpeg = (args) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { maxBuffer: 1 << 24 });

const X264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-profile:v', 'main', '-bf', '0', '-pix_fmt', 'yuv420p'];
// The quality levels the master playlist declares, each over a small encode.
export const DECLARED = [
  { height: 2160, width: 3840, bandwidth: 6000000 },
  { height: 1440, width: 2560, bandwidth: 4000000 },
  { height: 720, width: 1280, bandwidth: 2000000 },
];

// A 320 × 180 test pattern, a key frame each second, its header first.
export async function plain(file, seconds) {
  await ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${seconds}`, ...X264, '-g', '30', '-keyint_min', '30', '-sc_threshold', '0', '-movflags', '+faststart', file]);
}

async function hlsSet(dir, seconds) {
  const lines = ['#EXTM3U', '#EXT-X-VERSION:3'];
  for (const [i, level] of DECLARED.entries()) {
    const folder = path.join(dir, String(level.height));
    await fs.mkdir(folder, { recursive: true });
    await ffmpeg([
      '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${seconds}`,
      '-vf', `hue=h=${i * 90}`,
      ...X264, '-g', '30', '-keyint_min', '30', '-sc_threshold', '0', '-b:v', `${200 + i * 50}k`,
      '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', '-hls_segment_filename', path.join(folder, 'seg%03d.ts'),
      path.join(folder, 'index.m3u8'),
    ]);
    lines.push(`#EXT-X-STREAM-INF:BANDWIDTH=${level.bandwidth},RESOLUTION=${level.width}x${level.height}`, `${level.height}/index.m3u8`);
  }
  await fs.writeFile(path.join(dir, 'master.m3u8'), `${lines.join('\n')}\n`);
}

// The layers: two pictures side by side, the left all red 53 (about 3 m), the right 0 with a block
// of 64. Full range and tagged BT.709, so that both engines decode the reds alike.
function layers(file, width, height, seconds) {
  const block = { x: width / 8, y: height / 4, w: 64, h: height / 2, value: 64 };
  return layersCase(file, { width, height, seconds, left: 53, block });
}

// A layers file for one case: the left half all `left`, the right half `right` with, when given,
// a block { x, y, w, h, value } in one half's pixels.
export async function layersCase(file, { width = 320, height = 96, seconds = 20, left, right = 0, block = null }) {
  const half = width / 2;
  const hex = (v) => `0x${v.toString(16).padStart(2, '0')}0000`;
  const box = block ? `,drawbox=x=${block.x}:y=${block.y}:w=${block.w}:h=${block.h}:color=${hex(block.value)}:t=fill` : '';
  const filter = [
    `color=c=${hex(left)}:size=${half}x${height}:rate=30:duration=${seconds}[l]`,
    `color=c=${hex(right)}:size=${half}x${height}:rate=30:duration=${seconds}${box}[r]`,
    `[l][r]hstack=inputs=2,scale=out_range=full:out_color_matrix=bt709,format=yuv420p[v]`,
  ].join(';');
  await ffmpeg([
    '-f', 'lavfi', '-i', `nullsrc=size=16x16:duration=${seconds}`,
    '-filter_complex', filter, '-map', '[v]',
    ...X264, '-g', '30', '-keyint_min', '30', '-sc_threshold', '0',
    '-color_range', 'pc', '-colorspace', 'bt709', '-color_primaries', 'bt709', '-color_trc', 'bt709',
    '-movflags', '+faststart', file,
  ]);
}

export async function makeVideos({ seconds = 20, into = null } = {}) {
  const dir = into ?? (await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-video-')));
  const files = {
    plain: path.join(dir, 'plain.mp4'),
    master: path.join(dir, 'hls', 'master.m3u8'),
    layers: path.join(dir, 'layers.mp4'),
    smallLayers: path.join(dir, 'layers-160.mp4'),
  };
  await fs.mkdir(path.join(dir, 'hls'), { recursive: true });
  await Promise.all([
    plain(files.plain, seconds),
    hlsSet(path.join(dir, 'hls'), seconds),
    layers(files.layers, 320, 96, seconds),
    layers(files.smallLayers, 160, 96, seconds),
  ]);
  return { dir, ...files, seconds, remove: () => fs.rm(dir, { recursive: true, force: true }) };
}

// A camera track over the footage: a straight road filmed at a steady speed from t = 0.
export function straightTrack(seconds, speedMs = 10, layer = { width_px: 160, height_px: 96 }) {
  const frames = [];
  for (let t = 0; t <= seconds; t += 1) {
    frames.push({ t_s: t, distance_m: t * speedMs, position_m: [0, 1.5, -t * speedMs], rotation: [0, 0, 0, 1], road_height_m: 1.5, road_centre_offset_m: 0, road_width_m: 6 });
  }
  return {
    version: 4,
    lens: { kind: 'pinhole', width_px: 320, height_px: 180, fx: 300, fy: 300, cx: 160, cy: 90, k1: 0, k2: 0, p1: 0, p2: 0 },
    layer_size: layer,
    frames,
  };
}
