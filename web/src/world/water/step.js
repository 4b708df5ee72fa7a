// The water's entries of the scene's content table, and what the scene holds of its water: the
// ground map, the one water mesh with its bank bands and weirs, the surface's uniforms and the
// mirror. The streamer's water layer builds a version of it in slices and installs it here.

import * as THREE from 'three';
import { CPU_PAINTING_ANISOTROPY } from '../../core/painting.js';
import { forget_layout } from '../build/layout.js';
import { QuayStep } from '../build/quayStep.js';
import { STILL_BUILDING } from '../stream/layers/layer.js';
import { BASIC_WATER, tierOf } from '../tiers.js';
import { GroundMap } from './groundMap.js';
import { bankGeometry, bankMaterial, reflectingBodies, RENDER_ORDER, waterGeometry, waterShapes } from './mesh.js';
import { WaterMirror } from './reflection.js';
import { RIPPLE_ANISOTROPY } from './ripples.js';
import { paintSurface, SURFACE, surfaceMaterial, surfaceUniforms } from './surface.js';
import { weirMeshes, weirStoneColour } from './weirs.js';

export const WATER_SWITCHES = Object.freeze(['treeReflections', 'fixedClock', 'wind', 'bank', 'foam', 'shown']);

const clock = () => globalThis.performance?.now?.() ?? Date.now();

export class SceneWater {
  constructor(scene) {
    this.scene = scene;
    this.groundMap = new GroundMap();
    this.uniforms = surfaceUniforms(this.groundMap);
    this.version = 0;
    this.slicing = null;
    this.drawn = null;
    this.reflectors = [];
    this.overrides = { treeReflections: true, fixedClock: null, wind: true, bank: true, foam: true, shown: true };
    this.basic = new THREE.MeshStandardMaterial({ name: 'water-basic', color: BASIC_WATER.colour, roughness: BASIC_WATER.roughness, metalness: BASIC_WATER.metalness, side: THREE.DoubleSide });
    this.surfaces = new Map();
    this.bankMaterial = bankMaterial();
    this.mirror = new WaterMirror();
    this.group = scene.group('water');
    this.buildMs = 0;
    this.setPaintsOnCpu(scene.paintsOnCpu);
  }

  // A processor filtering the ripples anisotropically (llvmpipe) stalls the window's page for
  // minutes: where it paints, they are sampled without.
  setPaintsOnCpu(on) {
    const ripples = this.uniforms.ripples.value;
    const anisotropy = on === true ? CPU_PAINTING_ANISOTROPY : RIPPLE_ANISOTROPY;
    if (ripples.anisotropy === anisotropy) return;
    ripples.anisotropy = anisotropy;
    ripples.needsUpdate = true;
  }

  get row() {
    return tierOf('waterQuality', this.scene.water, 'medium');
  }

  material() {
    const { surface } = this.row;
    if (surface === null) return this.basic;
    let material = this.surfaces.get(surface);
    if (!material) {
      material = surfaceMaterial(this.uniforms, surface);
      this.surfaces.set(surface, material);
    }
    return material;
  }

  // The meshes that lie on the water, which the mirror hides.
  get meshes() {
    return this.drawn ? [this.drawn.mesh, this.drawn.bank].filter(Boolean) : [];
  }

  get triangles() {
    return this.drawn?.triangles ?? 0;
  }

  // The world's water is (again) to be built: a new version for the streamer.
  rebuild() {
    forget_layout(this.scene.world);
    this.version += 1;
    this.slicing = null;
    this.scene.streamer.pending = true;
  }

  // One slice of building `version`: ground-map blocks until the pass's budget is spent, then the
  // meshes. Answers the delivery when done, else STILL_BUILDING.
  buildSlice(version, pass, now = clock) {
    const t = now();
    const world = this.scene.world;
    if (this.slicing?.version !== version) {
      const quay = QuayStep.of(world);
      this.slicing = { version, work: this.groundMap.begin(waterShapes(world)), heightAt: (x, z) => quay.drawnGroundAt(x, z) };
    }
    const job = this.slicing;
    const more = () => now() - pass.start <= pass.budgetMs;
    // Something is built in every pass, so that a tight budget still moves on.
    const done = this.groundMap.advance(job.work, job.heightAt, more);
    if (!done || (!more() && pass.built)) {
      this.buildMs += now() - t;
      return STILL_BUILDING;
    }
    this.slicing = null;
    const { geometry, triangles } = waterGeometry(world);
    const bank = bankGeometry(world, job.heightAt);
    const weirs = weirMeshes(world, weirStoneColour(this.scene.structureProvider, this.scene.vernacular));
    this.buildMs += now() - t;
    return { version, work: job.work, geometry, triangles, bank, weirs: weirs.meshes, steps: weirs.steps, reflectors: reflectingBodies(world) };
  }

  // Swaps a built version in: the ground map's textures, then the meshes.
  install(delivery) {
    for (const texture of this.groundMap.finish(delivery.work)) texture.dispose();
    this.uniforms.groundAtlas.value = this.groundMap.atlas;
    this.uniforms.groundIndex.value = this.groundMap.index;
    const mesh = new THREE.Mesh(delivery.geometry, this.material());
    mesh.name = 'water';
    mesh.receiveShadow = true;
    mesh.renderOrder = this.row.surface === null ? RENDER_ORDER.basic : RENDER_ORDER.surface;
    const bank = delivery.bank.index.count > 0 ? new THREE.Mesh(delivery.bank, this.bankMaterial) : null;
    if (bank) {
      bank.name = 'water-bank';
      bank.renderOrder = RENDER_ORDER.bank;
      bank.visible = this.overrides.bank;
    }
    const drawn = { version: delivery.version, mesh, bank, weirs: delivery.weirs, triangles: delivery.triangles, steps: delivery.steps };
    for (const o of [mesh, bank, ...delivery.weirs]) if (o) this.scene.add('water', o);
    this.reflectors = delivery.reflectors;
    this.drawn = drawn;
    return drawn;
  }

  // Lets a drawn version go.
  release(drawn) {
    if (!drawn) return;
    for (const o of [drawn.mesh, drawn.bank, ...drawn.weirs]) {
      if (!o) continue;
      this.group.remove(o);
      o.geometry.dispose();
      if (o.material !== this.basic && o.material !== this.bankMaterial && ![...this.surfaces.values()].includes(o.material)) o.material.dispose();
    }
    if (this.drawn === drawn) {
      this.drawn = null;
      this.reflectors = [];
    }
  }

  setQuality() {
    const row = this.row;
    this.uniforms.quality.value = row.surface ?? 0;
    if (this.drawn) {
      this.drawn.mesh.material = this.material();
      this.drawn.mesh.renderOrder = row.surface === null ? RENDER_ORDER.basic : RENDER_ORDER.surface;
    }
    // Surfaces of other qualities are compiled programs we no longer need.
    for (const [q, material] of this.surfaces) {
      if (q === row.surface) continue;
      material.dispose();
      this.surfaces.delete(q);
    }
    if (!row.reflection) this.mirror.release(this);
  }

  paint(look) {
    paintSurface(this.uniforms, look, this.scene.skyWeather);
  }

  animate(t) {
    this.uniforms.time.value = this.overrides.fixedClock ?? t;
  }

  // Development switches: { treeReflections, fixedClock (seconds or null), wind, bank, foam, shown }.
  override(switches) {
    for (const key of Object.keys(switches ?? {})) if (!WATER_SWITCHES.includes(key)) throw new Error(`overrideWater takes ${WATER_SWITCHES.join(', ')}, not ${key}`);
    Object.assign(this.overrides, switches);
    const o = this.overrides;
    if (o.fixedClock !== null && !Number.isFinite(o.fixedClock)) o.fixedClock = null;
    this.uniforms.wind.value = o.wind === false ? 0 : SURFACE.wind;
    this.uniforms.bankReach.value = o.bank === false ? 0 : SURFACE.bankReach;
    this.uniforms.foamReach.value = o.foam === false ? 0 : SURFACE.foamReach;
    if (o.fixedClock !== null) this.uniforms.time.value = o.fixedClock;
    if (this.drawn?.bank) this.drawn.bank.visible = o.bank !== false;
    this.group.visible = o.shown !== false;
  }

  renderReflection(renderer) {
    if (!this.row.reflection || !this.drawn || this.group.visible === false) {
      this.mirror.off(this);
      return;
    }
    this.mirror.render(renderer, this.scene, this);
  }

  readout() {
    const m = this.mirror;
    return {
      level: m.on ? m.level : null,
      on: m.on,
      target: m.target ? { width: m.target.width, height: m.target.height } : null,
      twins: m.twins.size,
      bytes: m.bytes,
      passes: m.passes,
      during: m.during,
    };
  }

  dispose() {
    this.release(this.drawn);
    this.mirror.release(this);
    this.groundMap.dispose();
    this.basic.dispose();
    this.bankMaterial.dispose();
    for (const material of this.surfaces.values()) material.dispose();
    this.surfaces.clear();
  }
}

export const WATER_STEP = Object.freeze({
  name: 'water',
  build(scene) {
    scene.sceneWater = new SceneWater(scene);
    scene.recolourOnLook((look) => scene.sceneWater.paint(look));
    scene.buildWater();
  },
  setWeather(scene) {
    if (scene.fittedLook) scene.sceneWater.paint(scene.fittedLook);
  },
  setWaterQuality(scene) {
    scene.sceneWater.setQuality();
  },
  setPaintsOnCpu(scene, on) {
    scene.sceneWater.setPaintsOnCpu(on);
  },
  animateWater(scene, t) {
    scene.sceneWater.animate(t);
  },
  dispose(scene) {
    scene.sceneWater?.dispose();
    scene.sceneWater = null;
  },
});

export const REFLECTION_STEP = Object.freeze({
  name: 'reflection',
  renderWaterReflection(scene, renderer) {
    scene.sceneWater?.renderReflection(renderer);
  },
});
