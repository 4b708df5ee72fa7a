// The planar mirror of "high" water: each frame the world is drawn once more from under the
// nearest reflecting body in view, into a half-size target the surface samples. During the pass
// what lies on or in the water (the water itself, ground cover, marked low objects, near trees) is
// hidden, the trees' mirror meshes are drawn instead, and every mesh wears its material's twin.

import * as THREE from 'three';
import { TREE_MIRROR_LAYER } from '../trees/treeField.js';

// What lies below the mirror plane by more than this is clipped away.
export const MIRROR_CLIP_M = 0.1;

const box = new THREE.Box3();
const frustum = new THREE.Frustum();
const matrix = new THREE.Matrix4();
const size = new THREE.Vector2();
const look = new THREE.Vector3();
const centre = new THREE.Vector3();

// The level of the nearest reflecting body whose box is in the camera's view and within reach, or
// null: bodies [{ level, box }].
export function reflectionLevel(bodies, camera, reach) {
  camera.updateMatrixWorld();
  matrix.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
  frustum.setFromProjectionMatrix(matrix);
  let best = null;
  for (const body of bodies) {
    if (!frustum.intersectsBox(body.box)) continue;
    const d = body.box.distanceToPoint(camera.position);
    if (d > reach) continue;
    if (!best || d < best.d) best = { d, level: body.level };
  }
  return best ? best.level : null;
}

// The twin of a material for the pass: its own when it brings one (userData.mirrorTwin), else a
// copy sharing its uniforms and its compile hooks, with clipping on for shader materials.
// A material that cannot be copied (its userData does not survive a copy) draws as itself.
function makeTwin(material) {
  if (material.userData.mirrorTwin) return material.userData.mirrorTwin;
  try {
    const twin = material.clone();
    twin.name = `${material.name}-mirror`;
    refreshTwin(twin, material);
    return twin;
  } catch {
    return material;
  }
}

function refreshTwin(twin, material) {
  if (twin !== material.userData.mirrorTwin) {
    twin.copy(material);
    if (material.uniforms) twin.uniforms = material.uniforms;
    twin.onBeforeCompile = material.onBeforeCompile;
    twin.customProgramCacheKey = material.customProgramCacheKey;
    if (material.isShaderMaterial) twin.clipping = true;
    twin.needsUpdate = true;
  }
  twin.userData.mirrorOf = material;
  twin.userData.version = material.version;
}

export class WaterMirror {
  constructor() {
    this.target = null;
    this.camera = new THREE.PerspectiveCamera();
    this.plane = new THREE.Plane(new THREE.Vector3(0, 1, 0), 0);
    this.twins = new Map();
    this.level = null;
    this.on = false;
    this.warmed = false;
    this.passes = 0;
    // What was hidden in the last pass, for the read-out.
    this.during = null;
  }

  twinOf(material) {
    let twin = this.twins.get(material);
    if (!twin) {
      twin = makeTwin(material);
      this.twins.set(material, twin);
      material.addEventListener('dispose', () => this.dropTwin(material));
    } else if (twin !== material && twin.userData.version !== material.version) {
      refreshTwin(twin, material);
    }
    return twin;
  }

  dropTwin(material) {
    const twin = this.twins.get(material);
    if (!twin) return;
    this.twins.delete(material);
    if (twin !== material && twin !== material.userData.mirrorTwin) twin.dispose();
  }

  // One frame's pass. water: the scene's water state; answers whether the mirror is on.
  render(renderer, scene, water) {
    const reach = scene.hazeReach();
    const level = reflectionLevel(water.reflectors, scene.camera, reach);
    if (!scene.sun.shadow?.map) return this.off(water);
    if (level === null) {
      if (this.warmed || !scene.settled) return this.off(water);
      this.warmed = true;
      this.pass(renderer, scene, water, water.reflectors[0]?.level ?? 0);
      return this.off(water);
    }
    this.pass(renderer, scene, water, level);
    this.level = level;
    this.on = true;
    const u = water.uniforms;
    u.reflection.value = this.target.texture;
    u.reflectionMatrix.value.multiplyMatrices(this.camera.projectionMatrix, this.camera.matrixWorldInverse);
    u.reflectionOn.value = 1;
    u.reflectionLevel.value = level;
    return true;
  }

  off(water) {
    this.on = false;
    this.level = null;
    water.uniforms.reflectionOn.value = 0;
    return false;
  }

  ensureTarget(renderer) {
    renderer.getDrawingBufferSize(size);
    const w = Math.max(1, Math.floor(size.x / 2));
    const h = Math.max(1, Math.floor(size.y / 2));
    if (!this.target) {
      this.target = new THREE.WebGLRenderTarget(w, h, { type: THREE.HalfFloatType, depthBuffer: true });
      this.target.texture.name = 'water-mirror';
      this.target.texture.generateMipmaps = false;
    } else if (this.target.width !== w || this.target.height !== h) {
      this.target.setSize(w, h);
    }
  }

  placeCamera(camera, level) {
    const m = this.camera;
    m.copy(camera, false);
    camera.getWorldDirection(look);
    m.position.set(camera.position.x, 2 * level - camera.position.y, camera.position.z);
    m.up.set(0, -1, 0);
    centre.copy(m.position).add(look.set(look.x, -look.y, look.z));
    m.lookAt(centre);
    m.updateMatrixWorld();
    m.layers.mask = camera.layers.mask;
    m.layers.enable(TREE_MIRROR_LAYER);
  }

  pass(renderer, scene, water, level) {
    this.ensureTarget(renderer);
    this.placeCamera(scene.camera, level);
    const trees = water.overrides.treeReflections;
    if (!trees) this.camera.layers.disable(TREE_MIRROR_LAYER);
    this.plane.set(this.plane.normal.set(0, 1, 0), -(level - MIRROR_CLIP_M));

    // What the pass hides, put back after it.
    const hidden = [];
    const hide = (o) => {
      if (!o.visible) return;
      o.visible = false;
      hidden.push(o);
    };
    for (const mesh of water.meshes) hide(mesh);
    let marked = 0;
    let nearTrees = 0;
    const swapped = [];
    scene.scene.traverseVisible((o) => {
      if (o.userData.hiddenInReflection) {
        marked += 1;
        return;
      }
      if (o.isMesh && isNearTree(o, trees)) {
        nearTrees += 1;
        return;
      }
      if (!o.isMesh || !o.material || Array.isArray(o.material)) return;
      swapped.push([o, o.material]);
    });
    scene.scene.traverse((o) => {
      if (o.userData.hiddenInReflection || (o.isMesh && isNearTree(o, trees))) hide(o);
    });
    for (const entry of swapped) entry[0].material = this.twinOf(entry[1]);
    const coverWas = scene.groundCover?.visible ?? true;
    scene.setGroundCoverVisible(false);
    const dome = scene.skyDome;
    const domeAt = dome?.position.clone();
    if (dome) {
      dome.position.copy(this.camera.position);
      dome.updateMatrixWorld();
    }
    const autoUpdate = renderer.shadowMap.autoUpdate;
    const planes = renderer.clippingPlanes;
    const targetBefore = renderer.getRenderTarget();
    renderer.shadowMap.autoUpdate = false;
    renderer.clippingPlanes = [this.plane];
    this.during = { water: water.meshes.some((m) => m.visible), groundCover: scene.groundCover?.visible ?? null, marked, nearTrees, twins: swapped.length, layers: this.camera.layers.mask };
    try {
      renderer.setRenderTarget(this.target);
      renderer.clear();
      renderer.render(scene.scene, this.camera);
    } finally {
      renderer.setRenderTarget(targetBefore);
      renderer.clippingPlanes = planes;
      renderer.shadowMap.autoUpdate = autoUpdate;
      for (const [o, material] of swapped) o.material = material;
      for (const o of hidden) o.visible = true;
      scene.setGroundCoverVisible(coverWas);
      if (dome) {
        dome.position.copy(domeAt);
        dome.updateMatrixWorld();
      }
    }
    this.passes += 1;
  }

  // Bytes the target holds (half-float colour and a depth buffer).
  get bytes() {
    return this.target ? this.target.width * this.target.height * (8 + 4) : 0;
  }

  // Frees the target and every twin; the surface falls back to the sky.
  release(water) {
    this.target?.dispose();
    this.target = null;
    for (const material of [...this.twins.keys()]) this.dropTwin(material);
    this.warmed = false;
    if (water) this.off(water);
  }
}

// A tree mesh on the main layer that the mirror leaves out: the grown field's near trees always
// (their mirror copies stand in for them when tree reflections are on), and the impostors when
// their mirror twins are drawn in their place.
function isNearTree(o, trees) {
  if (o.layers.isEnabled(TREE_MIRROR_LAYER) || !o.layers.isEnabled(0)) return false;
  if (o.parent?.name === 'trees') return o.userData.version !== undefined;
  return trees && o.parent?.name === 'tree-impostors';
}
