// The minimap's page work in Chromium: one drawn map tile of tw-place in its 8 bands, and one
// rebuild of the 3D mini scene around the route's start.
//   node web/bench/minimap.js

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';
import { worldFiles } from '../tests/worlds/make-worlds.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RUNS = 5;

await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const bytes = Buffer.from(worldFiles()['tw-place.ksw']).toString('base64');
  const rows = await page.evaluate(
    async ([base64, runs]) => {
      const { parse_world } = await window.harness.module('world/worldFile.js');
      const { BANDS, drawBand, drawnMapSource } = await window.harness.module('world/minimap/drawnMap.js');
      const { MiniScene } = await window.harness.module('world/minimap/miniScene.js');
      const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const world = parse_world(raw.buffer, { pregrade: false });
      const best = (run) => {
        // The best of the runs, with that run's slowest band.
        let least = Infinity;
        let worstBand = 0;
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          const worst = run();
          const ms = performance.now() - t0;
          if (ms < least) {
            least = ms;
            worstBand = worst ?? 0;
          }
        }
        return { ms: least, worstBand };
      };
      const source = drawnMapSource(world);
      const rgba = new Uint8ClampedArray(512 * 512 * 4);
      const tile = best(() => {
        let worst = 0;
        for (let band = 0; band < BANDS; band++) {
          const t0 = performance.now();
          drawBand(source, 0, 0, band, rgba);
          worst = Math.max(worst, performance.now() - t0);
        }
        return worst;
      });
      const mini = new MiniScene(world, world.vernacular_default);
      const rebuild = best(() => mini.build(100, 0));
      mini.dispose();
      return [
        { what: `drawn map tile 0,0 (${BANDS} bands)`, ms: tile.ms, note: `worst band ${tile.worstBand.toFixed(1)} ms` },
        { what: 'mini scene rebuild', ms: rebuild.ms, note: '' },
      ];
    },
    [bytes, RUNS],
  );
  for (const { what, ms, note } of rows) console.log(`${what.padEnd(34)} ${ms.toFixed(1).padStart(8)} ms ${note}`);
} finally {
  await browser.close();
  await server.close();
}
