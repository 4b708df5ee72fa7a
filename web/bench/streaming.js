// Streaming cost in Chromium (software WebGL) on tw-place:
//   node web/bench/streaming.js
// Mounts the world view on a 480×270 canvas of the component harness, with the build worker and
// then without it, rides the loop at 40 m/s from a standing start for 600 frames, and prints
// streamTo's time per frame (median and worst; on the main thread, the worst against its 4 ms
// slice) and the megabytes uploaded per frame through bufferSubData.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';
import { worldFiles } from '../tests/worlds/make-worlds.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const FRAMES = 600;
const SPEED_MS = 40;

await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const bytes = Array.from(worldFiles()['tw-place.ksw']);
  for (const mode of ['worker', 'main thread']) {
    const row = await page.evaluate(
      async ([file, withWorker, frames, speed]) => {
        const { parse_world } = await window.harness.module('world/worldFile.js');
        const { createWorldView } = await window.harness.module('world/worldView.js');
        const canvas = document.createElement('canvas');
        canvas.style.cssText = 'width:480px;height:270px;display:block';
        document.body.append(canvas);
        const world = parse_world(new Uint8Array(file).buffer, { pregrade: false });
        let frame = 0;
        const view = createWorldView(canvas, world, () => ({ riders: [{ id: 0, distance_m: (frame * speed) / 60, lane: 0 }], selfId: 0 }), {
          loops: true,
          viewDistance: 'near',
          // Without the file's bytes the view starts no worker.
          ...(withWorker ? { bytes: new Uint8Array(file) } : {}),
        });
        const gl = view.renderer.getContext();
        const sub = gl.bufferSubData.bind(gl);
        const uploaded = [];
        gl.bufferSubData = (target, offset, data, from, count) => {
          uploaded[frame] = (uploaded[frame] ?? 0) + count * data.BYTES_PER_ELEMENT;
          return sub(target, offset, data, from, count);
        };
        const times = [];
        const stream = view.scene.streamTo.bind(view.scene);
        view.scene.streamTo = (...args) => {
          const t0 = performance.now();
          stream(...args);
          times.push(performance.now() - t0);
          frame += 1;
        };
        await new Promise((resolve) => {
          const next = () => (frame >= frames ? resolve() : requestAnimationFrame(next));
          requestAnimationFrame(next);
        });
        const settled = view.scene.settled;
        view.stop();
        canvas.remove();
        return { times, uploaded: Array.from({ length: frame }, (_, i) => uploaded[i] ?? 0), settled };
      },
      [bytes, mode === 'worker', FRAMES, SPEED_MS],
    );
    const stats = (values) => {
      const sorted = [...values].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)] ?? 0, worst: sorted.at(-1) ?? 0 };
    };
    const t = stats(row.times);
    const mb = stats(row.uploaded.map((b) => b / 1048576));
    const slice = mode === 'worker' ? '' : ` (slice 4 ms: worst ${(t.worst - 4).toFixed(2)} ms over)`;
    console.log(`tw-place, ${mode}, ${row.times.length} frames${row.settled ? ', settled' : ''}`);
    console.log(`  streamTo per frame   median ${t.median.toFixed(2).padStart(7)} ms   worst ${t.worst.toFixed(2).padStart(7)} ms${slice}`);
    console.log(`  uploaded per frame   median ${mb.median.toFixed(3).padStart(7)} MB   worst ${mb.worst.toFixed(3).padStart(7)} MB (limit 4 MB)`);
  }
} finally {
  await browser.close();
  await server.close();
}
