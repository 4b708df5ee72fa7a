// Far-tree costs in Chromium, printed by scripts/bench:
//   node web/bench/impostors.js
// Baking the impostor atlas of all twelve species (the cost of a new light or tree look), and a
// distant-forest re-field of 16 far tiles of 400 trees (the cost of a frame whose tiles in view
// changed), on the component harness.

import { openHarness } from './harnessPage.js';

const RUNS = 3;

const { page, close } = await openHarness();
try {
  const rows = await page.evaluate(async (runs) => {
    const three = await window.harness.local('three.js');
    const { TreeField } = await window.harness.module('world/trees/treeField.js');
    const { ImpostorAtlas } = await window.harness.module('world/trees/impostors.js');
    const { DistantForest } = await window.harness.module('world/trees/distantForest.js');
    const { SPECIES } = await window.harness.module('world/trees/species.js');
    const canvas = document.createElement('canvas');
    canvas.width = 480;
    canvas.height = 270;
    document.body.append(canvas);
    const renderer = new three.WebGLRenderer({ canvas });
    renderer.shadowMap.enabled = true;
    const field = new TreeField({ detail: 'standard' });
    field.setPlaced(SPECIES.map((s, i) => ({ kind: s.kind, variant: s.index, x: i * 10, y: 0, z: 0 })));
    const scene = { sun: new three.DirectionalLight(0xfff5dc, 2.1), hemisphere: new three.HemisphereLight(0xc9dbf0, 0x7a7a7a, 1.68), sunDirection: new three.Vector3(0.35, 0.9, 0.25).normalize(), fittedLook: { paletteTint: [1, 1, 1] } };
    const atlas = new ImpostorAtlas();
    const timed = (work) => {
      let best = Infinity;
      for (let i = 0; i < runs; i += 1) {
        const t0 = performance.now();
        work();
        best = Math.min(best, performance.now() - t0);
      }
      return best;
    };
    const bake = timed(() => atlas.bake(renderer, scene, field));

    const record = (x, z, k) => [x, 0, z, (k % 256) + ((k * 7) % 256) / 256];
    const tiles = Array.from({ length: 16 }, (_, t) => ({
      key: `far:${t % 4}:${Math.floor(t / 4)}`,
      tile_x: t % 4,
      tile_z: Math.floor(t / 4),
      span_m: 512,
      version: 1,
      silhouettes: SPECIES.slice(0, 8).map((s) => ({ kind: s.kind, variant: s.index, count: 50, kept: 25, trees: new Float32Array(Array.from({ length: 50 }, (_, k) => record((t % 4) * 512 + k * 9, Math.floor(t / 4) * 512 + k * 7, k)).flat()) })),
    }));
    const forest = new DistantForest({ group: new three.Group(), level: 'high' });
    forest.setTiles(tiles);
    const camera = new three.PerspectiveCamera(50, 16 / 9, 0.5, 20000);
    camera.position.set(-200, 40, 1024);
    camera.lookAt(1024, 0, 1024);
    camera.updateMatrixWorld();
    const refield = timed(() => {
      forest.signature = null;
      forest.follow(camera, 3000, field);
    });
    return [
      { what: `bake ${atlas.rows.length} rows (${atlas.rows.length * 8} views, ${1024}×${atlas.height})`, ms: bake },
      { what: `distant re-field (${forest.instanceCount} trees of 16 tiles)`, ms: refield },
    ];
  }, RUNS);
  for (const { what, ms } of rows) console.log(`${what.padEnd(52)} ${ms.toFixed(1).padStart(8)} ms, best of ${RUNS}`);
} finally {
  await close();
}
