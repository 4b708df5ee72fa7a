// The tree field: every placed tree grouped by species into cells of 128 m, drawn as faceted
// trees (tree detail "low") or grown ones, near trees as meshes per version and the rest listed in
// the far bucket, re-fielded only when the camera has moved or turned enough.
//
// Far trees at "standard" and "high" are listed and counted but not drawn: their impostors are
// drawn by the far bucket's own pass.

import * as THREE from 'three';
import { facetedTree, FACETED_COLOURS } from './faceted.js';
import { barkMaterial, depthMaterial, FoliageTextures, leafMaterial, makeFoliageUniforms } from './foliage.js';
import { growVersions } from './grow.js';
import { barkOffset, treeTint, treeVersion } from './seeds.js';
import { NOMINAL_HEIGHT_M, speciesOf } from './species.js';
import { DEFAULT_TREE_LOOK, readTreeLook } from './treeLook.js';
import { LIGHT_FACTOR } from '../sky/looks.js';
import { NEAR_REACH_M } from '../tiers.js';

export { NEAR_REACH_M };

export const CELL_M = 128;
export const REFIELD_MOVE_M = 8;
export const CONE_MARGIN_RAD = (20 * Math.PI) / 180;
const TURN_MARGIN_RAD = Math.asin(8 / 60);
const CELL_NEAR_M = 80 + 60;
const CELL_WIDEN_M = 80;
// Looking this nearly straight up or down, the view covers every azimuth.
const STEEP = 0.98;
export const TREE_MIRROR_LAYER = 7;

const TWO_PI = Math.PI * 2;
const angleBetween = (a, b) => Math.abs(((((a - b) % TWO_PI) + 3 * Math.PI) % TWO_PI) - Math.PI);

// The camera's view cone on the ground: { x, z, azimuth, half } (half Infinity for a whole circle).
export function viewCone(camera) {
  camera.updateMatrixWorld();
  const p = camera.getWorldPosition(new THREE.Vector3());
  const forward = camera.getWorldDirection(new THREE.Vector3());
  const cone = { x: p.x, z: p.z, azimuth: Math.atan2(forward.z, forward.x), half: Infinity };
  if (Math.abs(forward.y) > STEEP) return cone;
  let half = 0;
  for (const [nx, ny] of [[-1, -1], [1, -1], [1, 1], [-1, 1]]) {
    const corner = new THREE.Vector3(nx, ny, 1).unproject(camera).sub(p);
    if (Math.hypot(corner.x, corner.z) < 1e-9) return cone;
    half = Math.max(half, angleBetween(Math.atan2(corner.z, corner.x), cone.azimuth));
  }
  if (half <= Math.PI / 2) cone.half = half;
  return cone;
}

// Whether the field built for cone `old` still serves the camera's cone `now`.
export function coneKeeps(old, now) {
  if (Math.hypot(now.x - old.x, now.z - old.z) >= REFIELD_MOVE_M) return false;
  if (old.half === Infinity) return true;
  if (now.half === Infinity) return false;
  return angleBetween(now.azimuth, old.azimuth) + now.half + TURN_MARGIN_RAD <= old.half + CONE_MARGIN_RAD;
}

// Whether a cell (centre, radius) draws for the field's cone.
export function cellVisible(cell, cone) {
  const d = Math.hypot(cell.x - cone.x, cell.z - cone.z);
  if (d <= cell.radius + CELL_NEAR_M || cone.half === Infinity) return true;
  const widen = Math.asin(Math.min(1, (cell.radius + CELL_WIDEN_M) / d));
  return angleBetween(Math.atan2(cell.z - cone.z, cell.x - cone.x), cone.azimuth) <= cone.half + CONE_MARGIN_RAD + widen;
}

// The instance matrix of a placed tree: position, lean about its direction, yaw, and the scale
// (height scaled to the kind's nominal height, spread horizontally).
export function treeMatrix(tree, heightScale, out = new THREE.Matrix4()) {
  const s = (tree.scale ?? 1) * heightScale;
  const spread = tree.spread ?? 1;
  const lean = tree.lean ?? 0;
  const dir = tree.leanDirection ?? 0;
  const q = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(-Math.sin(dir), 0, Math.cos(dir)), lean);
  q.multiply(new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 1, 0), tree.rotation ?? 0));
  return out.compose(new THREE.Vector3(tree.x, tree.y, tree.z), q, new THREE.Vector3(s * spread, s, s * spread));
}

function geometryOf(arrays) {
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.BufferAttribute(arrays.position, 3));
  g.setAttribute('normal', new THREE.BufferAttribute(arrays.normal, 3));
  g.setAttribute('uv', new THREE.BufferAttribute(arrays.uv, 2));
  g.setAttribute('color', new THREE.BufferAttribute(arrays.colour, 3));
  if (arrays.weight) g.setAttribute('weight', new THREE.BufferAttribute(arrays.weight, 1));
  g.setIndex(new THREE.BufferAttribute(arrays.index, 1));
  return g;
}

// A geometry of its own for one instanced mesh, over the model's shared attributes.
function meshGeometry(model) {
  const g = new THREE.BufferGeometry();
  for (const [name, attribute] of Object.entries(model.attributes)) g.setAttribute(name, attribute);
  g.setIndex(model.index);
  return g;
}

function instanced(model, material, capacity, name) {
  const mesh = new THREE.InstancedMesh(meshGeometry(model), material, Math.max(1, capacity));
  mesh.name = name;
  mesh.count = 0;
  mesh.frustumCulled = false;
  mesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
  return mesh;
}

// One mesh's instances being written.
class Writer {
  constructor(mesh, { tint = false, bark = false } = {}) {
    this.mesh = mesh;
    this.count = 0;
    if (tint) mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(mesh.instanceMatrix.count * 3).fill(1), 3);
    if (bark) mesh.geometry.setAttribute('barkOffset', new THREE.InstancedBufferAttribute(new Float32Array(mesh.instanceMatrix.count * 4), 4));
    this.bark = bark ? mesh.geometry.getAttribute('barkOffset') : null;
  }

  push(tree) {
    const i = this.count++;
    this.mesh.instanceMatrix.array.set(tree.matrix, i * 16);
    this.mesh.instanceColor?.array.set(tree.tint, i * 3);
    this.bark?.array.set(tree.bark, i * 4);
  }

  finish() {
    const { mesh, count } = this;
    mesh.count = count;
    for (const [attribute, size] of [[mesh.instanceMatrix, 16], [mesh.instanceColor, 3], [this.bark, 4]]) {
      if (!attribute) continue;
      attribute.clearUpdateRanges();
      attribute.addUpdateRange(0, count * size);
      attribute.needsUpdate = true;
    }
    this.count = 0;
  }
}

export class TreeField {
  constructor({ detail = 'standard', look = DEFAULT_TREE_LOOK, group = new THREE.Group(), warn = () => {} } = {}) {
    this.detail = detail;
    this.look = look;
    this.group = group;
    this.warn = warn;
    this.placed = [];
    this.reachOverride = null;
    this.drawUnseen = false;
    this.clockOverride = null;
    this.uniforms = makeFoliageUniforms();
    this.textures = new FoliageTextures();
    this.grown = new Map();
    this.faceted = new Map();
    this.materials = null;
    this.daylight = null;
    this.trees = [];
    this.cells = [];
    this.writers = [];
    this.far = new Map();
    this.cone = null;
    this.counters = { refields: 0, builds: 0, grownBuilds: 0 };
    this.drawn = { near: 0, far: 0 };
    this.build();
  }

  get nearReach() {
    return this.reachOverride ?? NEAR_REACH_M[this.detail] ?? NEAR_REACH_M.standard;
  }

  get treesDrawn() {
    return this.drawn.near + this.drawn.far;
  }

  setPlaced(list) {
    this.placed = Array.isArray(list) ? list : [];
    this.build();
  }

  setDetail(detail) {
    if (!Object.hasOwn(NEAR_REACH_M, detail) || detail === this.detail) return;
    this.detail = detail;
    this.build();
  }

  // Metres, or null (or anything but a positive number) for the detail's own reach.
  setNearReach(metres) {
    this.reachOverride = Number.isFinite(metres) && metres > 0 ? metres : null;
    this.build();
  }

  // Answers null when taken, or the refusal (the look in use stays).
  setLook(value) {
    const { look, error } = readTreeLook(value);
    if (error) {
      this.warn(error);
      return error;
    }
    if (JSON.stringify(look) === JSON.stringify(this.look)) return null;
    this.look = look;
    this.disposeGrown();
    this.build();
    return null;
  }

  setDrawUnseen(on) {
    if (on === this.drawUnseen) return;
    this.drawUnseen = on;
    this.cone = null;
  }

  get grownDetail() {
    return this.detail !== 'low';
  }

  // The grown versions of a species under the look, made on first need.
  grownModels(species) {
    let models = this.grown.get(species.name);
    if (!models) {
      if (this.grown.size === 0) this.counters.grownBuilds += 1;
      const versions = growVersions(species, this.look);
      models = { versions: versions.map((v) => ({ bark: geometryOf(v.bark), leaves: geometryOf(v.leaves), top: v.top })), top: versions[0].top, reach: versions[0].reach };
      this.grown.set(species.name, models);
    }
    return models;
  }

  facetedModels(species) {
    if (!this.faceted.has(species.name)) this.faceted.set(species.name, facetedTree(species));
    return this.faceted.get(species.name);
  }

  ensureMaterials() {
    if (this.materials) return this.materials;
    const u = this.uniforms;
    const flat = (colour) => new THREE.MeshStandardMaterial({ color: colour, flatShading: true, roughness: 0.9, metalness: 0 });
    this.materials = {
      faceted: { conifer: flat(FACETED_COLOURS.conifer), broadleaf: flat(FACETED_COLOURS.broadleaf), trunk: flat(FACETED_COLOURS.trunk), paleTrunk: flat(FACETED_COLOURS.paleTrunk) },
      leaf: new Map(),
      bark: new Map(),
      depth: { bark: depthMaterial(null, u), leaf: new Map() },
    };
    return this.materials;
  }

  leafMaterialOf(species) {
    const m = this.ensureMaterials();
    if (!m.leaf.has(species.name)) m.leaf.set(species.name, leafMaterial(this.textures.leaf(this.look.species[species.name].leaf), this.uniforms));
    return m.leaf.get(species.name);
  }

  barkMaterialOf(species) {
    const m = this.ensureMaterials();
    const kind = this.look.species[species.name].bark;
    if (!m.bark.has(kind)) m.bark.set(kind, barkMaterial(this.textures.bark(kind), this.uniforms));
    return m.bark.get(kind);
  }

  leafDepthOf(species) {
    const m = this.ensureMaterials();
    const kind = this.look.species[species.name].leaf;
    if (!m.depth.leaf.has(kind)) m.depth.leaf.set(kind, depthMaterial(this.textures.leaf(kind), this.uniforms));
    return m.depth.leaf.get(kind);
  }

  // The field from the placed trees, the detail, the reach and the look: per-tree matrices, tints,
  // bark offsets and versions, the cells, and one mesh per species (faceted) or per version
  // (grown), sized for every tree it could draw.
  build() {
    this.counters.builds += 1;
    this.clearMeshes();
    const grown = this.grownDetail;
    const g = this.look.global;
    const bySpecies = new Map();
    const trees = [];
    const cells = new Map();
    for (const placed of this.placed) {
      const species = speciesOf(placed.kind, placed.variant);
      // A tree with no place to stand is left out rather than drawn at the origin.
      if (!species || ![placed.x, placed.y, placed.z].every(Number.isFinite)) continue;
      const model = grown ? this.grownModels(species) : this.facetedModels(species);
      const heightScale = NOMINAL_HEIGHT_M[species.kind] / model.top;
      const s = (placed.scale ?? 1) * heightScale;
      const tree = {
        species,
        x: placed.x,
        z: placed.z,
        unseen: placed.unseen === true,
        matrix: treeMatrix(placed, heightScale).elements,
        version: grown ? treeVersion(placed.x, placed.z, g.versions) : 0,
        tint: grown ? treeTint(placed.x, placed.z, g.vary) : [1, 1, 1],
        bark: grown ? barkOffset(placed.x, placed.z, g.barkStretch, g.barkTone) : [0, 0, 0, 1],
        reach: (model.reach * (placed.spread ?? 1) + model.top * Math.sin(Math.abs(placed.lean ?? 0))) * s,
      };
      trees.push(tree);
      if (!bySpecies.has(species.name)) bySpecies.set(species.name, { species, count: 0, versions: new Array(g.versions).fill(0) });
      const entry = bySpecies.get(species.name);
      entry.count += 1;
      entry.versions[tree.version] += 1;
      const key = `${Math.floor(tree.x / CELL_M)},${Math.floor(tree.z / CELL_M)}`;
      if (!cells.has(key)) {
        const [cx, cz] = key.split(',').map(Number);
        cells.set(key, { key, x: (cx + 0.5) * CELL_M, z: (cz + 0.5) * CELL_M, radius: (CELL_M * Math.SQRT2) / 2, trees: [] });
      }
      const cell = cells.get(key);
      cell.trees.push(tree);
      cell.radius = Math.max(cell.radius, Math.hypot(tree.x - cell.x, tree.z - cell.z) + tree.reach);
    }
    this.trees = trees;
    this.cells = [...cells.values()];
    this.makeMeshes(bySpecies);
    if (this.daylight) this.paintDaylight(this.daylight);
    this.cone = null;
  }

  makeMeshes(bySpecies) {
    const m = this.ensureMaterials();
    this.far = new Map();
    for (const { species, count, versions } of bySpecies.values()) {
      const route = { species };
      if (!this.grownDetail) {
        const f = this.facetedModels(species);
        const crown = instanced(f.crown, m.faceted[species.kind], count, `tree-${species.name}-crown`);
        const trunk = instanced(f.trunk, species.pale ? m.faceted.paleTrunk : m.faceted.trunk, count, `tree-${species.name}-trunk`);
        for (const mesh of [crown, trunk]) {
          mesh.castShadow = true;
          mesh.receiveShadow = true;
        }
        route.faceted = [new Writer(crown), new Writer(trunk)];
      } else {
        const models = this.grownModels(species);
        route.near = models.versions.map((v, k) => this.grownWriters(species, v, versions[k], `tree-${species.name}-v${k}`, false));
        route.mirror = models.versions.map((v, k) => this.grownWriters(species, v, versions[k], `tree-${species.name}-v${k}-mirror`, true));
        route.far = { matrices: new Float32Array(count * 16), tints: new Float32Array(count * 3), count: 0 };
        this.far.set(species.name, route.far);
      }
      for (const w of [route.faceted, route.near, route.mirror].flat(2)) {
        if (!w) continue;
        this.group.add(w.mesh);
        this.writers.push(w);
      }
      for (const tree of this.trees) if (tree.species === species) tree.route = route;
    }
  }

  grownWriters(species, version, capacity, name, mirror) {
    if (capacity === 0) return [];
    const leaves = instanced(version.leaves, this.leafMaterialOf(species), capacity, `${name}-leaves`);
    const bark = instanced(version.bark, this.barkMaterialOf(species), capacity, `${name}-bark`);
    leaves.customDepthMaterial = this.leafDepthOf(species);
    bark.customDepthMaterial = this.materials.depth.bark;
    for (const mesh of [leaves, bark]) {
      mesh.userData.version = version;
      if (mirror) {
        mesh.layers.set(TREE_MIRROR_LAYER);
      } else {
        mesh.castShadow = true;
        mesh.receiveShadow = true;
      }
    }
    return [new Writer(leaves, { tint: true }), new Writer(bark, { bark: true })];
  }

  clearMeshes() {
    for (const w of this.writers) {
      w.mesh.geometry.dispose();
      w.mesh.dispose();
      this.group.remove(w.mesh);
    }
    this.writers = [];
    this.far = new Map();
  }

  // Every frame before drawing: re-fields when the camera moved or turned past the margin, and
  // turns the sun into view space for the back light.
  follow(camera, sunDirection) {
    camera.updateMatrixWorld();
    this.uniforms.treeSunView.value.copy(sunDirection).transformDirection(camera.matrixWorldInverse);
    const now = viewCone(camera);
    if (this.cone && coneKeeps(this.cone, now)) return false;
    this.refield(now);
    return true;
  }

  refield(cone) {
    this.cone = cone;
    this.counters.refields += 1;
    const reach = this.nearReach;
    let near = 0;
    let far = 0;
    for (const list of this.far.values()) list.count = 0;
    for (const cell of this.cells) {
      if (!cellVisible(cell, cone)) continue;
      for (const tree of cell.trees) {
        if (tree.unseen && !this.drawUnseen) continue;
        const isNear = Math.hypot(tree.x - cone.x, tree.z - cone.z) <= reach;
        const route = tree.route;
        if (isNear) near += 1;
        else far += 1;
        if (route.faceted) {
          for (const w of route.faceted) w.push(tree);
        } else if (isNear) {
          for (const w of route.near[tree.version]) w.push(tree);
          for (const w of route.mirror[tree.version]) w.push(tree);
        } else {
          const list = route.far;
          list.matrices.set(tree.matrix, list.count * 16);
          list.tints.set(tree.tint, list.count * 3);
          list.count += 1;
        }
      }
    }
    for (const w of this.writers) w.finish();
    this.drawn = { near, far };
  }

  animate(t) {
    this.uniforms.treeTime.value = this.clockOverride ?? t;
  }

  overrideClock(t) {
    this.clockOverride = Number.isFinite(t) ? t : null;
    if (this.clockOverride !== null) this.uniforms.treeTime.value = this.clockOverride;
  }

  // The look's light on the trees: crowns, leaves and bark in the palette tint × exposure, the
  // leaves also in their species' tint, and the sun's colour for the back light.
  paintDaylight(look) {
    this.daylight = look;
    const m = this.ensureMaterials();
    const lit = (hex, tint = [1, 1, 1]) => new THREE.Color(hex).multiply(new THREE.Color().setRGB(...look.paletteTint.map((v, i) => v * tint[i] * look.exposure)));
    for (const [key, hex] of Object.entries({ conifer: FACETED_COLOURS.conifer, broadleaf: FACETED_COLOURS.broadleaf, trunk: FACETED_COLOURS.trunk, paleTrunk: FACETED_COLOURS.paleTrunk })) m.faceted[key].color.copy(lit(hex));
    for (const [name, material] of m.leaf) material.color.copy(lit(0xffffff, this.look.species[name].tint));
    for (const material of m.bark.values()) material.color.copy(lit(0xffffff));
    this.uniforms.treeSunColour.value.setRGB(...look.sunColour.map((c) => (c * look.sunIntensity) / LIGHT_FACTOR));
    this.uniforms.treeWind.value = this.look.global.wind;
    this.uniforms.treeTranslucency.value = this.look.global.translucency;
  }

  disposeGrown() {
    for (const models of this.grown.values()) for (const v of models.versions) for (const g of [v.bark, v.leaves]) g.dispose();
    this.grown.clear();
    if (!this.materials) return;
    for (const material of [...this.materials.leaf.values(), ...this.materials.bark.values(), ...this.materials.depth.leaf.values()]) material.dispose();
    this.materials.leaf.clear();
    this.materials.bark.clear();
    this.materials.depth.leaf.clear();
  }

  dispose() {
    this.clearMeshes();
    this.disposeGrown();
    for (const f of this.faceted.values()) for (const g of [f.crown, f.trunk]) g.dispose();
    this.faceted.clear();
    if (this.materials) for (const material of [...Object.values(this.materials.faceted), this.materials.depth.bark]) material.dispose();
    this.materials = null;
    this.textures.dispose();
  }
}

// The trees' entry of the scene's content table. Every rebuild makes new materials, which take
// the haze like the rest of the scene's.
function rebuilt(scene, change) {
  change(scene.trees);
  scene.hazeEveryFoggedMaterial();
}

export const TREES_STEP = Object.freeze({
  name: 'trees',
  build(scene) {
    scene.trees = new TreeField({ detail: scene.treeLevel, group: scene.group('trees'), warn: (line) => scene.log.warn?.(line) });
    scene.recolourOnLook((look) => scene.trees.paintDaylight(look));
  },
  setPlacedTrees(scene, list) {
    rebuilt(scene, (trees) => trees.setPlaced(list));
  },
  buildTreeField(scene) {
    rebuilt(scene, (trees) => trees.build());
  },
  setTreeDetail(scene, value) {
    rebuilt(scene, (trees) => trees.setDetail(value));
  },
  setTreeNearReach(scene, metres) {
    rebuilt(scene, (trees) => trees.setNearReach(metres));
  },
  setTreeLook(scene, look) {
    rebuilt(scene, (trees) => (scene.treeLookRefusal = trees.setLook(look)));
  },
  paintTreeDaylight(scene) {
    if (scene.fittedLook) scene.trees.paintDaylight(scene.fittedLook);
  },
  followTrees(scene) {
    scene.trees.setDrawUnseen(scene.drawUnseen === true);
    scene.trees.follow(scene.camera, scene.sunDirection);
  },
  animateTrees(scene, t) {
    scene.trees.animate(t);
  },
  overrideTreeClock(scene, t) {
    scene.trees.overrideClock(t);
  },
  dispose(scene) {
    scene.trees?.dispose();
    scene.trees = null;
  },
});
