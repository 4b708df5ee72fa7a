// The route streamer: keeps each layer's pieces (terrain, ground cover, building chunks,
// pavements, the distant forest, the skyline, the water) near the rider's route distance. The build worker
// builds them; when it is missing or fails, the same builders run here, within a time budget a
// frame. The loop is the same for every layer; what differs lives in the layer.

import { builders as defaultRegistry } from '../build/builders.js';
import '../build/ground.js';
import '../build/chunks.js';
import { jobKey } from '../build/client.js';
import { textOf } from '../build/messages.js';
import { WorkerWorld } from '../build/workerWorld.js';
import { roadPointAt } from '../roadPoint.js';
import { parse_world } from '../worldFile.js';
import { meshBytes } from './geometry.js';
import { ChunkLayer } from './layers/chunks.js';
import { CoverLayer } from './layers/cover.js';
import { DistantLayer } from './layers/distant.js';
import { STILL_BUILDING } from './layers/layer.js';
import { PavementLayer } from './layers/pavements.js';
import { PropsLayer } from './layers/props.js';
import { SkylineLayer } from './layers/skyline.js';
import { TerrainLayer } from './layers/terrain.js';
import { WaterLayer } from './layers/water.js';
import { FRAME_BYTES } from './uploader.js';
import { mustStream, routeWindow, windowRanges } from './windows.js';

export { geometryOf } from './geometry.js';
export { BUILD_LOG_LENGTH, chunkMeshPlacement } from './layers/chunks.js';
export { PAVING_TEXTURE_SIZE } from './layers/pavements.js';
export { STILL_BUILDING } from './layers/layer.js';

export const NO_REREAD = 'this scene was given no way to read it';
export const rereadFailed = (error) => `could not read the world again (${error}) — building here without its pavements`;

// In the order a pass streams them: cover waits for the terrain it lies on.
export const LAYERS = [SkylineLayer, TerrainLayer, ChunkLayer, PavementLayer, CoverLayer, DistantLayer, WaterLayer, PropsLayer];

const clock = () => globalThis.performance?.now?.() ?? Date.now();

export class RouteStreamer {
  // registry: where the main-thread builders come from (the worker's own); now: ms;
  // layers: the layer classes, each made with this streamer.
  constructor(scene, { registry = defaultRegistry, now = clock, layers = LAYERS } = {}) {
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
    this.installs = 0;

    this.layers = layers.map((Layer) => new Layer(this));
    this.named = new Map();
    this.byType = new Map();
    for (const layer of this.layers) {
      layer.held = { wanted: [], arrivals: new Map(), failed: new Set(), asked: new Map(), uploads: new Map() };
      this.named.set(layer.name, layer);
      for (const type of layer.types ?? []) this.byType.set(type, layer);
    }
  }

  layer(name) {
    return this.named.get(name);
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
    return this.layer('chunks').builder();
  }

  // ---- The worker's life ----

  retireBuildService() {
    this.service?.dispose();
    this.service = null;
    for (const layer of this.layers) this.forget(layer);
    this.pending = true;
  }

  // Drops what a layer asked and is uploading, and with it what arrived and failed.
  forget(layer, { arrivals = true, failed = true } = {}) {
    const { held } = layer;
    for (const key of held.asked.values()) this.service?.cancel(key);
    held.asked.clear();
    for (const { ticket } of held.uploads.values()) this.uploader?.cancel(ticket);
    held.uploads.clear();
    if (arrivals) held.arrivals.clear();
    if (failed) held.failed.clear();
  }

  cancelUploads() {
    for (const { held } of this.layers) {
      for (const { ticket } of held.uploads.values()) this.uploader?.cancel(ticket);
      held.uploads.clear();
    }
  }

  // Once the worker holds the world and no layer still reads them, the page lets go of its
  // pavement arrays.
  mayLetGo() {
    if (this.service?.ready && !this.letGo && !this.keptWhole && !this.layers.some((layer) => layer.holdsConstruction?.())) this.letGoOfConstruction();
  }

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
    // Uploads asked outside a pass move on every frame.
    this.stepUploads(pass ?? {});
  }

  streamPass(at, budgetMs) {
    if (this.service?.failed) this.retireBuildService();
    this.mayLetGo();
    if (this.letGo && !this.hasWorker && !this.keptWhole) this.rereadWorld();
    if (this.letGo && !this.hasWorker && this.rereading) return null;
    if (!mustStream(this.pending, at, this.lastAt)) return null;
    this.lastAt = at;
    this.pending = false;
    this.ran = true;
    const pass = { start: this.now(), budgetMs, built: false, waiting: new Set() };
    const here = this.loops && this.length > 0 ? ((at % this.length) + this.length) % this.length : at;
    const window = routeWindow(this.scene.view, this.scene.explicitWindow);
    const place = { at: here, ranges: windowRanges(here, window, this.length, this.loops), point: roadPointAt(this.world, here, this.loops) };
    this.sortDeliveries();
    for (const layer of this.layers) this.stepLayer(layer, place, pass);
    this.mayLetGo();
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

  // Each delivery goes to the layer of its job type, keyed as the layer keys its pieces.
  sortDeliveries() {
    if (!this.service) return;
    for (const result of this.service.take()) {
      const layer = this.byType.get(result.job?.type);
      if (!layer || layer.arrive?.(result)) continue;
      if (layer.accepts && !layer.accepts(result)) continue;
      layer.held.arrivals.set(layer.keyOf ? layer.keyOf(result) : result.key, result);
    }
  }

  // One layer's share of a pass: what it wants, what arrived, what to ask or build, what goes.
  stepLayer(layer, place, pass) {
    if (layer.waitsFor && pass.waiting.has(layer.waitsFor)) return;
    if (layer.active && !layer.active(place)) return;
    const { held } = layer;
    const items = layer.wanted(place);
    held.wanted = items;
    const byKey = new Map();
    for (const item of items) byKey.set(item.key, item);
    // What is no longer wanted stops: its arrival, its failure, its upload and its job.
    for (const key of held.arrivals.keys()) if (!byKey.has(key)) held.arrivals.delete(key);
    for (const key of held.failed) if (!byKey.has(key)) held.failed.delete(key);
    for (const [key, upload] of held.uploads) {
      if (byKey.has(key) && (!layer.current || layer.current(upload.item))) continue;
      this.uploader?.cancel(upload.ticket);
      held.uploads.delete(key);
    }
    for (const [key, job] of held.asked) {
      if (!byKey.has(key)) this.service?.cancel(job);
      if (!byKey.has(key) || !this.service?.has(job)) held.asked.delete(key);
    }
    const pending = layer.prepare && !layer.prepare(pass) ? true : this.fill(layer, items, byKey, pass);
    // Drawn pieces no longer wanted go, once the layer lets them.
    const wantedDrawn = layer.drawnKey ? new Set(items.map((item) => layer.drawnKey(item))) : byKey;
    let released = false;
    for (const key of layer.drawn.keys()) {
      if (wantedDrawn.has(key) || layer.keeps?.(key)) continue;
      layer.release(key);
      released = true;
    }
    layer.afterStep?.(released);
    if (pending) {
      pass.waiting.add(layer.name);
      this.pending = true;
    }
  }

  // Takes a layer's arrivals, then asks the worker for or builds here what is still missing.
  // Answers whether anything is still to come.
  fill(layer, items, byKey, pass) {
    const { held } = layer;
    const has = (item) => (layer.has ? layer.has(item) : layer.drawn.has(item.key));
    let pending = false;
    for (const [key, result] of held.arrivals) {
      held.arrivals.delete(key);
      if (held.asked.get(key) === result.key) held.asked.delete(key);
      const item = byKey.get(key);
      if (has(item)) continue;
      if (result.error !== undefined || (!result.delivery && !layer.emptyArrival)) {
        this.log(layer.failed?.(item, result.error));
        held.failed.add(key);
        continue;
      }
      this.take(layer, item, result.delivery, true);
    }
    if (layer.uploads) {
      this.stepUploads(pass);
      pending = this.installUploads(layer) || pending;
    }
    const worker = this.hasWorker;
    const budget = layer.budget ?? 'pass';
    let builtHere = false;
    for (const item of items) {
      if (has(item) || held.uploads.has(item.key)) continue;
      if (layer.nothingAt?.(item)) continue;
      if (worker && !layer.buildsHere && !held.failed.has(item.key)) {
        if (!held.asked.has(item.key)) {
          const job = layer.job(item);
          const key = layer.jobKey ? layer.jobKey(item) : jobKey(job.type, job.request);
          if (!this.service.has(key)) this.service.request(key, job);
          held.asked.set(item.key, key);
        }
        pending = true;
        continue;
      }
      if ((builtHere && layer.onePerPass) || (budget === 'pass' && this.spent(pass)) || (layer.needsWhole !== false && !this.mayBuildHere())) {
        pending = true;
        continue;
      }
      held.failed.delete(item.key);
      const delivery = layer.build(item, pass);
      if (budget !== 'none') {
        pass.built = true;
        builtHere = true;
      }
      if (delivery === STILL_BUILDING) pending = true;
      else if (delivery !== null) this.take(layer, item, delivery, false);
    }
    if (layer.uploads) pending = this.installUploads(layer) || pending;
    return pending;
  }

  // A delivery goes through the uploader when the layer uploads its meshes, else straight in.
  take(layer, item, delivery, arrived) {
    if (!(layer.uploads && this.uploader && delivery && (arrived || layer.uploadsHere))) {
      layer.install(item, delivery, null);
      return;
    }
    const { uploads } = layer.held;
    const old = uploads.get(item.key);
    if (old) this.uploader.cancel(old.ticket);
    uploads.set(item.key, { ticket: this.uploader.enqueue(delivery.meshes, delivery.spheres), item, delivery });
    this.pending = true;
  }

  installUploads(layer) {
    let pending = false;
    for (const [key, upload] of layer.held.uploads) {
      if (!upload.ticket.done) {
        pending = true;
        continue;
      }
      layer.held.uploads.delete(key);
      layer.install(upload.item, upload.delivery, upload.ticket.geometries);
    }
    return pending;
  }

  // ---- Changes ----

  setBuildingDetail() {
    this.layer('chunks').setDetail();
    this.pending = true;
  }

  // The ways were built again: every tile's way-edge raster goes, and on a place world the ranked
  // cover with it, so that streaming builds both around the new ways.
  dropWayEdges() {
    const terrain = this.layer('terrain');
    for (const drawn of terrain.drawn.values()) if (drawn.raster) terrain.attachRaster(drawn, null);
    if (this.world?.kind === 'place' && this.scene.groundLevel !== 'off') {
      const cover = this.layer('cover');
      for (const key of [...cover.drawn.keys()]) cover.release(key);
      cover.held.arrivals.clear();
      cover.held.failed.clear();
    }
    this.context?.lazy.delete('wayEdgeIndex');
    this.restream();
  }

  // A fresh stream on the next frame.
  restream() {
    this.lastAt = -Infinity;
    this.pending = true;
  }

  // After a lost GPU context: buffers of our own are gone, so what stood on them goes too.
  gpuWasReset() {
    this.cancelUploads();
    for (const layer of this.layers) {
      let released = false;
      for (const [key, entry] of layer.drawn) {
        if (!entry.uploaded) continue;
        layer.release(key);
        released = true;
      }
      if (layer.uploads) layer.afterStep?.(true);
      else if (released) layer.afterStep?.(released);
    }
    this.pending = true;
  }

  // ---- Read-outs ----

  get terrain() {
    return this.layer('terrain').drawn;
  }

  get cover() {
    return this.layer('cover').drawn;
  }

  get distant() {
    return this.layer('distant').drawn;
  }

  get pavements() {
    return this.layer('pavements').drawn;
  }

  get chunks() {
    return this.layer('chunks').drawn;
  }

  get chunkUploads() {
    return this.layer('chunks').held.uploads;
  }

  get chunkIndex() {
    return this.layer('chunks').chunkIndex;
  }

  get buildLog() {
    return this.layer('chunks').buildLog;
  }

  get wantedTiles() {
    return this.layer('terrain').held.wanted;
  }

  get wantedChunks() {
    return this.layer('chunks').held.wanted.map((item) => item.key);
  }

  get wantedSquares() {
    return this.layer('pavements').held.wanted;
  }

  get wantedCoverTiles() {
    return this.layer('cover').held.wanted;
  }

  get settled() {
    return this.ran && !this.pending;
  }

  get uploadedChunkCount() {
    return [...this.chunks.values()].filter((c) => c.uploaded).length;
  }

  get heldPavementBytes() {
    let bytes = 0;
    for (const upload of this.layer('pavements').held.uploads.values()) if (!upload.ticket.done) bytes += meshBytes(upload.delivery.meshes);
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
    const at = this.lastAt;
    const here = this.loops && this.length > 0 ? ((at % this.length) + this.length) % this.length : at;
    const near = { nearRanges: windowRanges(here, { behindM: window.behindM, aheadM: Math.min(nearM, window.aheadM) }, this.length, this.loops) };
    for (const layer of this.layers) {
      const done = layer.settledNear ? layer.settledNear(near) : !layer.held.wanted.some((item) => !(layer.has ? layer.has(item) : layer.drawn.has(item.key)));
      if (!done) return false;
    }
    return true;
  }

  dispose() {
    this.cancelUploads();
    for (const layer of this.layers) layer.dispose?.();
    for (const material of this.materials.values()) material.dispose();
    this.materials.clear();
  }
}
