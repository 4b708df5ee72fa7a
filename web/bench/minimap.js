// The minimap's page work in Chromium: one drawn map tile of tw-place in its 8 bands, and one
// rebuild of the 3D mini scene around the route's start.
//   node web/bench/minimap.js

import { worldFiles } from '../tests/worlds/make-worlds.js';
import { openHarness } from './harnessPage.js';

const RUNS = 5;

const { page, close } = await openHarness();
try {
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
  await close();
}
