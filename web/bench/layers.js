// Layer frames decoded per second and the most bytes of the file held, in Chromium:
//   node web/bench/layers.js
// A 60 s layers file of two 960 × 540 pictures (made with ffmpeg), every frame asked for in turn
// as the footage plays, its ranges answered from memory.

import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SECONDS = 60;
const FPS = 30;

const work = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-layers-bench-'));
const file = path.join(work, 'layers.mp4');
await promisify(execFile)('ffmpeg', [
  '-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', `testsrc2=size=1920x540:rate=${FPS}:duration=${SECONDS}`,
  '-c:v', 'libx264', '-preset', 'veryfast', '-profile:v', 'main', '-bf', '0', '-g', String(FPS), '-pix_fmt', 'yuv420p',
  '-movflags', '+faststart', file,
]);
const bytes = await fs.readFile(file);

await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.route('**/bench/layers.mp4', (route) => {
    const range = /bytes=(\d+)-(\d+)/.exec(route.request().headers().range ?? '');
    if (!range) return route.fulfill({ status: 200, body: bytes, contentType: 'video/mp4' });
    const from = Number(range[1]);
    const to = Math.min(Number(range[2]), bytes.length - 1);
    return route.fulfill({
      status: 206,
      body: bytes.subarray(from, to + 1),
      headers: { 'Content-Type': 'video/mp4', 'Content-Range': `bytes ${from}-${to}/${bytes.length}` },
    });
  });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const result = await page.evaluate(
    async ([seconds, fps]) => {
      const { loadLayerVideo } = await window.harness.module('filmed/layerVideo.js');
      const { createMp4Demuxer } = await window.harness.module('filmed/mp4boxDeps.js');
      const video = await loadLayerVideo({ url: `${location.origin}/bench/layers.mp4`, layerSize: { width_px: 960, height_px: 540 }, createDemuxer: createMp4Demuxer });
      if (video === null) return null;
      const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
      let mostBytes = 0;
      let mostFrames = 0;
      const t0 = performance.now();
      const total = seconds * fps;
      for (let i = 0; i < total; i += 1) {
        const t = i / fps;
        while (video.frameAt(t) === null) {
          const held = video.held;
          mostBytes = Math.max(mostBytes, held.bytes);
          mostFrames = Math.max(mostFrames, held.frames);
          await tick();
        }
      }
      const ms = performance.now() - t0;
      video.close();
      return { frames: total, ms, mostBytes, mostFrames };
    },
    [SECONDS, FPS],
  );
  if (result === null) throw new Error('the page gave no layer video for the bench file');
  console.log(`layers file                     ${(bytes.length / 1024).toFixed(0).padStart(10)} KiB (${SECONDS} s, 2 × 960 × 540)`);
  console.log(`layer frames decoded            ${String(result.frames).padStart(10)} in ${(result.ms / 1000).toFixed(1)} s`);
  console.log(`layer frames per second         ${(result.frames / (result.ms / 1000)).toFixed(1).padStart(10)}`);
  console.log(`most bytes of the file held     ${String(result.mostBytes).padStart(10)}`);
  console.log(`most decoded frames held        ${String(result.mostFrames).padStart(10)}`);
} finally {
  await browser.close();
  await server.close();
  await fs.rm(work, { recursive: true, force: true });
}
