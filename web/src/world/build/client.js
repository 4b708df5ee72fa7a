// The page's side of the build worker: one client per loaded world. It keys jobs so that one thing
// is never asked for twice, drops replies that nobody wants any more, and gives up on the worker
// for good at its first failure, after which the owner builds everything itself.

import { tileKey, transferList } from './messages.js';

export { tileKey };

const NOT_DELIVERIES = new Set(['ready', 'failed', 'error', 'cancelled']);

// The key under which a job is asked for, from its type and request.
export function jobKey(type, request) {
  switch (type) {
    case 'terrain':
      return `terrain:${tileKey(request.kind, request.tile_x, request.tile_z)}`;
    case 'cover':
      return `cover:${tileKey(request.kind, request.tile_x, request.tile_z)}:${request.level}:${request.raster ? 'raster' : 'plain'}`;
    case 'distant-trees':
      return `distant:${tileKey('far', request.tile_x, request.tile_z)}|${(request.mids ?? []).map((m) => tileKey(m.kind, m.tile_x, m.tile_z)).join(',')}`;
    case 'pavement':
      return `pavement:${request.chunk_x}:${request.chunk_z}${request.tile ? `:${request.tile}` : ''}`;
    case 'paving-textures':
      return `paving-textures:${request.size}`;
    case 'skyline':
      return 'skyline';
    default:
      return `chunk:${request.chunk}:${request.detail}${request.drawUnseen === true ? ':all' : ''}`;
  }
}

// The owner's warnings when it builds one item itself after the worker gave none.
export const fallbackWarnings = Object.freeze({
  start: (error) => `build worker: could not start (${error}) — building on the main thread`,
  terrain: (key, error) => `build worker: terrain ${key} failed (${error ?? 'no tile'}) — building it here`,
  cover: (key, error) => `build worker: ground cover for ${key} failed (${error ?? 'no tile'}) — building it here`,
  chunk: (chunk, error) => `build worker: building chunk ${chunk} failed (${error ?? 'no builder'}) — building it here`,
  distant: (key, error) => `build worker: distant trees ${key} failed (${error ?? 'none'}) — packing them here`,
  // Only an error is worth a warning; a skyline without delivery is built here quietly.
  skyline: (error) => (error === undefined ? null : `build worker: the skyline group failed (${error}) — building it here`),
});

function bytesOf(file) {
  return ArrayBuffer.isView(file) ? new Uint8Array(file.buffer, file.byteOffset, file.byteLength) : new Uint8Array(file);
}

export class BuildWorkerClient {
  // `file`: the world file's bytes; `worker`: a ready-made worker, else the module worker is started;
  // `warm`: { wayEdges, vernacular, detail }; `mode`: "give" moves the caller's buffer, "copy" a copy.
  constructor(file, worker, warm, mode = 'copy') {
    if (mode !== 'give' && mode !== 'copy') throw new TypeError(`a build worker client moves its file in "give" or "copy" mode, not ${mode}`);
    this.worker = worker ?? new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
    this.nextId = 1;
    this.byKey = new Map();
    this.byId = new Map();
    this.delivered = [];
    this.broken = false;
    this.readied = false;
    this.worker.addEventListener('message', (event) => this.receive(event.data));
    this.worker.addEventListener('error', (event) => {
      event?.preventDefault?.();
      this.fail(event?.message || 'the build worker failed');
    });
    const bytes = mode === 'give' ? bytesOf(file) : new Uint8Array(bytesOf(file));
    this.worker.postMessage({ type: 'init', file: bytes, warm }, transferList(bytes));
  }

  get failed() {
    return this.broken;
  }

  get ready() {
    return this.readied && !this.broken;
  }

  get outstanding() {
    return this.byKey.size;
  }

  // Asks for a job { type, request } under a key, unless that key is already outstanding.
  request(key, job) {
    if (this.broken || this.byKey.has(key)) return;
    const id = this.nextId++;
    this.byKey.set(key, { id, job });
    this.byId.set(id, key);
    this.worker.postMessage({ type: job.type, id, request: job.request });
  }

  has(key) {
    return this.byKey.has(key);
  }

  cancel(key) {
    const entry = this.byKey.get(key);
    if (!entry) return;
    this.byKey.delete(key);
    if (!this.broken) this.worker.postMessage({ type: 'cancel', id: entry.id });
  }

  // The results that arrived since the last call, in arrival order.
  take() {
    return this.delivered.splice(0);
  }

  dispose() {
    this.broken = true;
    this.worker.terminate();
    this.byKey.clear();
    this.byId.clear();
    this.delivered = [];
  }

  fail(text) {
    if (this.broken) return;
    console.warn(`build worker: ${text} — building on the main thread`);
    this.broken = true;
    this.worker.terminate();
    // No reply can come any more: nothing stays outstanding, so the owner builds it all.
    this.byKey.clear();
    this.byId.clear();
  }

  receive(message) {
    if (this.broken) return;
    if (message.type === 'ready') {
      this.readied = true;
      return;
    }
    if (message.type === 'failed') {
      this.fail(message.message);
      return;
    }
    const key = this.byId.get(message.id);
    if (key === undefined) return;
    this.byId.delete(message.id);
    const entry = this.byKey.get(key);
    if (!entry || entry.id !== message.id) return;
    this.byKey.delete(key);
    if (message.type === 'error') this.delivered.push({ key, job: entry.job, error: message.message });
    else if (!NOT_DELIVERIES.has(message.type)) this.delivered.push({ key, job: entry.job, delivery: message.delivery });
  }
}
