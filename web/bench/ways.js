// Speed figures of the ways in Chromium, printed by scripts/bench:
//   node web/bench/ways.js
// Times WorldScene.buildWays on tw-place: the world's ways read again, every ribbon, kerb,
// marking, junction fill, square, invented road and bridge deck planned and made into meshes.

import { worldFiles } from '../tests/worlds/make-worlds.js';
import { openHarness } from './harnessPage.js';

const RUNS = 9;
const { page, close } = await openHarness();
try {
  const bytes = Array.from(worldFiles()['tw-place.ksw']);
  const figures = await page.evaluate(
    async ([file, runs]) => {
      const { parse_world } = await window.harness.module('world/worldFile.js');
      const { WorldScene } = await window.harness.module('world/worldScene.js');
      const { forget_layout } = await window.harness.module('world/build/layout.js');
      const world = parse_world(new Uint8Array(file).buffer, { pregrade: false });
      const scene = new WorldScene(world, { loops: true, log: { warn() {} } });
      const times = [];
      for (let i = 0; i < runs; i++) {
        forget_layout(world);
        const started = performance.now();
        scene.buildWays();
        times.push(performance.now() - started);
      }
      const meshes = [...scene.group('ways').children];
      const triangles = meshes.reduce((sum, m) => sum + m.geometry.index.count / 3, 0);
      scene.dispose();
      times.sort((a, b) => a - b);
      return { meshes: meshes.length, triangles, median: times[Math.floor(runs / 2)], worst: times[runs - 1] };
    },
    [bytes, RUNS],
  );
  console.log(`buildWays on tw-place: ${figures.meshes} meshes, ${figures.triangles} triangles: ${figures.median.toFixed(1)} ms median, ${figures.worst.toFixed(1)} ms worst of ${RUNS} (the ways read again each run)`);
} finally {
  await close();
}
