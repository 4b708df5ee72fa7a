// Water costs, printed by scripts/bench:
//   node web/bench/water.js
// The ground map under tw-place's water and under a 20 km river made here (its cell size and
// blocks), in Node; then the mirror pass of "high" water over tw-place's 12 m lake at 480 × 270 in
// Chromium (software WebGL), on the component harness.

import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { QuayStep } from '../src/world/build/quayStep.js';
import { parse_world } from '../src/world/worldFile.js';
import { GroundMap } from '../src/world/water/groundMap.js';
import { waterShapes } from '../src/world/water/mesh.js';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';
import { worldFiles } from '../tests/worlds/make-worlds.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RUNS = 3;
const PASSES = 20;

function best(runs, work) {
  let ms = Infinity;
  let out = null;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    out = work();
    ms = Math.min(ms, performance.now() - t0);
  }
  return { ms, out };
}

function groundMapOf(shapes, heightAt) {
  const map = new GroundMap();
  const work = map.begin(shapes);
  map.advance(work, heightAt);
  map.finish(work);
  return map;
}

// tw-place: two lakes and a stream over the drawn ground with its quay steps.
const place = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
const quay = QuayStep.of(place);
const placeMap = best(RUNS, () => groundMapOf(waterShapes(place), (x, z) => quay.drawnGroundAt(x, z)));

// A 20 km river, 60 m wide, winding north-east over rolling ground.
const river = [];
for (let k = 0; k <= 400; k++) {
  const s = k * 50;
  river.push({ x: s * 0.7 + 300 * Math.sin(s / 900), z: s * 0.7 + 200 * Math.cos(s / 700) });
}
const banks = (side) => river.map((p, k) => {
  const q = river[Math.min(river.length - 1, k + 1)];
  const o = river[Math.max(0, k - 1)];
  const len = Math.hypot(q.x - o.x, q.z - o.z) || 1;
  return { x: p.x - ((q.z - o.z) / len) * 30 * side, z: p.z + ((q.x - o.x) / len) * 30 * side };
});
const riverRing = [...banks(1), ...banks(-1).reverse()];
const rolling = (x, z) => 20 + 4 * Math.sin(x / 300) * Math.cos(z / 250);
const riverMap = best(RUNS, () => groundMapOf([[riverRing]], rolling));

const row = (what, ms, extra) => console.log(`${what.padEnd(46)} ${ms.toFixed(1).padStart(8)} ms, best of ${RUNS}  ${extra}`);
const facts = (map) => `(${map.cell} m cells, ${map.blocks.size} blocks, atlas ${map.atlas.image.width}², ${(map.bytes / 1048576).toFixed(1)} MB)`;
row('ground map, tw-place', placeMap.ms, facts(placeMap.out));
row('ground map, a 20 km river', riverMap.ms, facts(riverMap.out));

// The mirror pass in Chromium.
await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
const server = await serveDirectory(path.join(webDir, 'dist-harness'));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  const bytes = Array.from(worldFiles()['tw-place.ksw']);
  const result = await page.evaluate(
    async ([file, passes]) => {
      const { parse_world: parse } = await window.harness.module('world/worldFile.js');
      const { createWorldView } = await window.harness.module('world/worldView.js');
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'width:480px;height:270px;display:block';
      document.body.append(canvas);
      const world = parse(new Uint8Array(file).buffer, { pregrade: false });
      const view = createWorldView(canvas, world, () => ({ riders: [], selfId: 0, streamDistance: 100 }), { resolution: '100', waterQuality: 'high', groundDetail: 'low' });
      const { scene, renderer } = view;
      const until = (ok) => new Promise((resolve) => {
        const step = () => (ok() ? resolve() : setTimeout(step, 50));
        step();
      });
      await until(() => scene.settled && scene.sceneWater.drawn !== null);
      view.hold = true;
      scene.camera.position.set(150, 22, 170);
      scene.camera.lookAt(262, 12, 216);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      renderer.render(scene.scene, scene.camera);
      scene.renderWaterReflection(renderer);
      const gl = renderer.getContext();
      const times = [];
      for (let i = 0; i < passes; i++) {
        const t0 = performance.now();
        scene.renderWaterReflection(renderer);
        gl.finish();
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      const readout = scene.waterReflectionReadout();
      // The frame's own draw beside it, for scale.
      const draws = [];
      for (let i = 0; i < passes; i++) {
        const t0 = performance.now();
        renderer.render(scene.scene, scene.camera);
        gl.finish();
        draws.push(performance.now() - t0);
      }
      draws.sort((a, b) => a - b);
      view.stop();
      return { median: times[Math.floor(times.length / 2)], worst: times[times.length - 1], readout, draw: draws[Math.floor(draws.length / 2)] };
    },
    [bytes, PASSES],
  );
  const { target, level } = result.readout;
  const label = `mirror pass, 480 × 270 (target ${target.width} × ${target.height}, level ${level} m)`;
  console.log(`${label.padEnd(46)} ${result.median.toFixed(1).padStart(8)} ms median, ${result.worst.toFixed(1)} ms worst of ${PASSES} (${result.readout.passes} passes; the frame's own draw ${result.draw.toFixed(1)} ms median)`);
} finally {
  await browser.close();
  await server.close();
}
