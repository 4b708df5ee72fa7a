// Ground cover drawn: the cover job's sprites as instanced crossed quads over a painted atlas of
// eight cells, and its stones as instanced rocks. Installed per ground tile by streaming:
//   scene.installGroundCover(key, delivery)   delivery as the "cover" job makes it
//   scene.releaseGroundCover(key)

import * as THREE from 'three';
import { generator } from '../build/paving.js';
import { COVER_KINDS } from '../build/cover.js';
import { keyed } from './foliage.js';

export const COVER_ATLAS = Object.freeze({ width: 512, height: 64, cell: 64 });
export const SPRITE_SIZE_M = Object.freeze({ height: 0.3, width: 0.372 });
export const COVER_SPRITE_SEED = 60493;
export const COVER_KEY = 'ground-cover';
export const GRASS_COLOUR = 0x93ab5c;
export const STONE_COLOUR = 0x8c877d;
export const LUSH_TINT = Object.freeze([0.82, 0.95, 0.86]);
export const DRY_TINT = Object.freeze([1.16, 1.08, 0.74]);
// An instance's atlas cell: its kind's place in the cover job's order.
export const coverCell = (kind) => COVER_KINDS.indexOf(kind);
// Cells 3-5 are the flowers, drawn in their own colours.
export const FLOWER_CELLS = Object.freeze([3, 4, 5]);
// The cell of an instance without colours (a cover tile not ranked by the raster): short grass.
const PLAIN_INFO = [0.5 / 8, 0.5, 0.5];

const smoothstep = (a, b, x) => {
  const t = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return t * t * (3 - 2 * t);
};

// The tint of a non-flower sprite at a dryness and brightness.
export function coverTint(dryness, brightness) {
  const t = smoothstep(0.3, 0.7, dryness);
  const k = 0.9 + 0.2 * brightness;
  return LUSH_TINT.map((lush, i) => (lush + (DRY_TINT[i] - lush) * t) * k);
}

// What each cell holds: blades (count, height share, colours) and dots (count, size, colour, how
// high they sit). The eighth cell is a spare tuft of dry blades.
const CELLS = [
  { blades: [26, 0.95, [[96, 138, 58], [120, 160, 70]]] },
  { blades: [18, 1, [[88, 130, 54], [132, 158, 76]]] },
  { blades: [14, 0.8, [[120, 140, 70], [150, 158, 92]]], dots: [12, 2.2, [212, 196, 140], 0.8] },
  { blades: [14, 0.7, [[90, 134, 56], [110, 150, 64]]], dots: [9, 3.2, [238, 206, 48], 0.72] },
  { blades: [14, 0.7, [[90, 134, 56], [110, 150, 64]]], dots: [9, 3, [240, 240, 232], 0.7] },
  { blades: [14, 0.7, [[90, 134, 56], [110, 150, 64]]], dots: [9, 3, [150, 96, 196], 0.75] },
  { blades: [6, 0.5, [[80, 128, 58], [96, 140, 64]]], dots: [22, 4.2, [92, 146, 70], 0.45] },
  { blades: [20, 0.85, [[140, 146, 84], [168, 160, 100]]] },
];

function plot(data, x, y, colour) {
  const { width, height } = COVER_ATLAS;
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const i = (y * width + x) * 4;
  data.set([colour[0], colour[1], colour[2], 255], i);
}

// The atlas bytes (rows from the bottom, v = 0): blades from the foot of each cell, dots on top;
// transparent texels take the cell's mean colour so mip levels keep no dark fringe.
export function paintCoverAtlas() {
  const { width, height, cell } = COVER_ATLAS;
  const data = new Uint8Array(width * height * 4);
  const random = generator(COVER_SPRITE_SEED);
  CELLS.forEach((spec, c) => {
    const x0 = c * cell;
    const [count, reach, colours] = spec.blades;
    for (let b = 0; b < count; b++) {
      const foot = x0 + 8 + random() * (cell - 16);
      const lean = (random() - 0.5) * 24;
      const tall = (0.45 + 0.55 * random()) * reach * (cell - 4);
      const colour = colours[b % colours.length].map((v) => v * (0.85 + 0.3 * random()));
      const width0 = 1.2 + random() * 1.4;
      for (let y = 0; y < tall; y++) {
        const t = y / tall;
        const x = foot + lean * t * t;
        const half = width0 * (1 - t) + 0.3;
        for (let dx = Math.floor(x - half); dx <= Math.ceil(x + half); dx++) if (dx >= x0 && dx < x0 + cell) plot(data, dx, y, colour.map((v) => v * (0.8 + 0.25 * t)));
      }
    }
    if (spec.dots) {
      const [n, size, colour, at] = spec.dots;
      for (let d = 0; d < n; d++) {
        const cx = x0 + size + 2 + random() * (cell - 2 * size - 4);
        const cy = (at - 0.25 + random() * 0.3) * cell;
        const r = size * (0.7 + 0.5 * random());
        for (let y = Math.floor(cy - r); y <= Math.ceil(cy + r); y++) {
          for (let x = Math.floor(cx - r); x <= Math.ceil(cx + r); x++) {
            if (x < x0 || x >= x0 + cell || y >= height || Math.hypot(x - cx, y - cy) > r) continue;
            plot(data, x, y, colour.map((v) => v * (0.88 + 0.12 * (1 - Math.hypot(x - cx, y - cy) / r))));
          }
        }
      }
    }
    // The cell's mean colour under its clear texels.
    const sum = [0, 0, 0];
    let n = 0;
    for (let y = 0; y < height; y++) {
      for (let x = x0; x < x0 + cell; x++) {
        const i = (y * width + x) * 4;
        if (data[i + 3] === 0) continue;
        for (let k = 0; k < 3; k++) sum[k] += data[i + k];
        n += 1;
      }
    }
    const mean = sum.map((v) => Math.round(n > 0 ? v / n : 0));
    for (let y = 0; y < height; y++) {
      for (let x = x0; x < x0 + cell; x++) {
        const i = (y * width + x) * 4;
        if (data[i + 3] === 0) data.set([mean[0], mean[1], mean[2], 0], i);
      }
    }
  });
  return data;
}

// Two crossed quads 0.3 m high and 0.372 m wide, their normals up so that they light as ground.
export function spriteGeometry() {
  const { height: h, width: w } = SPRITE_SIZE_M;
  const positions = [];
  const uvs = [];
  for (const [ax, az] of [[1, 0], [0, 1]]) {
    for (const [u, v] of [[0, 0], [1, 0], [1, 1], [0, 1]]) {
      positions.push((u - 0.5) * w * ax, v * h, (u - 0.5) * w * az);
      uvs.push(u, v);
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute(Array.from({ length: 8 }, () => [0, 1, 0]).flat(), 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
  g.setIndex([0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7]);
  return g;
}

const coverVertex = /* glsl */ `
attribute vec3 coverInfo;
varying vec3 vCoverInfo;
`;

// The cell from the instance's red, and the dryness tint for all but the flowers. The cover job
// puts the ground's lush value in green: dryness is what it lacks of it.
const coverMap = /* glsl */ `
#ifdef USE_MAP
{
  float coverCell = clamp(floor(vCoverInfo.r * 8.0), 0.0, 7.0);
  vec4 sprite = texture2D(map, vec2((coverCell + clamp(vMapUv.x, 0.0, 1.0)) / 8.0, vMapUv.y));
  diffuseColor *= sprite;
  if (coverCell < ${FLOWER_CELLS[0].toFixed(1)} || coverCell > ${FLOWER_CELLS[FLOWER_CELLS.length - 1].toFixed(1)}) {
    float dry = smoothstep(0.3, 0.7, 1.0 - vCoverInfo.g);
    diffuseColor.rgb *= mix(vec3(${LUSH_TINT.join(', ')}), vec3(${DRY_TINT.join(', ')}), dry) * (0.9 + 0.2 * vCoverInfo.b);
  }
}
#endif
`;

function spriteMaterial(map) {
  const material = new THREE.MeshStandardMaterial({ name: COVER_KEY, color: GRASS_COLOUR, map, roughness: 1, metalness: 0, alphaTest: 0.5, side: THREE.DoubleSide });
  return keyed(material, COVER_KEY, (shader) => {
    shader.vertexShader = `${coverVertex}${shader.vertexShader}`.replace('#include <uv_vertex>', '#include <uv_vertex>\nvCoverInfo = coverInfo;');
    shader.fragmentShader = `varying vec3 vCoverInfo;\n${shader.fragmentShader}`.replace('#include <map_fragment>', coverMap);
  });
}

function stoneGeometry() {
  const g = new THREE.IcosahedronGeometry(1, 0);
  g.scale(1, 0.6, 0.85);
  g.translate(0, 0.15, 0);
  return g;
}

function atlasTexture() {
  const t = new THREE.DataTexture(paintCoverAtlas(), COVER_ATLAS.width, COVER_ATLAS.height, THREE.RGBAFormat);
  t.colorSpace = THREE.SRGBColorSpace;
  t.magFilter = THREE.LinearFilter;
  t.minFilter = THREE.LinearMipmapLinearFilter;
  t.generateMipmaps = true;
  t.needsUpdate = true;
  return t;
}

// The installed tiles' sprites and stones, each tile two instanced meshes.
export class GroundCover {
  constructor(group) {
    this.group = group;
    this.tiles = new Map();
    this.visible = true;
    this.texture = null;
    this.sprites = null;
    this.stones = null;
    this.spriteShape = null;
    this.stoneShape = null;
    this.tint = [1, 1, 1];
  }

  ensure() {
    if (this.sprites) return;
    this.texture = atlasTexture();
    this.sprites = spriteMaterial(this.texture);
    this.stones = new THREE.MeshStandardMaterial({ name: `${COVER_KEY}-stone`, color: STONE_COLOUR, roughness: 0.95, metalness: 0, flatShading: true });
    this.spriteShape = spriteGeometry();
    this.stoneShape = stoneGeometry();
    this.paint(this.tint);
  }

  // The look's tint on the grass and the stones.
  paint(tint) {
    this.tint = tint;
    if (!this.sprites) return;
    this.sprites.color.setHex(GRASS_COLOUR).multiply(new THREE.Color().setRGB(...tint));
    this.stones.color.setHex(STONE_COLOUR).multiply(new THREE.Color().setRGB(...tint));
  }

  // A cover delivery for a tile, replacing what the tile had. Answers whether anything was made.
  install(key, delivery) {
    this.release(key);
    const meshes = [];
    const sprites = delivery?.sprites;
    const stones = delivery?.stones;
    if (sprites?.count > 0 || stones?.count > 0) this.ensure();
    if (sprites?.count > 0) {
      const mesh = this.instanced(this.spriteShape, this.sprites, sprites, `${COVER_KEY}-${key}`);
      const info = sprites.colors ?? new Float32Array(sprites.count * 3).map((_, i) => PLAIN_INFO[i % 3]);
      mesh.geometry.setAttribute('coverInfo', new THREE.InstancedBufferAttribute(info, 3));
      meshes.push(mesh);
    }
    if (stones?.count > 0) {
      const mesh = this.instanced(this.stoneShape, this.stones, stones, `${COVER_KEY}-${key}-stones`);
      if (stones.colors) mesh.instanceColor = new THREE.InstancedBufferAttribute(stones.colors, 3);
      mesh.castShadow = true;
      meshes.push(mesh);
    }
    if (meshes.length === 0) return false;
    this.tiles.set(key, meshes);
    return true;
  }

  instanced(shape, material, group, name) {
    const g = new THREE.BufferGeometry();
    for (const [n, attribute] of Object.entries(shape.attributes)) g.setAttribute(n, attribute);
    g.setIndex(shape.index);
    const mesh = new THREE.InstancedMesh(g, material, group.count);
    mesh.instanceMatrix = new THREE.InstancedBufferAttribute(group.matrices, 16);
    mesh.name = name;
    mesh.frustumCulled = false;
    mesh.receiveShadow = true;
    mesh.visible = this.visible;
    this.group.add(mesh);
    return mesh;
  }

  release(key) {
    for (const mesh of this.tiles.get(key) ?? []) {
      this.group.remove(mesh);
      mesh.geometry.dispose();
      mesh.dispose();
    }
    this.tiles.delete(key);
  }

  setVisible(on) {
    this.visible = on === true;
    for (const meshes of this.tiles.values()) for (const mesh of meshes) mesh.visible = this.visible;
  }

  get counts() {
    let sprites = 0;
    let stones = 0;
    for (const meshes of this.tiles.values()) for (const m of meshes) m.material === this.sprites ? (sprites += m.count) : (stones += m.count);
    return { sprites, stones };
  }

  dispose() {
    for (const key of [...this.tiles.keys()]) this.release(key);
    for (const thing of [this.texture, this.sprites, this.stones, this.spriteShape, this.stoneShape]) thing?.dispose();
    this.sprites = null;
  }
}

export const GROUND_COVER_STEP = Object.freeze({
  name: 'ground-cover',
  build(scene) {
    scene.groundCover = new GroundCover(scene.group('ground-cover'));
    scene.recolourOnLook((look) => scene.groundCover.paint((look.paletteTint ?? [1, 1, 1]).map((v) => v * (look.exposure ?? 1))));
  },
  installGroundCover(scene, key, delivery) {
    if (scene.groundCover.install(key, delivery)) scene.hazeEveryFoggedMaterial();
  },
  releaseGroundCover(scene, key) {
    scene.groundCover.release(key);
  },
  // The streamer's cover arrivals and let-gos, by their job keys.
  installCover(scene, entry) {
    GROUND_COVER_STEP.installGroundCover(scene, entry.key, entry.delivery);
  },
  releaseCover(scene, entry) {
    GROUND_COVER_STEP.releaseGroundCover(scene, entry.key);
  },
  setGroundCoverVisible(scene, on) {
    scene.groundCover.setVisible(on);
  },
  dispose(scene) {
    scene.groundCover?.dispose();
    scene.groundCover = null;
  },
});
