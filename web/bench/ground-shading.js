// Speed figures of the ground shading in Chromium, printed by scripts/bench:
//   node web/bench/ground-shading.js
// The detail array's build (painted once, on the first tile at "standard" or up), then each ground
// detail level's terrain program compiled cold on one tile of 32 × 32 cells.

import { openHarness } from './harnessPage.js';

const { page, close } = await openHarness();
try {
  const figures = await page.evaluate(async () => {
    const three = await window.harness.local('three.js');
    const textures = await window.harness.module('world/ground/detailTextures.js');
    const patch = await window.harness.module('world/ground/groundPatch.js');
    const { BufferAttribute, BufferGeometry, Mesh, PerspectiveCamera, Scene, WebGLRenderer, DirectionalLight } = three;
    const started = performance.now();
    textures.detailArrayTexture();
    const detailMs = performance.now() - started;

    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    document.body.append(canvas);
    const renderer = new WebGLRenderer({ canvas, antialias: false });
    const gl = renderer.getContext();
    const tile = { kind: 'near', tile_x: 0, tile_z: 0, cells: 32, spacing_m: 4 };
    const cover = { kind: 'near', tile_x: 0, tile_z: 0, cell_m: 3.2, classes: Uint8Array.from({ length: 1600 }, (_, i) => Math.floor((i % 40) / 3) % 14) };
    const positions = new Float32Array(33 * 33 * 3);
    const indices = [];
    for (let r = 0; r <= 32; r++) for (let k = 0; k <= 32; k++) positions.set([k * 4, 0, r * 4], (r * 33 + k) * 3);
    for (let r = 0; r < 32; r++) for (let k = 0; k < 32; k++) indices.push(r * 33 + k, (r + 1) * 33 + k, r * 33 + k + 1, r * 33 + k + 1, (r + 1) * 33 + k, (r + 1) * 33 + k + 1);
    const geometry = new BufferGeometry();
    geometry.setAttribute('position', new BufferAttribute(positions, 3));
    geometry.setIndex(indices);
    geometry.computeVertexNormals();
    const camera = new PerspectiveCamera(50, 16 / 9, 0.5, 5000);
    camera.position.set(64, 30, -20);
    camera.lookAt(64, 0, 64);
    const compiles = {};
    for (const level of ['off', 'low', 'standard', 'high']) {
      const scene = new Scene();
      scene.add(new DirectionalLight(0xffffff, 2));
      scene.add(new Mesh(geometry, patch.terrainMaterial({ tile, cover, level })));
      const t0 = performance.now();
      renderer.render(scene, camera);
      gl.finish();
      compiles[level] = performance.now() - t0;
    }
    renderer.dispose();
    return { detailMs, compiles };
  });
  console.log(`ground detail array 8 × 256² layers: built in ${figures.detailMs.toFixed(1)} ms`);
  for (const [level, ms] of Object.entries(figures.compiles)) console.log(`terrain program at ground detail "${level}": first frame (compile and draw) ${ms.toFixed(1)} ms`);
} finally {
  await close();
}
