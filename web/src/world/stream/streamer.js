// The route streamer: keeps the terrain, ground cover, building chunks, pavements and distant
// forest near the rider's route distance. The build worker builds them; when it is missing or
// fails, the same builders run here, within a time budget a frame.

import * as THREE from 'three';
import { builders as defaultRegistry } from '../build/builders.js';
import '../build/ground.js';
import '../build/chunks.js';
import { fallbackWarnings, jobKey } from '../build/client.js';
import { textOf } from '../build/messages.js';
import { WorkerWorld } from '../build/workerWorld.js';
import { roadPointAt } from '../roadPoint.js';
import { parse_world } from '../worldFile.js';
import { ChunkIndex } from './chunkIndex.js';
import { FRAME_BYTES } from './uploader.js';
import { rangesBox, wantedCover, wantedDistant, wantedPavements, wantedTerrain } from './wanted.js';
import { mustStream, routeWindow, windowRanges } from './windows.js';

export const PAVING_TEXTURE_SIZE = 256;
export const BUILD_LOG_LENGTH = 4096;
export const NO_REREAD = 'this scene was given no way to read it';
export const rereadFailed = (error) => `could not read the world again (${error}) — building here without its pavements`;

// Landmark slots that cast no shadow, and those that take none.
const NO_CAST = new Set(['railing', 'signage', 'jet', 'clear-glass', 'screen']);
const NO_RECEIVE = new Set(['jet', 'screen']);

const clock = () => globalThis.performance?.now?.() ?? Date.now();

const arrayBytes = (value) => (ArrayBuffer.isView(value) ? value.byteLength : 0);
const meshBytes = (meshes) => (meshes ?? []).reduce((sum, m) => sum + Object.values(m).reduce((s, v) => s + arrayBytes(v), 0), 0);

// A geometry on the main thread's own buffers, from a delivered mesh.
export function geometryOf(mesh, sphere) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
  if (mesh.colors) geometry.setAttribute('color', new THREE.BufferAttribute(mesh.colors, 3, mesh.colors instanceof Uint8Array));
  if (mesh.uvs) geometry.setAttribute('uv', new THREE.BufferAttribute(mesh.uvs, 2));
  if (mesh.normals) geometry.setAttribute('normal', new THREE.BufferAttribute(mesh.normals, 3, mesh.normals instanceof Int16Array));
  if (mesh.windowKeys) geometry.setAttribute('windowKey', new THREE.BufferAttribute(mesh.windowKeys, 3));
  if (mesh.paneSizes) geometry.setAttribute('paneSize', new THREE.BufferAttribute(mesh.paneSizes, 2));
  if (mesh.laid) geometry.setAttribute('laid', new THREE.BufferAttribute(mesh.laid, 2));
  if (mesh.indices) geometry.setIndex(new THREE.BufferAttribute(mesh.indices, 1));
  if (sphere) geometry.boundingSphere = new THREE.Sphere(new THREE.Vector3(sphere[0], sphere[1], sphere[2]), sphere[3]);
  else geometry.computeBoundingSphere();
  return geometry;
}

// Where a chunk mesh of a material slot goes, what it is called and how it takes shadows.
export function chunkMeshPlacement(slot) {
  const name = slot.landmark ? `landmarks-${slot.name}` : slot.name;
  const group = slot.landmark ? 'landmarks' : slot.bridge ? 'bridges' : 'buildings';
  return { name, group, castShadow: !NO_CAST.has(slot.name), receiveShadow: !NO_RECEIVE.has(slot.name) };
}

// Without the ground shading (a scene with its own content table), terrain draws in one plain material.
function plainTerrainMaterial() {
  return new THREE.MeshLambertMaterial({ color: 0x7d8a5c, name: 'terrain-plain' });
}

function plainPavementMaterial() {
  return new THREE.MeshLambertMaterial({ color: 0x9a9690, name: 'pavement-plain' });
}

export class RouteStreamer {
  // registry: where the main-thread builders come from (the worker's own); now: ms.
  constructor(scene, { registry = defaultRegistry, now = clock } = {}) {
    this.scene = scene;
    this.registry = registry;
    this.now = now;
    this.service = null;
    this.uploader = null;
    this.reader = null;
    this.context = null;
    this.letGo = false;
    this.keptWhole = false;
    this.rereading = false;
    this.lastAt = -Infinity;
    this.pending = false;
    this.ran = false;
    this.materials = new Map();

    this.terrain = new Map();
    this.terrainArrivals = new Map();
    this.terrainFailed = new Set();
    this.wantedTiles = [];
    this.cover = new Map();
    this.coverArrivals = new Map();
    this.coverFailed = new Set();
    this.wantedCoverTiles = [];
    this.distant = new Map();
    this.distantArrivals = new Map();
    this.distantFailed = new Set();

    this.pavements = new Map();
    this.pavementUploads = new Map();
    this.pavementArrivals = new Map();
    this.pavingTextures = null;
    this.pavingOwed = false;
    this.wantedSquares = [];

    this.skyline = { owed: true, asked: false, delivery: null };

    this.chunkIndexMade = false;
    this.chunkIndex = null;
    this.chunks = new Map();
    this.chunkUploads = new Map();
    this.chunkArrivals = [];
    this.chunkFailed = new Set();
    this.chunkAsked = new Set();
    this.building = null;
    this.wantedChunks = [];
    this.buildLog = [];
    this.installs = 0;
  }

  // ---- Attachments ----

  attachBuildService(service) {
    this.service = service;
    this.pending = true;
  }

  attachChunkUploads(uploader) {
    this.uploader = uploader;
  }

  setWorldReader(read) {
    this.reader = typeof read === 'function' ? read : null;
  }

  get world() {
    return this.scene.world;
  }

  get loops() {
    return this.scene.loops;
  }

  get length() {
    return this.scene.length;
  }

  // The world with its construction data, as the worker has it.
  get whole() {
    return !this.letGo || this.keptWhole;
  }

  get hasWorker() {
    return this.service !== null && !this.service.failed;
  }

  // The builders' view of the world on this thread, made on first need.
  local() {
    this.context ??= new WorkerWorld(this.world, this.registry);
    return this.context;
  }

  build(type, request) {
    return this.registry.builderOf(type)(this.local(), request);
  }

  log(line) {
    if (line) this.scene.log.warn(line);
  }

  // The pack of the view's vernacular, on this thread: without it no chunk is asked.
  get hasPack() {
    if (!this.registry.has('vernacularPack')) return false;
    try {
      return Boolean(this.registry.part('vernacularPack')(this.scene.vernacular));
    } catch {
      return false;
    }
  }

  chunkBuilder() {
    return this.local().chunkBuilder(this.scene.vernacular, this.scene.detail, this.scene.drawUnseen === true);
  }

  index() {
    if (!this.chunkIndexMade) {
      this.chunkIndexMade = true;
      const builder = this.hasPack ? this.chunkBuilder() : null;
      this.chunkIndex = builder ? ChunkIndex.of(builder, { length: this.length, loops: this.loops }) : null;
    }
    return this.chunkIndex;
  }

  // ---- The worker's life ----

  retireBuildService() {
    this.service?.dispose();
    this.service = null;
    this.terrainArrivals.clear();
    this.terrainFailed.clear();
    this.coverArrivals.clear();
    this.coverFailed.clear();
    this.distantArrivals.clear();
    this.distantFailed.clear();
    this.pavementArrivals.clear();
    this.chunkArrivals = [];
    this.chunkFailed.clear();
    this.chunkAsked.clear();
    this.cancelUploads();
    this.skyline.asked = false;
    this.pending = true;
  }

  cancelUploads() {
    for (const { ticket } of this.chunkUploads.values()) this.uploader?.cancel(ticket);
    this.chunkUploads.clear();
    for (const { ticket } of this.pavementUploads.values()) this.uploader?.cancel(ticket);
    this.pavementUploads.clear();
  }

  // Once the worker holds the world, the page lets go of its pavement arrays.
  letGoOfConstruction() {
    this.scene.run('placeLampPlates');
    for (const record of this.world.pavements ?? []) {
      for (const field of ['positions', 'uvs', 'parts', 'pavings']) if (record[field]) record[field] = new record[field].constructor(0);
      if (record.indices) record.indices = new record.indices.constructor(0);
      delete record.outline;
    }
    this.context?.lazy.delete('pavements');
    this.letGo = true;
  }

  // Reads the world again for a piece built here, and keeps it whole from then on.
  rereadWorld() {
    if (this.rereading || this.whole) return;
    this.rereading = true;
    const done = (error) => {
      if (error !== undefined) this.log(rereadFailed(error));
      this.rereading = false;
      this.keptWhole = true;
      this.pending = true;
    };
    if (!this.reader) {
      done(NO_REREAD);
      return;
    }
    Promise.resolve()
      .then(() => this.reader())
      .then((bytes) => {
        const parsed = parse_world(bytes, { pregrade: false });
        this.world.pavements = parsed.pavements;
        this.context?.lazy.delete('pavements');
        done();
      })
      .catch((err) => done(textOf(err)));
  }

  // Whether a piece may be built here now; asks for the world again when it is not whole.
  mayBuildHere() {
    if (this.whole) return true;
    this.rereadWorld();
    this.pending = true;
    return false;
  }

  // ---- Per frame ----

  streamTo(at, budgetMs = 4) {
    const pass = this.streamPass(at, budgetMs);
    // Uploads asked outside a pass (the distant forest's arrays) move on every frame.
    this.stepUploads(pass ?? {});
  }

  streamPass(at, budgetMs) {
    if (this.service?.failed) this.retireBuildService();
    if (this.service?.ready && !this.letGo && !this.keptWhole) this.letGoOfConstruction();
    if (this.letGo && !this.hasWorker && !this.keptWhole) this.rereadWorld();
    if (this.letGo && !this.hasWorker && this.rereading) return null;
    if (!mustStream(this.pending, at, this.lastAt)) return null;
    this.lastAt = at;
    this.pending = false;
    this.ran = true;
    const pass = { start: this.now(), budgetMs, built: false };
    const here = this.loops && this.length > 0 ? ((at % this.length) + this.length) % this.length : at;
    const window = routeWindow(this.scene.view, this.scene.explicitWindow);
    const ranges = windowRanges(here, window, this.length, this.loops);
    const point = roadPointAt(this.world, here, this.loops);
    this.sortDeliveries();
    this.stepSkyline(pass);
    pass.terrainPending = this.stepTerrain(ranges, point, pass);
    this.stepChunks(ranges, here, pass);
    this.stepPavements(point, pass);
    this.stepCover(here, point, pass);
    this.stepDistant(pass);
    return pass;
  }

  // The uploader moves its frame's bytes once a pass.
  stepUploads(pass) {
    if (pass.uploaded || !this.uploader) return;
    pass.uploaded = true;
    this.uploader.step(FRAME_BYTES);
  }

  spent(pass) {
    return pass.built && this.now() - pass.start > pass.budgetMs;
  }

  sortDeliveries() {
    if (!this.service) return;
    for (const result of this.service.take()) {
      const type = result.job?.type;
      if (type === 'terrain') this.terrainArrivals.set(result.key, result);
      else if (type === 'cover') this.coverArrivals.set(result.key, result);
      else if (type === 'distant-trees') this.distantArrivals.set(result.key, result);
      else if (type === 'pavement') this.pavementArrivals.set(result.key.slice('pavement:'.length), result);
      else if (type === 'paving-textures') this.takePavingTextures(result);
      else if (type === 'skyline') this.takeSkyline(result);
      else this.chunkArrivals.push(result);
    }
  }

  // ---- The skyline ----

  takeSkyline(result) {
    if (result.error !== undefined || !result.delivery) {
      this.log(fallbackWarnings.skyline(result.error));
      this.skylineHere();
      return;
    }
    this.installSkyline(result.delivery);
  }

  skylineHere() {
    this.installSkyline(this.hasPack ? (this.local().chunkBuilder(this.scene.vernacular, 'plain')?.buildSkyline() ?? null) : null);
  }

  installSkyline(delivery) {
    this.skyline.owed = false;
    this.skyline.delivery = delivery;
    if (delivery) this.scene.run('installSkyline', delivery);
  }

  stepSkyline() {
    if (!this.skyline.owed || this.skyline.asked || !this.hasPack) return;
    if (this.hasWorker) {
      this.skyline.asked = true;
      this.service.request('skyline', { type: 'skyline', request: { vernacular: this.scene.vernacular } });
    } else {
      this.skylineHere();
    }
  }

  // ---- Terrain ----

  // Answers whether terrain is still to come.
  stepTerrain(ranges, point, pass) {
    const before = this.pending;
    this.pending = false;
    const explicit = this.scene.explicitWindow !== null && this.scene.explicitWindow !== undefined;
    const box = rangesBox(this.world, ranges, this.loops);
    this.wantedTiles = wantedTerrain(this.world.terrain, box, { explicit, point });
    const wanted = new Set(this.wantedTiles.map((w) => w.identity));
    for (const w of this.wantedTiles) {
      if (this.terrain.has(w.identity)) continue;
      if (this.hasWorker) {
        const arrival = this.terrainArrivals.get(w.key);
        if (arrival) {
          this.terrainArrivals.delete(w.key);
          if (arrival.error === undefined && arrival.delivery) {
            this.installTerrain(w, arrival.delivery);
            continue;
          }
          this.log(fallbackWarnings.terrain(w.identity, arrival.error));
          this.terrainFailed.add(w.key);
        }
        if (this.terrainFailed.has(w.key)) {
          if (this.spent(pass) || !this.mayBuildHere()) {
            this.pending = true;
            continue;
          }
          this.terrainFailed.delete(w.key);
          this.terrainHere(w, pass);
          continue;
        }
        if (!this.service.has(w.key)) this.service.request(w.key, w.job);
        this.pending = true;
      } else if (this.spent(pass)) {
        this.pending = true;
      } else {
        this.terrainHere(w, pass);
      }
    }
    // Asks and arrivals of tiles no longer wanted go; so do drawn ones, once what replaces them is drawn.
    const wantedKeys = new Set(this.wantedTiles.map((w) => w.key));
    for (const key of [...this.terrainArrivals.keys()]) if (!wantedKeys.has(key)) this.terrainArrivals.delete(key);
    for (const key of [...this.terrainFailed]) if (!wantedKeys.has(key)) this.terrainFailed.delete(key);
    if (this.service) for (const key of this.askedTerrain ?? []) if (!wantedKeys.has(key)) this.service.cancel(key);
    this.askedTerrain = new Set([...wantedKeys].filter((key) => this.service?.has(key)));
    const drawnBases = new Map(this.wantedTiles.map((w) => [w.base, this.terrain.has(w.identity)]));
    for (const [identity, drawn] of this.terrain) {
      if (wanted.has(identity)) continue;
      if (drawnBases.get(drawn.base) === false) continue;
      this.removeTerrain(identity);
    }
    const left = this.pending;
    this.pending ||= before;
    return left;
  }

  terrainHere(w, pass) {
    const delivery = this.build('terrain', w.job.request);
    pass.built = true;
    if (delivery) this.installTerrain(w, delivery);
    else this.log(fallbackWarnings.terrain(w.identity, undefined));
  }

  terrainMaterial(tile) {
    if (this.scene.ground) return this.scene.ground.tileMaterial(tile);
    if (!this.materials.has('terrain')) this.materials.set('terrain', plainTerrainMaterial());
    return this.materials.get('terrain');
  }

  installTerrain(w, delivery) {
    // A tile of the same base with other finer tiles gives way to this one.
    for (const [identity, drawn] of this.terrain) if (drawn.base === w.base) this.removeTerrain(identity);
    const mesh = new THREE.Mesh(geometryOf(delivery, delivery.sphere), this.terrainMaterial(w.tile));
    mesh.name = `terrain-${w.base}`;
    mesh.receiveShadow = true;
    mesh.userData.identity = w.identity;
    this.scene.add('terrain', mesh);
    this.installs += 1;
    this.terrain.set(w.identity, { base: w.base, mesh, raster: null });
  }

  removeTerrain(identity) {
    const drawn = this.terrain.get(identity);
    if (!drawn) return;
    drawn.mesh.removeFromParent();
    drawn.mesh.geometry.dispose();
    if (drawn.mesh.material.userData.ground) drawn.mesh.material.dispose();
    drawn.mesh.userData.wayEdgeRaster = null;
    this.terrain.delete(identity);
  }

  drawnTerrainOf(base) {
    for (const drawn of this.terrain.values()) if (drawn.base === base) return drawn;
    return null;
  }

  // ---- Ground cover ----

  stepCover(at, point, pass) {
    const reach = this.scene.explicitWindow ? Math.max(this.scene.explicitWindow.behindM ?? 0, this.scene.explicitWindow.aheadM ?? 0) : null;
    // Terrain first: cover waits for its ground.
    if (pass.terrainPending) return;
    this.wantedCoverTiles = wantedCover(this.world, this.wantedTiles, { at, length: this.length, loops: this.loops, point, level: this.scene.groundLevel, reachM: reach });
    const wanted = new Set(this.wantedCoverTiles.map((c) => c.key));
    let builtHere = false;
    for (const c of this.wantedCoverTiles) {
      if (this.cover.has(c.key)) continue;
      if (this.hasWorker && !this.coverFailed.has(c.key)) {
        const arrival = this.coverArrivals.get(c.key);
        if (arrival) {
          this.coverArrivals.delete(c.key);
          if (arrival.error === undefined && arrival.delivery) {
            this.installCover(c, arrival.delivery);
            continue;
          }
          this.log(fallbackWarnings.cover(c.base, arrival.error));
          this.coverFailed.add(c.key);
        } else {
          if (!this.service.has(c.key)) this.service.request(c.key, c.job);
          this.pending = true;
          continue;
        }
      }
      if (builtHere || this.spent(pass) || !this.mayBuildHere()) {
        this.pending = true;
        continue;
      }
      builtHere = true;
      pass.built = true;
      this.coverFailed.delete(c.key);
      this.installCover(c, this.build('cover', c.job.request) ?? {});
    }
    for (const key of [...this.coverArrivals.keys()]) if (!wanted.has(key)) this.coverArrivals.delete(key);
    for (const key of [...this.coverFailed]) if (!wanted.has(key)) this.coverFailed.delete(key);
    for (const key of this.askedCover ?? []) if (!wanted.has(key)) this.service?.cancel(key);
    this.askedCover = new Set([...wanted].filter((key) => this.service?.has(key)));
    const bases = new Set(this.wantedCoverTiles.map((c) => c.base));
    for (const [key, entry] of this.cover) {
      if (wanted.has(key)) continue;
      this.cover.delete(key);
      this.scene.run('releaseCover', entry);
    }
    for (const drawn of this.terrain.values()) if (drawn.raster && !bases.has(drawn.base)) this.attachRaster(drawn, null);
  }

  installCover(c, delivery) {
    const entry = { key: c.key, base: c.base, delivery };
    this.cover.set(c.key, entry);
    const drawn = this.drawnTerrainOf(c.base);
    if (delivery.raster && drawn && !drawn.raster) this.attachRaster(drawn, delivery.raster);
    this.scene.run('installCover', entry);
  }

  // The ways were built again: every tile's way-edge raster goes, and on a place world the ranked
  // cover with it, so that streaming builds both around the new ways.
  dropWayEdges() {
    for (const drawn of this.terrain.values()) if (drawn.raster) this.attachRaster(drawn, null);
    if (this.world?.kind === 'place' && this.scene.groundLevel !== 'off') {
      for (const entry of this.cover.values()) this.scene.run('releaseCover', entry);
      this.cover.clear();
      this.coverArrivals.clear();
      this.coverFailed.clear();
    }
    this.context?.lazy.delete('wayEdgeIndex');
    this.restream();
  }

  attachRaster(drawn, raster) {
    drawn.raster = raster;
    drawn.mesh.userData.wayEdgeRaster = raster;
    drawn.mesh.material.setWayEdge?.(raster);
  }

  // ---- Distant forest ----

  stepDistant(pass) {
    const wanted = wantedDistant(this.world, this.wantedTiles, this.scene.treeLevel);
    const keys = new Set(wanted.map((d) => d.key));
    for (const d of wanted) {
      if (this.distant.get(d.base)?.key === d.key) continue;
      if (this.hasWorker && !this.distantFailed.has(d.key)) {
        const arrival = this.distantArrivals.get(d.key);
        if (!arrival) {
          if (!this.service.has(d.key)) this.service.request(d.key, d.job);
          this.pending = true;
          continue;
        }
        this.distantArrivals.delete(d.key);
        if (arrival.error === undefined && arrival.delivery) {
          this.installDistant(d, arrival.delivery);
          continue;
        }
        this.log(fallbackWarnings.distant(d.key.slice('distant:'.length), arrival.error));
        this.distantFailed.add(d.key);
      }
      if (this.spent(pass) || !this.mayBuildHere()) {
        this.pending = true;
        continue;
      }
      pass.built = true;
      this.distantFailed.delete(d.key);
      this.installDistant(d, this.build('distant-trees', d.job.request) ?? { silhouettes: [] });
    }
    for (const key of [...this.distantArrivals.keys()]) if (!keys.has(key)) this.distantArrivals.delete(key);
    const bases = new Set(wanted.map((d) => d.base));
    for (const [base, entry] of this.distant) {
      if (bases.has(base)) continue;
      this.distant.delete(base);
      this.scene.run('releaseDistantForest', entry);
    }
  }

  installDistant(d, delivery) {
    const old = this.distant.get(d.base);
    if (old) this.scene.run('releaseDistantForest', old);
    const entry = { key: d.key, base: d.base, delivery };
    this.distant.set(d.base, entry);
    this.scene.run('installDistantForest', entry);
  }

  // ---- Pavements ----

  get paved() {
    return (this.world.pavements ?? []).length > 0;
  }

  takePavingTextures(result) {
    if (result.job.request.size !== PAVING_TEXTURE_SIZE) return;
    if (result.error !== undefined || !result.delivery) this.pavingHere();
    else this.installPavingTextures(result.delivery);
  }

  pavingIds() {
    const ids = new Set();
    for (const record of this.world.pavements ?? []) for (const id of record.paving_table ?? []) ids.add(id);
    if (this.world.paving_default) ids.add(this.world.paving_default);
    return [...ids];
  }

  pavingHere() {
    this.installPavingTextures(this.build('paving-textures', { ids: this.pavingIds(), vernacular: this.scene.vernacular, size: PAVING_TEXTURE_SIZE }) ?? null);
  }

  installPavingTextures(delivery) {
    this.pavingOwed = false;
    this.pavingTextures = delivery ? { delivery, layers: Object.entries(delivery.layerOf ?? {}) } : { delivery: null, layers: [] };
    if (delivery) this.scene.run('installPavingTextures', delivery);
  }

  stepPavements(point, pass) {
    if (!this.paved) return;
    this.wantedSquares = wantedPavements(this.world, point);
    const wanted = new Set(this.wantedSquares.map((s) => s.key));
    for (const key of [...this.pavements.keys()]) if (!wanted.has(key)) this.removePavement(key);
    for (const [key, upload] of [...this.pavementUploads]) {
      if (wanted.has(key)) continue;
      this.uploader?.cancel(upload.ticket);
      this.pavementUploads.delete(key);
    }
    for (const key of [...this.pavementArrivals.keys()]) if (!wanted.has(key)) this.pavementArrivals.delete(key);
    for (const key of this.askedSquares ?? []) if (!wanted.has(key)) this.service?.cancel(`pavement:${key}`);

    const laid = (this.world.pavements ?? []).some((r) => (r.paving_table ?? []).length > 0);
    if (laid && this.wantedSquares.length > 0 && this.pavingTextures === null) {
      if (!this.pavingOwed) {
        this.pavingOwed = true;
        const request = { ids: this.pavingIds(), vernacular: this.scene.vernacular, size: PAVING_TEXTURE_SIZE };
        if (this.hasWorker) this.service.request(jobKey('paving-textures', request), { type: 'paving-textures', request });
      }
      if (!this.hasWorker) this.pavingHere();
      if (this.pavingOwed) {
        this.pending = true;
        return;
      }
    }

    for (const [square, arrival] of [...this.pavementArrivals]) {
      this.pavementArrivals.delete(square);
      if (arrival.error !== undefined) {
        this.pavementFailed ??= new Set();
        this.pavementFailed.add(square);
      } else if (arrival.delivery) {
        this.takePavement(square, arrival.delivery);
      } else {
        // Nothing to draw in that square.
        this.pavements.set(square, { meshes: [], uploaded: false });
      }
    }
    this.stepUploads(pass);
    this.installUploadedPavements();

    let builtHere = false;
    for (const s of this.wantedSquares) {
      if (this.pavements.has(s.key) || this.pavementUploads.has(s.key)) continue;
      const request = this.pavementRequest(s.record);
      const key = jobKey('pavement', request);
      if (this.hasWorker && !this.pavementFailed?.has(s.key)) {
        if (!this.service.has(key)) this.service.request(key, { type: 'pavement', request });
        this.pending = true;
        continue;
      }
      if (builtHere || this.spent(pass) || !this.mayBuildHere()) {
        this.pending = true;
        continue;
      }
      builtHere = true;
      pass.built = true;
      this.pavementFailed?.delete(s.key);
      const delivery = this.build('pavement', request);
      if (delivery) this.takePavement(s.key, delivery);
      else this.pavements.set(s.key, { meshes: [], uploaded: false });
    }
    this.askedSquares = new Set(this.wantedSquares.map((s) => s.key).filter((key) => this.service?.has(`pavement:${key}`)));
    this.installUploadedPavements();
  }

  pavementRequest(record) {
    const request = { chunk_x: record.chunk_x, chunk_z: record.chunk_z, tile: record.tile ?? 0, layers: this.pavingTextures?.layers ?? [] };
    if (this.scene.drawUnseen !== true) request.seenOnly = true;
    return request;
  }

  takePavement(key, delivery) {
    if (this.uploader) {
      const old = this.pavementUploads.get(key);
      if (old) this.uploader.cancel(old.ticket);
      this.pavementUploads.set(key, { ticket: this.uploader.enqueue(delivery.meshes, delivery.spheres), delivery, bytes: meshBytes(delivery.meshes) });
      this.pending = true;
    } else {
      this.installPavement(key, delivery, null);
    }
  }

  installUploadedPavements() {
    for (const [key, upload] of [...this.pavementUploads]) {
      if (!upload.ticket.done) {
        this.pending = true;
        continue;
      }
      this.pavementUploads.delete(key);
      this.installPavement(key, upload.delivery, upload.ticket.geometries);
    }
  }

  pavementMaterial(apron) {
    if (this.scene.ground) return this.scene.ground.pavementMaterial(apron);
    if (!this.materials.has('pavement')) this.materials.set('pavement', plainPavementMaterial());
    return this.materials.get('pavement');
  }

  installPavement(key, delivery, uploaded) {
    this.removePavement(key);
    const meshes = delivery.meshes.map((m, i) => {
      const apron = delivery.kinds?.[i] === 'apron';
      const mesh = new THREE.Mesh(uploaded ? uploaded[i] : geometryOf(m, delivery.spheres?.[i]), this.pavementMaterial(apron));
      mesh.name = apron ? 'pavement-apron' : 'pavement';
      mesh.castShadow = !apron;
      mesh.receiveShadow = true;
      mesh.userData.pavement = key;
      this.scene.add('pavements', mesh);
      return mesh;
    });
    this.pavements.set(key, { meshes, uploaded: uploaded !== null });
    this.installs += 1;
  }

  removePavement(key) {
    const entry = this.pavements.get(key);
    if (!entry) return;
    for (const mesh of entry.meshes) {
      mesh.removeFromParent();
      if (entry.uploaded) this.uploader?.release(mesh.geometry);
      else mesh.geometry.dispose();
    }
    this.pavements.delete(key);
  }

  // ---- Building chunks ----

  get unseenMode() {
    return this.scene.drawUnseen === true;
  }

  chunkRequest(key) {
    const request = { chunk: key, detail: this.scene.detail, vernacular: this.scene.vernacular, flatWidths: this.registry.has('defaultFlatWidths') ? this.registry.part('defaultFlatWidths')() : {} };
    if (this.unseenMode) request.drawUnseen = true;
    return request;
  }

  stepChunks(ranges, at, pass) {
    const index = this.index();
    if (!index) return;
    this.wantedChunks = index.nearestFirst(index.wanted(ranges), at);
    const wanted = new Set(this.wantedChunks);
    let evicted = false;
    for (const key of [...this.chunks.keys()]) {
      if (wanted.has(key)) continue;
      this.evictChunk(key);
      evicted = true;
    }
    if (evicted) this.tellSkyline();
    if (this.hasWorker) this.chunksFromWorker(index, wanted, pass);
    else this.chunksHere(index, wanted, pass);
  }

  chunksFromWorker(index, wanted, pass) {
    const detail = this.scene.detail;
    for (const result of this.chunkArrivals.splice(0)) {
      const { chunk, detail: asked, drawUnseen } = result.job.request;
      this.chunkAsked.delete(result.key);
      if (asked !== detail || (drawUnseen === true) !== this.unseenMode || !wanted.has(chunk)) continue;
      const loaded = this.chunks.get(chunk);
      if (loaded && !loaded.stale) continue;
      if (result.error !== undefined || !result.delivery) {
        this.log(fallbackWarnings.chunk(chunk, result.error));
        this.chunkFailed.add(chunk);
        continue;
      }
      this.takeChunk(chunk, result.delivery, detail);
    }
    this.stepUploads(pass);
    for (const [key, upload] of [...this.chunkUploads]) {
      if (!wanted.has(key) || upload.detail !== detail) {
        this.uploader.cancel(upload.ticket);
        this.chunkUploads.delete(key);
      } else if (upload.ticket.done) {
        this.chunkUploads.delete(key);
        this.installChunk(key, upload.delivery, upload.ticket.geometries, detail);
      } else {
        this.pending = true;
      }
    }
    for (const key of this.wantedChunks) {
      const loaded = this.chunks.get(key);
      if (loaded && !loaded.stale) continue;
      if (!index.keys.has(key)) {
        this.chunks.set(key, { meshes: [], uploaded: false, stale: false, detail, empty: true });
        continue;
      }
      if (this.chunkUploads.has(key)) continue;
      if (this.chunkFailed.has(key)) {
        if (this.spent(pass) || !this.mayBuildHere()) {
          this.pending = true;
          continue;
        }
        this.chunkFailed.delete(key);
        pass.built = true;
        this.installChunk(key, this.chunkBuilder().buildWhole(key, loaded !== undefined), null, detail);
        continue;
      }
      const request = this.chunkRequest(key);
      const jk = jobKey('chunk', request);
      if (!this.service.has(jk)) {
        this.service.request(jk, { type: 'chunk', request });
        this.chunkAsked.add(jk);
      }
      this.pending = true;
    }
  }

  chunksHere(index, wanted, pass) {
    const detail = this.scene.detail;
    const open = (key) => {
      const loaded = this.chunks.get(key);
      return !loaded || loaded.stale;
    };
    for (const key of this.wantedChunks) {
      if (open(key) && !index.keys.has(key)) this.chunks.set(key, { meshes: [], uploaded: false, stale: false, detail, empty: true });
    }
    if (this.building && (!wanted.has(this.building.key) || this.building.detail !== detail)) this.building = null;
    if (!this.building) {
      const next = this.wantedChunks.find(open);
      if (next === undefined) return;
      if (!this.mayBuildHere()) return;
      const builder = this.chunkBuilder();
      this.building = { key: next, detail, builder, state: builder.begin(next, this.chunks.has(next)) };
    }
    const { builder, state, key } = this.building;
    builder.detail = detail;
    const done = builder.advance(state, pass.start, pass.budgetMs, !pass.built);
    pass.built = true;
    if (done) {
      this.building = null;
      const t = this.now();
      const meshes = builder.finalise(state);
      const delivery = this.registry.part('chunkDelivery')(builder, state, meshes, this.now() - t);
      this.installChunk(key, delivery, null, detail);
    }
    if (this.building || this.wantedChunks.some(open)) this.pending = true;
  }

  takeChunk(key, delivery, detail) {
    if (!this.uploader) {
      this.installChunk(key, delivery, null, detail);
      return;
    }
    const old = this.chunkUploads.get(key);
    if (old) this.uploader.cancel(old.ticket);
    this.chunkUploads.set(key, { ticket: this.uploader.enqueue(delivery.meshes, delivery.spheres), delivery, detail });
    this.pending = true;
  }

  // The material slots by index: the pack's own names until the building materials are made.
  slotOf(index) {
    const named = this.scene.chunkMaterial?.(index);
    if (named) return named;
    this.slotNames ??= new Map(Object.entries(this.chunkBuilder()?.materials ?? {}).map(([name, i]) => [i, name]));
    const name = this.slotNames.get(index) ?? `slot-${index}`;
    const key = `slot:${index}`;
    if (!this.materials.has(key)) this.materials.set(key, new THREE.MeshLambertMaterial({ vertexColors: true, name }));
    return { name, material: this.materials.get(key), landmark: false, bridge: name === 'kit' };
  }

  installChunk(key, delivery, uploaded, detail) {
    this.evictChunk(key);
    this.scene.run('installChunkParts', key, delivery);
    const meshes = [];
    (delivery?.meshes ?? []).forEach((m, i) => {
      const slot = this.slotOf(m.material);
      const place = chunkMeshPlacement(slot);
      const mesh = new THREE.Mesh(uploaded ? uploaded[i] : geometryOf(m, delivery.spheres?.[i]), slot.material);
      mesh.name = place.name;
      mesh.castShadow = place.castShadow;
      mesh.receiveShadow = place.receiveShadow;
      mesh.userData.chunk = key;
      this.scene.add(place.group, mesh);
      meshes.push(mesh);
    });
    this.chunks.set(key, { meshes, uploaded: uploaded !== null, stale: false, detail, empty: false });
    this.installs += 1;
    if (delivery?.log) {
      this.buildLog.push({ chunk: key, detail, ...delivery.log, bridges: delivery.bridgesDrawn ?? [] });
      if (this.buildLog.length > BUILD_LOG_LENGTH) this.buildLog.splice(0, this.buildLog.length - BUILD_LOG_LENGTH);
    }
    this.tellSkyline();
  }

  evictChunk(key) {
    const loaded = this.chunks.get(key);
    if (!loaded) return;
    for (const mesh of loaded.meshes) {
      mesh.removeFromParent();
      if (loaded.uploaded) this.uploader?.release(mesh.geometry);
      else mesh.geometry.dispose();
    }
    if (!loaded.empty) this.scene.run('evictChunkParts', key);
    this.chunks.delete(key);
  }

  tellSkyline() {
    this.scene.run('skylineChunksDrawn', [...this.chunks.keys()]);
  }

  // ---- Changes ----

  setBuildingDetail() {
    for (const loaded of this.chunks.values()) if (!loaded.empty) loaded.stale = true;
    for (const key of this.chunkAsked) this.service?.cancel(key);
    this.chunkAsked.clear();
    for (const [key, upload] of [...this.chunkUploads]) {
      this.uploader?.cancel(upload.ticket);
      this.chunkUploads.delete(key);
    }
    this.building = null;
    this.pending = true;
  }

  // A fresh stream on the next frame.
  restream() {
    this.lastAt = -Infinity;
    this.pending = true;
  }

  // After a lost GPU context: buffers of our own are gone, so what stood on them goes too.
  gpuWasReset() {
    this.cancelUploads();
    for (const [key, loaded] of [...this.chunks]) if (loaded.uploaded) this.evictChunk(key);
    for (const [key, entry] of [...this.pavements]) if (entry.uploaded) this.removePavement(key);
    this.tellSkyline();
    this.pending = true;
  }

  // ---- Read-outs ----

  get settled() {
    return this.ran && !this.pending;
  }

  get uploadedChunkCount() {
    return [...this.chunks.values()].filter((c) => c.uploaded).length;
  }

  get heldPavementBytes() {
    let bytes = 0;
    for (const upload of this.pavementUploads.values()) if (!upload.ticket.done) bytes += upload.bytes;
    return bytes;
  }

  get staleChunkCount() {
    return [...this.chunks.values()].filter((c) => c.stale).length;
  }

  groundProgress() {
    const tiles = this.wantedTiles.filter((w) => this.terrain.has(w.identity)).length;
    const grass = this.wantedCoverTiles.filter((c) => this.cover.has(c.key)).length;
    return { built: tiles + grass, wanted: this.wantedTiles.length + this.wantedCoverTiles.length, tiles, grass, tilesWanted: this.wantedTiles.length, grassWanted: this.wantedCoverTiles.length };
  }

  // Whether everything within `nearM` ahead of the last streamed distance is drawn.
  settledNear(nearM) {
    if (this.settled) return true;
    if (!this.ran) return false;
    const window = routeWindow(this.scene.view, this.scene.explicitWindow);
    const ahead = Math.min(nearM, window.aheadM);
    const at = this.lastAt;
    const ranges = windowRanges(this.loops && this.length > 0 ? ((at % this.length) + this.length) % this.length : at, { behindM: window.behindM, aheadM: ahead }, this.length, this.loops);
    const box = rangesBox(this.world, ranges, this.loops);
    const near = new Set(wantedTerrain(this.world.terrain, box).map((w) => w.base));
    if (this.wantedTiles.some((w) => near.has(w.base) && !this.terrain.has(w.identity))) return false;
    if (this.wantedCoverTiles.some((c) => !this.cover.has(c.key))) return false;
    if (this.pavingOwed) return false;
    if (this.wantedSquares.some((s) => !this.pavements.has(s.key))) return false;
    const index = this.chunkIndex;
    if (index) {
      const nearChunks = new Set(index.wanted(ranges));
      if (this.wantedChunks.some((key) => nearChunks.has(key) && index.holdsBuildings(key) && !this.chunks.has(key))) return false;
    }
    return true;
  }

  dispose() {
    this.cancelUploads();
    for (const key of [...this.chunks.keys()]) this.evictChunk(key);
    for (const key of [...this.pavements.keys()]) this.removePavement(key);
    for (const identity of [...this.terrain.keys()]) this.removeTerrain(identity);
    for (const material of this.materials.values()) material.dispose();
    this.materials.clear();
  }
}
