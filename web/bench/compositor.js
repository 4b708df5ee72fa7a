// Frame cost of riders drawn into filmed footage in Chromium (software WebGL):
//   node web/bench/compositor.js
// Ten riders on a straight filmed road, a 1920 × 1080 picture over layers of 2 × 960 × 540 that
// change every frame; prints the median and worst of the layers read-back, placement,
// visibility and the three passes (each pass waited for on the GPU) over the frames drawn.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RIDERS = 10;
const WARM_FRAMES = 5;
const FRAMES = 30;

await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const rows = await page.evaluate(
    async ([riders, warm, count]) => {
      const { createCompositor } = await window.harness.module('filmed/compositor/compositor.js');
      const { avatarBundle } = await window.harness.module('avatar/bundle.js');
      const frames = Array.from({ length: 61 }, (_, t) => ({ t_s: t, distance_m: 10 * t, position_m: [0, 1.5, -10 * t], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 7 }));
      const track = {
        lens: { width_px: 1920, height_px: 1080, fx: 1500, fy: 1500, cx: 960, cy: 540, k1: -0.05, k2: 0.01, p1: 0, p2: 0 },
        layer_size: { width_px: 960, height_px: 540 },
        lighting: [{ at_s: 0, azimuth_deg: 160, elevation_deg: 60, intensity: 3, shadow_strength: 0.5, temperature_k: 5800, ambient: 1.1 }],
        draw_range: [{ at_s: 0, ahead_m: 80, max_riders: 12 }],
        frames,
      };
      const canvas = document.createElement('canvas');
      document.body.append(canvas);
      const compositor = createCompositor({ canvas, track, timed: true });
      compositor.setBox({ width: 1920, height: 1080, fit: 'whole', dpr: 1 });
      compositor.setBundle(await avatarBundle().attach());
      // Two layers pictures taken in turn, so that every frame reads a new one back; the scenery is
      // far behind the riders, so that all of them are drawn, and a road user cuts some.
      const layers = [250, 255].map((far) => {
        const c = new OffscreenCanvas(1920, 540);
        const ctx = c.getContext('2d');
        ctx.fillStyle = `rgb(${far},0,0)`;
        ctx.fillRect(0, 0, 960, 540);
        ctx.fillStyle = 'rgb(0,0,0)';
        ctx.fillRect(960, 0, 960, 540);
        ctx.fillStyle = 'rgb(70,0,0)';
        ctx.fillRect(1400, 300, 120, 200);
        return c;
      });
      const snapshot = { self_id: 1, riders: Array.from({ length: riders }, (_, i) => ({ id: i + 1, distance_m: 100 + i * 4, offset: ((i % 5) - 2) / 2.5, speed_ms: 9, cadence_rpm: 88 })) };
      const out = [];
      for (let i = 0; i < warm + count; i += 1) {
        const t0 = performance.now();
        compositor.draw(10 + i / 30, layers[i % 2], snapshot);
        const total = performance.now() - t0;
        if (i >= warm) out.push({ ...compositor.readout().timings, total });
      }
      return out;
    },
    [RIDERS, WARM_FRAMES, FRAMES],
  );
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)] ?? 0, worst: sorted.at(-1) ?? 0 };
  };
  console.log(`${RIDERS} riders, 1920×1080 picture, layers 2×960×540, ${rows.length} frames`);
  for (const name of ['layers', 'placement', 'visibility', 'riders', 'cut', 'warp', 'total']) {
    const { median, worst } = stats(rows.map((r) => r[name] ?? 0));
    console.log(`${name.padEnd(11)} median ${median.toFixed(2).padStart(9)} ms   worst ${worst.toFixed(2).padStart(9)} ms`);
  }
} finally {
  await browser.close();
  await server.close();
}
