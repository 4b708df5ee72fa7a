// Tree impostors: every grown species baked from eight azimuths into one atlas row, re-baked only
// when a row, the tree look or the light changes, and the far bucket drawn as camera-facing quads
// that show the baked view nearest to the camera's direction.

import * as THREE from 'three';
import { keyed } from './foliage.js';
import { SPECIES } from './species.js';
import { TREE_MIRROR_LAYER } from './treeField.js';

export const VIEWS = 8;
export const VIEW_PX = Object.freeze([128, 256]);
export const GUTTER_PX = 6;
export const ATLAS_WIDTH = VIEWS * VIEW_PX[0];
export const BAKE_DISTANCE_M = 60;
export const CLEAR_COLOUR = Object.freeze([0.06, 0.1, 0.04]);
export const BAKE_SHADOW = Object.freeze({ mapSize: 1024, halfBoxM: 12, near: 1, far: 140, bias: -0.0003 });
export const IMPOSTOR_KEYS = Object.freeze({ draw: 'tree-impostor', depth: 'tree-impostor-depth' });
export const IMPOSTOR_ALPHA = 0.5;
const STEP = (Math.PI * 2) / VIEWS;

// A row's frame in model metres: wide enough for the crown, twice as high as wide.
export function impostorFrame(reach, top) {
  const w = Math.max(2 * reach * 1.05, (top * 1.03) / 2);
  return { w, h: 2 * w };
}

// The row key of a species: its kind and its index within the kind.
export const rowKey = (species) => `${species.kind}:${species.index}`;

// The view shown for the direction to the camera in the tree's own frame (x, z).
export function viewIndex(localX, localZ) {
  const k = Math.round(Math.atan2(localZ, localX) / STEP);
  return ((k % VIEWS) + VIEWS) % VIEWS;
}

// The direction to the camera in a tree's frame, for a yaw as three's rotation about y.
export function localDirection(dx, dz, yaw) {
  const c = Math.cos(yaw);
  const s = Math.sin(yaw);
  return [c * dx - s * dz, s * dx + c * dz];
}

const r4 = (v) => Math.round(v * 1e4) / 1e4;
const rgb = (c) => [c.r, c.g, c.b].map(r4).join(',');

// What the baked light depends on: sun and sky colours and strengths, sun direction, palette tint.
export function lightKey({ sun, hemisphere, sunDirection, paletteTint }) {
  return [rgb(sun.color), r4(sun.intensity), rgb(hemisphere.color), rgb(hemisphere.groundColor), r4(hemisphere.intensity), [sunDirection.x, sunDirection.y, sunDirection.z].map(r4).join(','), (paletteTint ?? [1, 1, 1]).map(r4).join(',')].join('|');
}

function coverageOf(data, width, x0, y0, w, h, scale) {
  let n = 0;
  for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) if (Math.min(255, data[(y * width + x) * 4 + 3] * scale) >= 127.5) n += 1;
  return n / (w * h);
}

// One level down: colours averaged by alpha (plain means where nothing covers), alpha plainly.
function halve(level) {
  const width = Math.max(1, level.width >> 1);
  const height = Math.max(1, level.height >> 1);
  const data = new Uint8Array(width * height * 4);
  const src = level.data;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const sum = [0, 0, 0, 0];
      const plain = [0, 0, 0];
      let n = 0;
      for (let dy = 0; dy < 2; dy++) {
        for (let dx = 0; dx < 2; dx++) {
          const sx = Math.min(level.width - 1, x * 2 + dx);
          const sy = Math.min(level.height - 1, y * 2 + dy);
          const i = (sy * level.width + sx) * 4;
          const a = src[i + 3];
          for (let c = 0; c < 3; c++) {
            sum[c] += src[i + c] * a;
            plain[c] += src[i + c];
          }
          sum[3] += a;
          n += 1;
        }
      }
      const o = (y * width + x) * 4;
      for (let c = 0; c < 3; c++) data[o + c] = Math.round(sum[3] > 0 ? sum[c] / sum[3] : plain[c] / n);
      data[o + 3] = Math.round(sum[3] / n);
    }
  }
  return { data, width, height };
}

// The mip chain of an atlas of `cells` across: each level's alpha scaled, per view cell, so that
// the share of texels past one half stays that of the full-size level.
export function coverageMips(data, width, height, cellsAcross = VIEWS, cellsDown = 1) {
  const base = { data, width, height };
  const chain = [base];
  const cw0 = width / cellsAcross;
  const ch0 = height / cellsDown;
  const target = [];
  for (let j = 0; j < cellsDown; j++) for (let i = 0; i < cellsAcross; i++) target.push(coverageOf(data, width, i * cw0, j * ch0, cw0, ch0, 1));
  let level = base;
  while (level.width > 1 || level.height > 1) {
    level = halve(level);
    const cw = level.width / cellsAcross;
    const ch = level.height / cellsDown;
    if (Number.isInteger(cw) && Number.isInteger(ch) && cw >= 1 && ch >= 1) {
      for (let j = 0; j < cellsDown; j++) {
        for (let i = 0; i < cellsAcross; i++) {
          const want = target[j * cellsAcross + i];
          if (want === 0) continue;
          let lo = 0.25;
          let hi = 8;
          for (let round = 0; round < 16; round++) {
            const mid = (lo + hi) / 2;
            if (coverageOf(level.data, level.width, i * cw, j * ch, cw, ch, mid) < want) lo = mid;
            else hi = mid;
          }
          // The step nearer the full-size share, from below or above.
          const below = coverageOf(level.data, level.width, i * cw, j * ch, cw, ch, lo);
          const above = coverageOf(level.data, level.width, i * cw, j * ch, cw, ch, hi);
          const s = Math.abs(below - want) < Math.abs(above - want) ? lo : hi;
          for (let y = j * ch; y < (j + 1) * ch; y++) for (let x = i * cw; x < (i + 1) * cw; x++) {
            const a = (y * level.width + x) * 4 + 3;
            level.data[a] = Math.min(255, Math.round(level.data[a] * s));
          }
        }
      }
    }
    chain.push(level);
  }
  return chain;
}

// The share of texels past one half of alpha in a level.
export function alphaCoverage(level) {
  return coverageOf(level.data, level.width, 0, 0, level.width, level.height, 1);
}

// ---- baking

// A one-tree mesh over the field's own model geometry. A wrapper geometry would have to be
// disposed, and disposing it would delete the GPU buffers the near meshes share.
function bakeMesh(model, material, extra) {
  const g = model;
  const mesh = new THREE.InstancedMesh(g, material, 1);
  mesh.setMatrixAt(0, new THREE.Matrix4());
  mesh.frustumCulled = false;
  mesh.castShadow = true;
  mesh.receiveShadow = true;
  if (extra === 'leaf') mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array([1, 1, 1]), 3);
  if (extra === 'bark' && !g.getAttribute('barkOffset')) g.setAttribute('barkOffset', new THREE.InstancedBufferAttribute(new Float32Array([0, 0, 0, 1]), 4));
  return mesh;
}

// The atlas: a row per registered species (kind:variant) in species order, the bytes kept on the
// page so that a lost GPU gets them again.
export class ImpostorAtlas {
  constructor() {
    this.rows = [];
    this.key = null;
    this.texture = null;
    this.bytes = null;
    this.levels = null;
    this.counters = { bakes: 0 };
  }

  get height() {
    return this.rows.length * VIEW_PX[1];
  }

  rowOf(species) {
    return this.rows.findIndex((r) => r.key === rowKey(species));
  }

  // The rows the field has grown, and whether anything the bake depends on changed.
  stale(field, light) {
    const rows = SPECIES.filter((s) => field.grown.has(s.name)).map((s) => rowKey(s)).join(',');
    const key = `${rows}#${field.counters.grownBuilds}#${light}`;
    return key === this.key ? null : key;
  }

  // Bakes every row when stale; answers whether it baked.
  update(renderer, scene, field) {
    if (!field.grownDetail || field.grown.size === 0) return false;
    const light = lightKey({ sun: scene.sun, hemisphere: scene.hemisphere, sunDirection: scene.sunDirection, paletteTint: scene.fittedLook?.paletteTint });
    const key = this.stale(field, light);
    if (key === null) return false;
    this.bake(renderer, scene, field);
    this.key = key;
    return true;
  }

  bake(renderer, scene, field) {
    this.counters.bakes += 1;
    const species = SPECIES.filter((s) => field.grown.has(s.name));
    this.rows = species.map((s) => {
      const models = field.grownModels(s);
      return { key: rowKey(s), species: s, frame: impostorFrame(models.reach, models.top), top: models.top };
    });
    const width = ATLAS_WIDTH;
    const height = this.height;
    const target = new THREE.WebGLRenderTarget(width, height, { depthBuffer: true, type: THREE.UnsignedByteType, format: THREE.RGBAFormat });
    const bakeScene = new THREE.Scene();
    const hemisphere = scene.hemisphere.clone();
    const sun = new THREE.DirectionalLight(scene.sun.color, scene.sun.intensity);
    sun.position.copy(scene.sunDirection).normalize().multiplyScalar(BAKE_DISTANCE_M);
    sun.target.position.set(0, 0, 0);
    sun.castShadow = true;
    const sc = sun.shadow.camera;
    sc.left = -BAKE_SHADOW.halfBoxM;
    sc.right = BAKE_SHADOW.halfBoxM;
    sc.top = BAKE_SHADOW.halfBoxM;
    sc.bottom = -BAKE_SHADOW.halfBoxM;
    sc.near = BAKE_SHADOW.near;
    sc.far = BAKE_SHADOW.far;
    sc.updateProjectionMatrix();
    sun.shadow.mapSize.set(BAKE_SHADOW.mapSize, BAKE_SHADOW.mapSize);
    sun.shadow.bias = BAKE_SHADOW.bias;
    bakeScene.add(hemisphere, sun, sun.target);
    const camera = new THREE.OrthographicCamera(-1, 1, 1, 0, 0.1, BAKE_DISTANCE_M * 2);

    const before = { target: renderer.getRenderTarget(), autoClear: renderer.autoClear, shadowAuto: renderer.shadowMap.autoUpdate, scissor: renderer.getScissorTest(), wind: field.uniforms.treeWind.value, sunView: field.uniforms.treeSunView.value.clone() };
    const clear = new THREE.Color();
    const clearAlpha = renderer.getClearAlpha();
    renderer.getClearColor(clear);
    renderer.setRenderTarget(target);
    renderer.state.buffers.color.setClear(CLEAR_COLOUR[0], CLEAR_COLOUR[1], CLEAR_COLOUR[2], 0, false);
    renderer.clear(true, true, true);
    renderer.autoClear = false;
    // The light and the tree stand still while the camera goes round: one shadow map a row.
    renderer.shadowMap.autoUpdate = false;
    renderer.setScissorTest(true);
    field.uniforms.treeWind.value = 0;
    const [vw, vh] = VIEW_PX;
    this.rows.forEach((row, r) => {
      const v0 = field.grownModels(row.species).versions[0];
      const meshes = [bakeMesh(v0.leaves, field.leafMaterialOf(row.species), 'leaf'), bakeMesh(v0.bark, field.barkMaterialOf(row.species), 'bark')];
      meshes[0].customDepthMaterial = field.leafDepthOf(row.species);
      meshes[1].customDepthMaterial = field.materials.depth.bark;
      bakeScene.add(...meshes);
      const { w, h } = row.frame;
      camera.left = -w / 2;
      camera.right = w / 2;
      camera.top = h;
      camera.bottom = 0;
      camera.updateProjectionMatrix();
      renderer.shadowMap.needsUpdate = true;
      for (let k = 0; k < VIEWS; k++) {
        camera.position.set(Math.cos(k * STEP) * BAKE_DISTANCE_M, 0, Math.sin(k * STEP) * BAKE_DISTANCE_M);
        camera.lookAt(0, 0, 0);
        camera.updateMatrixWorld();
        field.uniforms.treeSunView.value.copy(scene.sunDirection).transformDirection(camera.matrixWorldInverse);
        const x = k * vw + GUTTER_PX;
        const y = r * vh + GUTTER_PX;
        target.viewport.set(x, y, vw - 2 * GUTTER_PX, vh - 2 * GUTTER_PX);
        target.scissor.set(x, y, vw - 2 * GUTTER_PX, vh - 2 * GUTTER_PX);
        renderer.setRenderTarget(target);
        renderer.render(bakeScene, camera);
      }
      bakeScene.remove(...meshes);
      for (const m of meshes) m.dispose();
    });
    const bytes = new Uint8Array(width * height * 4);
    renderer.readRenderTargetPixels(target, 0, 0, width, height, bytes);
    renderer.setRenderTarget(before.target);
    renderer.autoClear = before.autoClear;
    renderer.shadowMap.autoUpdate = before.shadowAuto;
    renderer.setScissorTest(before.scissor);
    renderer.setClearColor(clear, clearAlpha);
    field.uniforms.treeWind.value = before.wind;
    field.uniforms.treeSunView.value.copy(before.sunView);
    sun.shadow.map?.dispose();
    sun.dispose();
    target.dispose();
    this.upload(bytes);
  }

  upload(bytes) {
    this.bytes = bytes;
    this.levels = coverageMips(bytes, ATLAS_WIDTH, this.height, VIEWS, this.rows.length);
    const texture = this.texture ?? new THREE.DataTexture(bytes, ATLAS_WIDTH, this.height, THREE.RGBAFormat);
    texture.image = { data: bytes, width: ATLAS_WIDTH, height: this.height };
    texture.mipmaps = this.levels;
    texture.generateMipmaps = false;
    texture.magFilter = THREE.LinearFilter;
    texture.minFilter = THREE.LinearMipmapLinearFilter;
    texture.wrapS = THREE.ClampToEdgeWrapping;
    texture.wrapT = THREE.ClampToEdgeWrapping;
    texture.needsUpdate = true;
    if (this.texture && this.texture.image.height !== this.height) texture.dispose();
    this.texture = texture;
  }

  dispose() {
    this.texture?.dispose();
    this.texture = null;
    this.key = null;
  }
}

// ---- drawing

// The quad of an impostor: x across from −½ to ½, y up from 0 to 1.
export function quadGeometry() {
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute([-0.5, 0, 0, 0.5, 0, 0, 0.5, 1, 0, -0.5, 1, 0], 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute([0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1], 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute([0, 0, 1, 0, 1, 1, 0, 1], 2));
  g.setIndex([0, 1, 2, 0, 2, 3]);
  return g;
}

// GLSL shared by the impostor and distant-forest programs: the atlas cell of a view and the
// sharpened alpha.
export const IMPOSTOR_GLSL = /* glsl */ `
uniform vec4 impostorCell;
vec2 impostorUv(vec2 quadUv, float view) {
  vec2 inner = impostorCell.zw;
  return vec2((view * ${VIEW_PX[0].toFixed(1)} + ${GUTTER_PX.toFixed(1)} + quadUv.x * ${(VIEW_PX[0] - 2 * GUTTER_PX).toFixed(1)}) / ${ATLAS_WIDTH.toFixed(1)},
              (impostorCell.y * ${VIEW_PX[1].toFixed(1)} + ${GUTTER_PX.toFixed(1)} + quadUv.y * ${(VIEW_PX[1] - 2 * GUTTER_PX).toFixed(1)}) / inner.y);
}
float impostorView(vec2 local) {
  return mod(floor(atan(local.y, local.x) / ${STEP.toFixed(8)} + 0.5) + ${VIEWS.toFixed(1)}, ${VIEWS.toFixed(1)});
}
`;

export const SHARPEN_GLSL = /* glsl */ `
  diffuseColor.a = clamp((diffuseColor.a - ${IMPOSTOR_ALPHA.toFixed(2)}) / max(fwidth(diffuseColor.a), 1e-4) + 0.5, 0.0, 1.0);
  if (diffuseColor.a < 0.5) discard;
`;

// The instance's place, facing the camera (or the light) horizontally, and the view nearest to it.
const impostorVertex = /* glsl */ `
  vec3 impostorBase = (modelMatrix * instanceMatrix * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
  mat3 impostorTurn = mat3(normalize(instanceMatrix[0].xyz), normalize(instanceMatrix[1].xyz), normalize(instanceMatrix[2].xyz));
  vec2 impostorScale = vec2(length(instanceMatrix[0].xyz), length(instanceMatrix[1].xyz));
  vec3 impostorToEye = cameraPosition - impostorBase;
  impostorToEye.y = 0.0;
  impostorToEye = length(impostorToEye) < 1e-4 ? vec3(0.0, 0.0, 1.0) : normalize(impostorToEye);
  vec3 impostorLocal = transpose(impostorTurn) * impostorToEye;
  vImpostorView = impostorView(impostorLocal.xz);
  vec3 impostorRight = vec3(impostorToEye.z, 0.0, -impostorToEye.x);
  vec3 impostorWorld = impostorBase + impostorRight * position.x * impostorCell.x * impostorScale.x + vec3(0.0, position.y * impostorCell.x * 2.0 * impostorScale.y, 0.0);
  vec4 mvPosition = viewMatrix * vec4(impostorWorld, 1.0);
  gl_Position = projectionMatrix * mvPosition;
`;

function patchImpostor(uniforms) {
  return (shader) => {
    Object.assign(shader.uniforms, uniforms);
    shader.vertexShader = `${IMPOSTOR_GLSL}\nvarying float vImpostorView;\n${shader.vertexShader}`
      .replace('#include <project_vertex>', `${impostorVertex}\n#ifdef USE_MAP\nvMapUv = impostorUv(uv, vImpostorView);\n#endif\n`);
    shader.fragmentShader = shader.fragmentShader.replace('#include <alphatest_fragment>', SHARPEN_GLSL);
  };
}

// A row's drawing material (unlit: the light is in the bake) and its shadow twin.
export function impostorMaterials(atlas, row) {
  const uniforms = { impostorCell: { value: new THREE.Vector4(row.frame.w, atlas.rows.indexOf(row), 1, atlas.height) } };
  const draw = keyed(new THREE.MeshBasicMaterial({ name: IMPOSTOR_KEYS.draw, map: atlas.texture, alphaToCoverage: true, side: THREE.DoubleSide }), IMPOSTOR_KEYS.draw, patchImpostor(uniforms));
  const depth = keyed(new THREE.MeshDepthMaterial({ name: IMPOSTOR_KEYS.depth, depthPacking: THREE.RGBADepthPacking, map: atlas.texture, alphaTest: IMPOSTOR_ALPHA, side: THREE.DoubleSide }), IMPOSTOR_KEYS.depth, patchImpostor(uniforms));
  return { draw, depth, uniforms };
}

// The far bucket drawn: per species a mesh of quads (and its mirror twin), refilled whenever the
// field re-fielded or the atlas was re-baked.
export class ImpostorField {
  constructor(group) {
    this.group = group;
    this.atlas = new ImpostorAtlas();
    this.meshes = new Map();
    this.seen = null;
    this.quad = quadGeometry();
  }

  update(renderer, scene, field) {
    if (!field.grownDetail) {
      this.clear();
      return;
    }
    const baked = this.atlas.update(renderer, scene, field);
    // Back from "low" the atlas still serves: only the meshes are made again.
    if (baked || (this.meshes.size === 0 && this.atlas.rows.length > 0)) {
      this.clear();
      for (const row of this.atlas.rows) this.meshes.set(row.species.name, this.makeMeshes(row, field));
      scene.hazeEveryFoggedMaterial();
    }
    const seen = `${field.counters.builds}:${field.counters.refields}`;
    if (!baked && seen === this.seen) return;
    this.seen = seen;
    for (const [name, entry] of this.meshes) {
      const list = field.far.get(name);
      const count = list?.count ?? 0;
      if (count > entry.capacity) {
        this.group.remove(entry.mesh, entry.mirror);
        entry.mesh.dispose();
        entry.mirror.dispose();
        Object.assign(entry, this.instanced(entry.row, entry.materials, count));
      }
      for (const mesh of [entry.mesh, entry.mirror]) {
        mesh.count = count;
        if (count === 0) continue;
        mesh.instanceMatrix.array.set(list.matrices.subarray(0, count * 16));
        mesh.instanceColor.array.set(list.tints.subarray(0, count * 3));
        for (const attribute of [mesh.instanceMatrix, mesh.instanceColor]) {
          attribute.clearUpdateRanges();
          attribute.addUpdateRange(0, count * attribute.itemSize);
          attribute.needsUpdate = true;
        }
      }
    }
  }

  get drawnCount() {
    let n = 0;
    for (const entry of this.meshes.values()) n += entry.mesh.count;
    return n;
  }

  instanced(row, materials, capacity) {
    const make = (mirror) => {
      const mesh = new THREE.InstancedMesh(this.quad, materials.draw, Math.max(1, capacity));
      mesh.name = `tree-impostor-${row.species.name}${mirror ? '-mirror' : ''}`;
      mesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(Math.max(1, capacity) * 3).fill(1), 3);
      mesh.frustumCulled = false;
      mesh.count = 0;
      if (mirror) mesh.layers.set(TREE_MIRROR_LAYER);
      else {
        mesh.castShadow = true;
        mesh.customDepthMaterial = materials.depth;
      }
      this.group.add(mesh);
      return mesh;
    };
    return { mesh: make(false), mirror: make(true), capacity: Math.max(1, capacity) };
  }

  makeMeshes(row, field) {
    const materials = impostorMaterials(this.atlas, row);
    const capacity = field.far.get(row.species.name)?.matrices.length / 16 || 1;
    return { row, materials, ...this.instanced(row, materials, capacity) };
  }

  clear() {
    for (const entry of this.meshes.values()) {
      this.group.remove(entry.mesh, entry.mirror);
      entry.mesh.dispose();
      entry.mirror.dispose();
      entry.materials.draw.dispose();
      entry.materials.depth.dispose();
    }
    this.meshes.clear();
    this.seen = null;
  }

  dispose() {
    this.clear();
    this.quad.dispose();
    this.atlas.dispose();
  }
}

export const TREE_IMPOSTORS_STEP = Object.freeze({
  name: 'tree-impostors',
  build(scene) {
    scene.impostors = new ImpostorField(scene.group('tree-impostors'));
  },
  renderTreeImpostors(scene, renderer) {
    if (scene.trees) scene.impostors.update(renderer, scene, scene.trees);
  },
  dispose(scene) {
    scene.impostors?.dispose();
    scene.impostors = null;
  },
});
