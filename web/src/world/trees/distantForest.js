// The distant forest: far tiles' packed trees drawn as instanced impostors, one mesh per
// silhouette, placed and culled per instance on the GPU. The arrays are rewritten only when the
// tiles in view, their versions or the tree detail change.
//
// Input, from streaming: forest.setTiles([{ key, tile_x, tile_z, span_m, version, silhouettes }])
// with the silhouettes of a "distant-trees" delivery ({ kind, variant, count, kept, trees }).

import * as THREE from 'three';
import { tileKey } from '../build/messages.js';
import { keyed } from './foliage.js';
import { IMPOSTOR_GLSL, quadGeometry, SHARPEN_GLSL, VIEW_PX } from './impostors.js';
import { TINT_SEEDS } from './seeds.js';
import { NOMINAL_HEIGHT_M, speciesOf } from './species.js';
import { CONE_MARGIN_RAD, viewCone } from './treeField.js';

export const FOREST_KEY = 'distant-forest';
export const FOREST_BOOST = Object.freeze({ standard: Math.SQRT2, high: 1 });
export const MIN_HEIGHT_PX = 2;
export const MAX_LOD = 3;

// A packed record's fourth number as yaw (radians) and scale.
export function unpackYawScale(packed) {
  const yawByte = Math.floor(packed);
  const scaleByte = Math.round((packed - yawByte) * 256);
  return { yaw: (yawByte / 256) * Math.PI * 2, scale: 1.1 + (0.7 * scaleByte) / 255 };
}

// The projected height in pixels of a tree `top × scale` high at `depth` metres.
export const projectedHeight = (top, scale, projectionY, bufferHeight, depth) => (top * scale * projectionY * (bufferHeight / 2)) / depth;

const TWO_PI = Math.PI * 2;
const angleBetween = (a, b) => Math.abs(((((a - b) % TWO_PI) + 3 * Math.PI) % TWO_PI) - Math.PI);

// The tiles whose squares lie within reach × hypot(1, tan(fov/2), tan(fov/2) × aspect) of the
// camera and inside its view cone (+20°, widened by the tile's half diagonal).
export function tilesInView(tiles, camera, reach) {
  const t = Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2);
  const far = reach * Math.hypot(1, t, t * camera.aspect);
  const cone = viewCone(camera);
  return tiles.filter((tile) => {
    const span = tile.span_m;
    const x0 = tile.tile_x * span;
    const z0 = tile.tile_z * span;
    const nx = Math.min(Math.max(cone.x, x0), x0 + span);
    const nz = Math.min(Math.max(cone.z, z0), z0 + span);
    if (Math.hypot(nx - cone.x, nz - cone.z) > far) return false;
    if (cone.half === Infinity) return true;
    const cx = x0 + span / 2;
    const cz = z0 + span / 2;
    const d = Math.hypot(cx - cone.x, cz - cone.z);
    const halfDiagonal = (span * Math.SQRT2) / 2;
    if (d <= halfDiagonal) return true;
    return angleBetween(Math.atan2(cz - cone.z, cx - cone.x), cone.azimuth) <= cone.half + CONE_MARGIN_RAD + Math.asin(halfDiagonal / d);
  });
}

// The drawn set's identity: tile keys and versions, and the level.
export const drawnSignature = (tiles, level) => `${level}|${tiles.map((t) => `${t.key}@${t.version ?? 0}`).sort().join(',')}`;

// The packed arrays per silhouette ("kind:variant") of the tiles, kept trees only at "standard".
export function concatenate(tiles, level) {
  const parts = new Map();
  for (const tile of tiles) {
    for (const s of tile.silhouettes ?? []) {
      const n = level === 'standard' ? s.kept : s.count;
      if (n <= 0) continue;
      const key = `${s.kind}:${s.variant}`;
      if (!parts.has(key)) parts.set(key, { kind: s.kind, variant: s.variant, pieces: [], count: 0 });
      const entry = parts.get(key);
      entry.pieces.push(s.trees.subarray(0, n * 4));
      entry.count += n;
    }
  }
  const out = new Map();
  for (const [key, { kind, variant, pieces, count }] of parts) {
    const trees = new Float32Array(count * 4);
    let at = 0;
    for (const p of pieces) {
      trees.set(p, at);
      at += p.length;
    }
    out.set(key, { kind, variant, count, trees });
  }
  return out;
}

// Until streaming hands in its chunk uploader, three uploads the buffers as it draws.
export const PLAIN_UPLOADS = Object.freeze({
  enqueueBuffers: () => ({ done: true }),
  cancelBuffers() {},
});

const forestVertex = /* glsl */ `
  float forestYawByte = floor(distantTree.w);
  float forestScaleByte = floor((distantTree.w - forestYawByte) * 256.0 + 0.5);
  float forestYaw = forestYawByte / 256.0 * 6.28318531;
  float forestScale = (1.1 + 0.7 * forestScaleByte / 255.0) * forestBoost;
  vec3 forestBase = distantTree.xyz;
  float forestHigh = forestTop * forestScale;
  vec4 forestMiddle = viewMatrix * vec4(forestBase + vec3(0.0, forestHigh * 0.5, 0.0), 1.0);
  float forestDepth = -forestMiddle.z;
  bool forestGone = forestDepth <= 0.0 || distance(forestBase, cameraPosition) > forestReach
    || forestHigh * projectionMatrix[1][1] * forestHalfHeight < ${MIN_HEIGHT_PX.toFixed(1)} * forestDepth;
  vec3 forestToEye = cameraPosition - forestBase;
  forestToEye.y = 0.0;
  forestToEye = length(forestToEye) < 1e-4 ? vec3(0.0, 0.0, 1.0) : normalize(forestToEye);
  float forestC = cos(forestYaw);
  float forestS = sin(forestYaw);
  vec2 forestLocal = vec2(forestC * forestToEye.x - forestS * forestToEye.z, forestS * forestToEye.x + forestC * forestToEye.z);
  float forestView = impostorView(forestLocal);
  float forestSize = impostorCell.x * forestHeightScale * forestScale;
  vec3 forestRight = vec3(forestToEye.z, 0.0, -forestToEye.x);
  vec3 forestWorld = forestBase + forestRight * position.x * forestSize + vec3(0.0, position.y * forestSize * 2.0, 0.0);
  vec4 mvPosition = viewMatrix * vec4(forestWorld, 1.0);
  gl_Position = forestGone ? vec4(0.0, 0.0, 2.0, 1.0) : projectionMatrix * mvPosition;
  #ifdef USE_MAP
  vMapUv = impostorUv(uv, forestView);
  #endif
  ivec2 forestCell = ivec2(round(forestBase.xz * 4.0));
  float forestA = forestHash(forestCell, ${TINT_SEEDS[0]}u);
  float forestB = forestHash(forestCell, ${TINT_SEEDS[1]}u);
  float forestCc = forestHash(forestCell, ${TINT_SEEDS[2]}u);
  float forestD = forestHash(forestCell, ${TINT_SEEDS[3]}u);
  float forestValue = 1.0 + (forestD - 0.5) * 0.3 * forestVary;
  vForestTint = vec3(1.0 + (forestA - 0.5) * 0.22 * forestVary, 1.0 + (forestB - 0.5) * 0.12 * forestVary, 1.0 + (forestCc - 0.5) * 0.3 * forestVary) * forestValue;
`;

// The trees' position hash (MurmurHash3's finaliser), as seeds.js has it on the page.
const forestPars = /* glsl */ `
attribute vec4 distantTree;
uniform float forestBoost;
uniform float forestTop;
uniform float forestHeightScale;
uniform float forestReach;
uniform float forestHalfHeight;
uniform float forestVary;
varying vec3 vForestTint;
float forestHash(ivec2 p, uint salt) {
  uint h = (uint(p.x) * 668265261u) ^ (uint(p.y) * 374761393u) ^ salt;
  h ^= h >> 16u;
  h *= 0x85ebca6bu;
  h ^= h >> 13u;
  h *= 0xc2b2ae35u;
  h ^= h >> 16u;
  return float(h) / 4294967296.0;
}
`;

// The mip level by the texel footprint, at most level 3.
const forestMap = /* glsl */ `
#ifdef USE_MAP
{
  vec2 forestTexel = vMapUv * vec2(${(VIEW_PX[0] * 8).toFixed(1)}, impostorCell.w);
  float forestLod = clamp(log2(max(max(length(dFdx(forestTexel)), length(dFdy(forestTexel))), 1e-6)), 0.0, ${MAX_LOD.toFixed(1)});
  diffuseColor *= textureLod(map, vMapUv, forestLod);
}
#endif
diffuseColor.rgb *= vForestTint;
`;

function forestMaterial(uniforms) {
  const material = new THREE.MeshBasicMaterial({ name: FOREST_KEY, alphaToCoverage: true, side: THREE.DoubleSide });
  return keyed(material, FOREST_KEY, (shader) => {
    Object.assign(shader.uniforms, uniforms);
    shader.vertexShader = `${IMPOSTOR_GLSL}\n${forestPars}\n${shader.vertexShader}`.replace('#include <project_vertex>', forestVertex);
    shader.fragmentShader = `${IMPOSTOR_GLSL}\nvarying vec3 vForestTint;\n${shader.fragmentShader}`.replace('#include <map_fragment>', forestMap).replace('#include <alphatest_fragment>', SHARPEN_GLSL);
  });
}

export class DistantForest {
  // group: where the meshes go; uploads: the chunk uploader (enqueueBuffers, cancelBuffers).
  constructor({ group, uploads = PLAIN_UPLOADS, level = 'standard' } = {}) {
    this.group = group;
    this.uploads = uploads;
    this.level = level;
    this.tiles = new Map();
    this.meshes = new Map();
    this.signature = null;
    this.pending = null;
    this.counters = { rewrites: 0, uploads: 0, uploadedBytes: 0, lastUploadBytes: 0, resets: 0 };
  }

  // Every far tile streaming holds; a tile without trees counts as none.
  setTiles(list) {
    this.tiles = new Map((list ?? []).filter((t) => t?.silhouettes?.length > 0).map((t) => [t.key, t]));
  }

  setLevel(level) {
    if (level === this.level || !Object.hasOwn(FOREST_BOOST, level)) return;
    this.level = level;
  }

  get instanceCount() {
    let n = 0;
    for (const entry of this.meshes.values()) n += entry.mesh.geometry.instanceCount;
    return n;
  }

  // Per frame: rewrites the arrays when the drawn set changed, and swaps them in once uploaded.
  // Answers whether a new mesh (and material) was made.
  follow(camera, reach, field) {
    const visible = tilesInView([...this.tiles.values()], camera, reach);
    const signature = drawnSignature(visible, this.level);
    if (signature !== this.signature) this.rewrite(visible, signature, field);
    if (this.pending && this.pending.tickets.every((t) => t.done)) return this.swap();
    return false;
  }

  rewrite(visible, signature, field) {
    if (this.pending) for (const t of this.pending.tickets) this.uploads.cancelBuffers(t);
    this.signature = signature;
    this.counters.rewrites += 1;
    const arrays = concatenate(visible, this.level);
    const tickets = [];
    let bytes = 0;
    for (const entry of arrays.values()) {
      const species = speciesOf(entry.kind, entry.variant);
      // Growing it registers its atlas row.
      if (species && field?.grownDetail) field.grownModels(species);
      bytes += entry.trees.byteLength;
    }
    if (arrays.size > 0) {
      tickets.push(this.uploads.enqueueBuffers([...arrays.values()].map((e) => e.trees)));
      this.counters.uploads += 1;
    }
    this.counters.uploadedBytes += bytes;
    this.counters.lastUploadBytes = bytes;
    this.pending = { arrays, tickets };
  }

  swap() {
    const { arrays } = this.pending;
    this.pending = null;
    let made = false;
    for (const [key, entry] of this.meshes) {
      if (arrays.has(key)) continue;
      this.group.remove(entry.mesh);
      entry.mesh.geometry.dispose();
      entry.mesh.material.dispose();
      this.meshes.delete(key);
    }
    for (const [key, entry] of arrays) {
      let drawn = this.meshes.get(key);
      if (!drawn) {
        const uniforms = {
          impostorCell: { value: new THREE.Vector4(1, 0, 1, 256) },
          forestBoost: { value: 1 },
          forestTop: { value: NOMINAL_HEIGHT_M[entry.kind] ?? 9 },
          forestHeightScale: { value: 1 },
          forestReach: { value: 1 },
          forestHalfHeight: { value: 1 },
          forestVary: { value: 0 },
        };
        const mesh = new THREE.Mesh(new THREE.InstancedBufferGeometry(), forestMaterial(uniforms));
        mesh.name = `${FOREST_KEY}-${key}`;
        mesh.frustumCulled = false;
        drawn = { mesh, uniforms, species: speciesOf(entry.kind, entry.variant) };
        this.meshes.set(key, drawn);
        this.group.add(mesh);
        made = true;
      }
      const old = drawn.mesh.geometry;
      // A quad of its own: disposing a geometry deletes the buffers of every attribute it holds.
      const g = new THREE.InstancedBufferGeometry().copy(quadGeometry());
      g.setAttribute('distantTree', new THREE.InstancedBufferAttribute(entry.trees, 4));
      g.instanceCount = entry.count;
      drawn.mesh.geometry = g;
      old.dispose();
    }
    return made;
  }

  // Per frame after the atlas is baked: the rows, the frames and the culling's figures.
  paint({ atlas, field, reach, bufferHeight }) {
    for (const drawn of this.meshes.values()) {
      const u = drawn.uniforms;
      const row = drawn.species ? atlas.rows.findIndex((r) => r.species === drawn.species) : -1;
      // A new tree look grew only the near field's species: this one is grown again for its row.
      if (row < 0 && drawn.species && field.grownDetail) field.grownModels(drawn.species);
      drawn.mesh.visible = row >= 0 && atlas.texture !== null;
      if (!drawn.mesh.visible) continue;
      const r = atlas.rows[row];
      if (drawn.mesh.material.map !== atlas.texture) {
        drawn.mesh.material.map = atlas.texture;
        drawn.mesh.material.needsUpdate = true;
      }
      u.impostorCell.value.set(r.frame.w, row, 1, atlas.height);
      u.forestBoost.value = FOREST_BOOST[this.level] ?? 1;
      u.forestHeightScale.value = (NOMINAL_HEIGHT_M[r.species.kind] ?? 9) / r.top;
      u.forestReach.value = reach;
      u.forestHalfHeight.value = bufferHeight / 2;
      u.forestVary.value = field.look.global.vary;
    }
  }

  // A lost GPU took the buffers: nothing draws until the next rewrite.
  gpuReset() {
    this.counters.resets += 1;
    if (this.pending) for (const t of this.pending.tickets) this.uploads.cancelBuffers(t);
    this.pending = null;
    this.signature = null;
    for (const entry of this.meshes.values()) entry.mesh.geometry.instanceCount = 0;
  }

  dispose() {
    for (const entry of this.meshes.values()) {
      this.group.remove(entry.mesh);
      entry.mesh.geometry.dispose();
      entry.mesh.material.dispose();
    }
    this.meshes.clear();
    this.tiles.clear();
  }
}

const reachOf = (scene) => scene.fittedLook?.fogFar ?? scene.fogFarMax;

export const DISTANT_FOREST_STEP = Object.freeze({
  name: 'distant-forest',
  // Streaming's seam: every far tile with its distant trees, or none. Made on the first tile
  // with trees; nothing at "low".
  streamDistantForest(scene, tiles) {
    if (scene.treeLevel === 'low') return;
    const list = tiles ?? [];
    if (!scene.forest) {
      if (!list.some((t) => t?.silhouettes?.some((s) => s.count > 0))) return;
      scene.forest = new DistantForest({ group: scene.group('distant-forest'), level: scene.treeLevel });
    }
    // Streaming's chunk uploader once it is attached; three's own uploads until then.
    scene.forest.uploads = scene.chunkUploads ?? PLAIN_UPLOADS;
    scene.forest.setTiles(list);
  },
  // The streamer's arrivals and let-gos, one far tile each: the forest is given every tile held,
  // each new arrival under a version of its own so that a replaced tile is drawn again.
  installDistantForest(scene, entry) {
    const list = (scene.world?.distant_trees ?? []).find((l) => tileKey('far', l.tile_x, l.tile_z) === entry.base);
    if (!list) return;
    scene.distantTiles ??= new Map();
    scene.distantVersion = (scene.distantVersion ?? 0) + 1;
    const { tile_x, tile_z, span_m } = list;
    scene.distantTiles.set(entry.base, { key: entry.base, tile_x, tile_z, span_m, version: scene.distantVersion, silhouettes: entry.delivery?.silhouettes ?? [] });
    DISTANT_FOREST_STEP.streamDistantForest(scene, [...scene.distantTiles.values()]);
  },
  releaseDistantForest(scene, entry) {
    if (!scene.distantTiles?.delete(entry.base)) return;
    DISTANT_FOREST_STEP.streamDistantForest(scene, [...scene.distantTiles.values()]);
  },
  setTreeDetail(scene, value) {
    if (value === 'low') {
      scene.distantTiles?.clear();
      scene.forest?.dispose();
      scene.forest = null;
    } else scene.forest?.setLevel(value);
  },
  followTrees(scene) {
    if (!scene.forest) return;
    if (scene.forest.follow(scene.camera, reachOf(scene), scene.trees)) scene.hazeEveryFoggedMaterial();
  },
  renderTreeImpostors(scene, renderer) {
    if (!scene.forest || !scene.impostors) return;
    const size = renderer.getDrawingBufferSize(new THREE.Vector2());
    scene.forest.paint({ atlas: scene.impostors.atlas, field: scene.trees, reach: reachOf(scene), bufferHeight: size.y });
  },
  gpuWasReset(scene) {
    scene.forest?.gpuReset();
  },
  dispose(scene) {
    scene.forest?.dispose();
    scene.forest = null;
  },
});
