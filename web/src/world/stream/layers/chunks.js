// Building chunks, at the scene's detail: from the worker whole, here one chunk at a time in slices.

import * as THREE from 'three';
import { fallbackWarnings } from '../../build/client.js';
import { DEFAULT_WINDOW_LOOK, flatWidthsOf } from '../../buildings/windowLook.js';
import { ChunkIndex } from '../chunkIndex.js';
import { geometryOf } from '../geometry.js';
import { STILL_BUILDING } from './layer.js';

export const BUILD_LOG_LENGTH = 4096;

// Landmark slots that cast no shadow, and those that take none.
const NO_CAST = new Set(['railing', 'signage', 'jet', 'clear-glass', 'screen']);
const NO_RECEIVE = new Set(['jet', 'screen']);

// Where a chunk mesh of a material slot goes, what it is called and how it takes shadows.
export function chunkMeshPlacement(slot) {
  const name = slot.landmark ? `landmarks-${slot.name}` : slot.name;
  const group = slot.landmark ? 'landmarks' : slot.bridge ? 'bridges' : 'buildings';
  return { name, group, castShadow: !NO_CAST.has(slot.name), receiveShadow: !NO_RECEIVE.has(slot.name) };
}

export class ChunkLayer {
  name = 'chunks';
  types = ['chunk'];
  drawn = new Map();
  uploads = true;

  constructor(streamer) {
    this.s = streamer;
    this.indexMade = false;
    this.chunkIndex = null;
    this.building = null;
    this.buildLog = [];
  }

  get detail() {
    return this.s.scene.detail;
  }

  get unseenMode() {
    return this.s.scene.drawUnseen === true;
  }

  // Here, chunks are built one at a time and the builder keeps to the budget itself.
  get onePerPass() {
    return !this.s.hasWorker;
  }

  get budget() {
    return this.s.hasWorker ? 'pass' : 'own';
  }

  builder() {
    return this.s.local().chunkBuilder(this.s.scene.vernacular, this.detail, this.unseenMode);
  }

  index() {
    if (!this.indexMade) {
      this.indexMade = true;
      const builder = this.s.hasPack ? this.builder() : null;
      this.chunkIndex = builder ? ChunkIndex.of(builder, { length: this.s.length, loops: this.s.loops }) : null;
    }
    return this.chunkIndex;
  }

  active() {
    return this.index() !== null;
  }

  wanted({ ranges, at }) {
    const index = this.chunkIndex;
    const detail = this.detail;
    const keys = index.nearestFirst(index.wanted(ranges), at);
    const building = this.building;
    if (building && (building.detail !== detail || !keys.includes(building.key))) this.building = null;
    // A chunk half built here is finished before a nearer one is begun.
    const items = keys.map((key) => ({ key, detail }));
    if (this.building) {
      const i = keys.indexOf(this.building.key);
      if (i > 0) items.unshift(...items.splice(i, 1));
    }
    return items;
  }

  has({ key }) {
    const loaded = this.drawn.get(key);
    return loaded !== undefined && !loaded.stale;
  }

  current(item) {
    return item.detail === this.detail;
  }

  // A chunk without buildings is drawn as empty, with no job.
  nothingAt({ key, detail }) {
    if (this.chunkIndex.keys.has(key)) return false;
    this.drawn.set(key, { meshes: [], uploaded: false, stale: false, detail, empty: true });
    return true;
  }

  request(key) {
    const request = { chunk: key, detail: this.detail, vernacular: this.s.scene.vernacular, flatWidths: flatWidthsOf(this.s.scene.windowLook ?? DEFAULT_WINDOW_LOOK) };
    if (this.unseenMode) request.drawUnseen = true;
    return request;
  }

  job({ key }) {
    return { type: 'chunk', request: this.request(key) };
  }

  keyOf(result) {
    return result.job.request.chunk;
  }

  accepts(result) {
    const { detail, drawUnseen } = result.job.request;
    return detail === this.detail && (drawUnseen === true) === this.unseenMode;
  }

  failed({ key }, error) {
    return fallbackWarnings.chunk(key, error);
  }

  build({ key }, pass) {
    const again = this.drawn.has(key);
    if (this.s.hasWorker) return this.builder().buildWhole(key, again);
    if (this.building?.key !== key) {
      const builder = this.builder();
      this.building = { key, detail: this.detail, builder, state: builder.begin(key, again) };
    }
    const { builder, state } = this.building;
    builder.detail = this.detail;
    if (!builder.advance(state, pass.start, pass.budgetMs, !pass.built)) return STILL_BUILDING;
    this.building = null;
    const t = this.s.now();
    const meshes = builder.finalise(state);
    return this.s.registry.part('chunkDelivery')(builder, state, meshes, this.s.now() - t);
  }

  // The material slots by index: the pack's own names until the building materials are made.
  slotOf(index) {
    const named = this.s.scene.chunkMaterial?.(index);
    if (named) return named;
    const held = this.builder()?.materials ?? {};
    this.slotNames ??= new Map(Array.isArray(held.slots) ? held.slots.map((slot) => [slot.index, slot.name]) : Object.entries(held).map(([name, i]) => [i, name]));
    const name = this.slotNames.get(index) ?? `slot-${index}`;
    const key = `slot:${index}`;
    const { materials } = this.s;
    if (!materials.has(key)) materials.set(key, new THREE.MeshLambertMaterial({ vertexColors: true, name }));
    return { name, material: materials.get(key), landmark: false, bridge: name === 'kit' };
  }

  install({ key, detail }, delivery, uploaded = null) {
    const { scene } = this.s;
    this.evict(key);
    scene.run('installChunkParts', key, delivery);
    const meshes = [];
    (delivery?.meshes ?? []).forEach((m, i) => {
      const slot = this.slotOf(m.material);
      const place = chunkMeshPlacement(slot);
      const mesh = new THREE.Mesh(uploaded ? uploaded[i] : geometryOf(m, delivery.spheres?.[i]), slot.material);
      mesh.name = place.name;
      mesh.castShadow = place.castShadow;
      mesh.receiveShadow = place.receiveShadow;
      mesh.userData.chunk = key;
      scene.add(place.group, mesh);
      meshes.push(mesh);
    });
    this.drawn.set(key, { meshes, uploaded: uploaded !== null, stale: false, detail, empty: false });
    this.s.installs += 1;
    if (delivery?.log) {
      this.buildLog.push({ chunk: key, detail, ...delivery.log, bridges: delivery.bridgesDrawn ?? [] });
      if (this.buildLog.length > BUILD_LOG_LENGTH) this.buildLog.splice(0, this.buildLog.length - BUILD_LOG_LENGTH);
    }
    this.tellSkyline();
  }

  evict(key) {
    const loaded = this.drawn.get(key);
    if (!loaded) return;
    for (const mesh of loaded.meshes) {
      mesh.removeFromParent();
      if (loaded.uploaded) this.s.uploader?.release(mesh.geometry);
      else mesh.geometry.dispose();
    }
    if (!loaded.empty) this.s.scene.run('evictChunkParts', key);
    this.drawn.delete(key);
  }

  release(key) {
    this.evict(key);
  }

  afterStep(released) {
    if (released) this.tellSkyline();
  }

  tellSkyline() {
    this.s.scene.run('skylineChunksDrawn', [...this.drawn.keys()]);
  }

  // A new detail: what is drawn stays until its replacement lands; what is asked or uploading goes.
  setDetail() {
    for (const loaded of this.drawn.values()) if (!loaded.empty) loaded.stale = true;
    this.s.forget(this, { arrivals: false, failed: false });
    this.building = null;
  }

  settledNear({ nearRanges }) {
    const index = this.chunkIndex;
    if (!index) return true;
    const near = new Set(index.wanted(nearRanges));
    return !this.held.wanted.some(({ key }) => near.has(key) && index.holdsBuildings(key) && !this.drawn.has(key));
  }

  dispose() {
    for (const key of [...this.drawn.keys()]) this.evict(key);
  }
}
