// Speed figures of the building materials in Chromium, printed by scripts/bench:
//   node web/bench/buildings.js
// The window glass program's first frame (compile and draw) at each glass level, on a wall of
// 1,024 panes; and the skyline's index rewrite for 500 towers when the shown set changes.

import { openHarness } from './harnessPage.js';

const TOWERS = 500;
const REWRITES = 20;

const { page, close } = await openHarness();
try {
  const figures = await page.evaluate(
    async ([towers, rewrites]) => {
      const THREE = await window.harness.local('three.js');
      const { WindowGlass } = await window.harness.module('world/buildings/windowGlass.js');
      const { SkylineGroup } = await window.harness.module('world/buildings/skyline.js');
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 180;
      document.body.append(canvas);
      const renderer = new THREE.WebGLRenderer({ canvas, antialias: false });
      const gl = renderer.getContext();
      const camera = new THREE.PerspectiveCamera(50, 16 / 9, 0.5, 5000);
      camera.position.set(0, 0, 60);
      camera.lookAt(0, 0, 0);
      // 32 × 32 panes of a metre, each keyed by its index.
      const n = 32;
      const positions = [];
      const uvs = [];
      const keys = [];
      const sizes = [];
      const indices = [];
      for (let i = 0; i < n * n; i++) {
        const x = (i % n) * 1.25 - 20;
        const y = Math.floor(i / n) * 1.25 - 20;
        const v = positions.length / 3;
        positions.push(x, y, 0, x + 1, y, 0, x + 1, y + 1, 0, x, y + 1, 0);
        uvs.push(1, 0, 0, 0, 0, 1, 1, 1);
        for (let k = 0; k < 4; k++) {
          keys.push(i % 256, 0, (i * 7) % 256);
          sizes.push(12, 15);
        }
        indices.push(v, v + 1, v + 2, v, v + 2, v + 3);
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
      geometry.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
      geometry.setAttribute('windowKey', new THREE.BufferAttribute(Uint8Array.from(keys), 3));
      geometry.setAttribute('paneSize', new THREE.BufferAttribute(Uint8Array.from(sizes), 2));
      geometry.setIndex(indices);
      geometry.computeVertexNormals();
      const glass = new WindowGlass();
      const firstFrame = {};
      for (const level of [0, 1, 2]) {
        const material = new THREE.MeshStandardMaterial({ flatShading: true });
        glass.patch(material, () => level);
        const scene = new THREE.Scene();
        scene.add(new THREE.HemisphereLight(0xffffff, 0x444444, 1));
        scene.add(new THREE.Mesh(geometry, material));
        const t0 = performance.now();
        renderer.render(scene, camera);
        gl.finish();
        firstFrame[level] = performance.now() - t0;
        material.dispose();
      }
      // 500 towers of 60 triangles in two slots, homes in 50 chunks.
      const perTower = 180;
      const mesh = (material) => ({ material, positions: new Float32Array(towers * perTower * 3), colors: new Uint8Array(towers * perTower * 3), uvs: new Float32Array(towers * perTower * 2), normals: new Int16Array(towers * perTower * 3), indices: Uint32Array.from({ length: towers * perTower }, (_, i) => i) });
      const spans = Array.from({ length: towers }, (_, t) => [0, 1].map((material) => ({ material, start: t * perTower, end: (t + 1) * perTower })));
      const source = new THREE.MeshStandardMaterial();
      const group = new SkylineGroup({ meshes: [mesh(0), mesh(1)], spans, homes: Array.from({ length: towers }, (_, t) => t % 50) }, () => source);
      const times = [];
      for (let r = 0; r < rewrites; r++) {
        const loaded = Array.from({ length: 5 }, (_, k) => (r * 5 + k) % 50);
        const t0 = performance.now();
        group.showFor(loaded);
        times.push(performance.now() - t0);
      }
      group.dispose();
      renderer.dispose();
      times.sort((a, b) => a - b);
      return { firstFrame, median: times[Math.floor(times.length / 2)], best: times[0] };
    },
    [TOWERS, REWRITES],
  );
  for (const [level, ms] of Object.entries(figures.firstFrame)) console.log(`window glass program "window-glass-${level}": first frame (compile and draw) ${ms.toFixed(1)} ms`);
  console.log(`skyline index rewrite for ${TOWERS} towers in two slots: median ${figures.median.toFixed(2)} ms, best ${figures.best.toFixed(2)} ms over ${REWRITES} rewrites`);
} finally {
  await close();
}
