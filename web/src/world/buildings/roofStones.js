// Gravel on flat roofs: seven low pebble shapes made once from a seeded generator; a chunk's
// stones of one shape are one instanced mesh in the "roof-stones" group, going with their chunk.

import * as THREE from 'three';

// (base points, top points) of each shape.
export const PEBBLE_SHAPES = Object.freeze([[5, 3], [6, 3], [6, 4], [7, 4], [5, 4], [7, 3], [8, 4]]);
export const ROOF_STONES_GROUP = 'roof-stones';
const SEED = 0x5eed;

function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function ring(random, count, [r0, r1], [h0, h1]) {
  const step = (2 * Math.PI) / count;
  return Array.from({ length: count }, (_, i) => {
    const angle = (i + (random() - 0.5) * 0.5) * step;
    const r = r0 + (r1 - r0) * random();
    return [Math.cos(angle) * r, h0 + (h1 - h0) * random(), Math.sin(angle) * r];
  });
}

// One pebble: the base ring (grey 0.78) and the top ring (white), joined by triangles and capped.
function pebble(random, baseCount, topCount) {
  const base = ring(random, baseCount, [0.85, 1.15], [0, 0]);
  const top = ring(random, topCount, [0.4, 0.65], [0.8, 1.0]);
  const positions = [];
  const colours = [];
  const put = (p, grey) => {
    positions.push(...p);
    colours.push(grey, grey, grey);
  };
  const tri = (a, ga, b, gb, c, gc) => {
    put(a, ga);
    put(b, gb);
    put(c, gc);
  };
  // Both rings run in angle order from near 0: step whichever is behind, one triangle a step.
  const b = base;
  const t = top;
  let i = 0;
  let j = 0;
  while (i < b.length || j < t.length) {
    const stepBase = j >= t.length || (i < b.length && (i + 1) / b.length <= (j + 1) / t.length);
    if (stepBase) tri(b[i % b.length], 0.78, t[j % t.length], 1, b[(i + 1) % b.length], 0.78);
    else tri(b[i % b.length], 0.78, t[j % t.length], 1, t[(j + 1) % t.length], 1);
    if (stepBase) i += 1;
    else j += 1;
  }
  for (let k = 1; k + 1 < t.length; k++) tri(t[0], 1, t[k + 1], 1, t[k], 1);
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  geometry.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
  geometry.computeVertexNormals();
  return geometry;
}

export function makePebbleShapes(seed = SEED) {
  const random = generator(seed);
  return PEBBLE_SHAPES.map(([baseCount, topCount]) => pebble(random, baseCount, topCount));
}

export class RoofStones {
  constructor(scene) {
    this.scene = scene;
    this.shapes = makePebbleShapes();
    this.material = new THREE.MeshStandardMaterial({ name: 'roof-stones', color: 0xffffff, vertexColors: true, roughness: 0.95, metalness: 0, flatShading: true });
    this.byChunk = new Map();
  }

  // A chunk delivery's stones ({ variant, count, matrices, colors } per shape) into the group.
  install(key, stones) {
    this.evict(key);
    const meshes = [];
    for (const { variant, count, matrices, colors } of stones ?? []) {
      const shape = this.shapes[variant];
      if (!shape || !(count > 0)) continue;
      const mesh = new THREE.InstancedMesh(shape, this.material, count);
      mesh.instanceMatrix.array.set(matrices.subarray(0, 16 * count));
      mesh.instanceMatrix.needsUpdate = true;
      mesh.instanceColor = new THREE.InstancedBufferAttribute(Float32Array.from(colors.subarray(0, 3 * count)), 3);
      mesh.computeBoundingSphere();
      mesh.name = `roof-stones-${variant}`;
      mesh.castShadow = false;
      mesh.receiveShadow = true;
      mesh.userData.chunk = key;
      this.scene.add(ROOF_STONES_GROUP, mesh);
      meshes.push(mesh);
    }
    if (meshes.length > 0) this.byChunk.set(key, meshes);
  }

  evict(key) {
    for (const mesh of this.byChunk.get(key) ?? []) {
      mesh.removeFromParent();
      mesh.dispose();
    }
    this.byChunk.delete(key);
  }

  recolour(look) {
    this.material.color.setRGB(look.paletteTint[0] * look.exposure, look.paletteTint[1] * look.exposure, look.paletteTint[2] * look.exposure);
  }

  dispose() {
    for (const key of [...this.byChunk.keys()]) this.evict(key);
    for (const shape of this.shapes) shape.dispose();
    this.material.dispose();
  }
}
