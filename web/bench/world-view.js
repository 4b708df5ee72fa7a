// Frame cost of the world view in Chromium (software WebGL), with 50 riders on tw-place:
//   node web/bench/world-view.js
// Mounts the view on a 480×270 canvas of the component harness, lets the riders settle in, then
// prints the median and worst time of the frame's buckets over 300 frames: drive (the snapshot
// timeline and interpolation of 50 riders), riders (placing and posing them) and draw.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';
import { worldFiles } from '../tests/worlds/make-worlds.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RIDERS = 50;
const WARM_FRAMES = 120;
const FRAMES = 300;

await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const bytes = Array.from(worldFiles()['tw-place.ksw']);
  const rows = await page.evaluate(
    async ([file, riders, warm, frames]) => {
      const { parse_world } = await window.harness.module('world/worldFile.js');
      const { createWorldView } = await window.harness.module('world/worldView.js');
      const { createSnapshotIntake } = await window.harness.module('ride/intake.js');
      const { avatarBundle } = await window.harness.module('avatar/bundle.js');
      const { createDrive } = await window.harness.module('world/drive.js');
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'width:480px;height:270px;display:block';
      document.body.append(canvas);
      const world = parse_world(new Uint8Array(file).buffer, { pregrade: false });
      let push = () => {};
      const intake = createSnapshotIntake({ stream: { subscribe: (h) => ((push = h), () => {}) } });
      const ref = { drive: () => ({ riders: [], selfId: 0 }) };
      const timings = [];
      const view = createWorldView(canvas, world, (t, step) => {
        const t0 = performance.now();
        const out = ref.drive(t, step);
        timings.push({ drive: performance.now() - t0 });
        return out;
      }, { resolution: '100' });
      ref.drive = createDrive({ intake, scene: view.scene, world, length: 2500, loops: true });
      const bundle = avatarBundle();
      await bundle.attach({ ready: (b) => view.scene.attachAvatars(b, bundle) });
      // The riders of a bunch, two ticks a snapshot at 10 a second, 9 m/s.
      let tick = 0;
      const started = performance.now();
      const feed = setInterval(() => {
        tick += 2;
        const s = (performance.now() - started) / 1000;
        push({ tick, self_id: 0, riders: Array.from({ length: riders }, (_, i) => ({ id: i, distance_m: 100 + 9 * s + (i % 10) * 3, offset: ((Math.floor(i / 10) % 5) - 2) / 2.5, speed_ms: 9, cadence_rpm: 85 + (i % 7), power_w: 220 })) });
      }, 100);
      const framesOf = (n) => new Promise((resolve) => {
        let left = n;
        const next = () => (--left <= 0 ? resolve() : requestAnimationFrame(next));
        requestAnimationFrame(next);
      });
      await framesOf(warm);
      const from = view.scene.frameTrace.length;
      timings.length = 0;
      await framesOf(frames);
      clearInterval(feed);
      const trace = view.scene.frameTrace.slice(-frames).filter((f) => f.work);
      view.stop();
      return { drive: timings.map((t) => t.drive), riders: trace.map((f) => f.work.build), draw: trace.map((f) => f.work.draw), counted: trace.length, from };
    },
    [bytes, RIDERS, WARM_FRAMES, FRAMES],
  );
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)] ?? 0, worst: sorted.at(-1) ?? 0 };
  };
  console.log(`tw-place, ${RIDERS} riders, 480×270, ${rows.counted} frames`);
  for (const bucket of ['drive', 'riders', 'draw']) {
    const { median, worst } = stats(rows[bucket]);
    console.log(`${bucket.padEnd(8)} median ${median.toFixed(2).padStart(8)} ms   worst ${worst.toFixed(2).padStart(8)} ms`);
  }
} finally {
  await browser.close();
  await server.close();
}
