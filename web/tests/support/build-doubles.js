// Doubles for the build worker's tests: a fake clock, a pump that runs only when told,
// a message port, a worker, and a registry of small builders.

import { BuilderRegistry } from '../../src/world/build/builders.js';

export function fakeClock() {
  const clock = { ms: 0, now: () => clock.ms, advance: (ms) => (clock.ms += ms) };
  return clock;
}

// The zero-delay pump as a list; `step()` runs one waiting function, `drain()` all of them.
export function fakePump() {
  const waiting = [];
  const pump = {
    waiting,
    schedule: (run) => waiting.push(run),
    steps: 0,
    step() {
      const run = waiting.shift();
      if (!run) return false;
      pump.steps += 1;
      run();
      return true;
    },
    drain(limit = 10000) {
      while (limit-- > 0 && pump.step());
      if (limit < 0) throw new Error('the pump never settles');
    },
  };
  return pump;
}

// The worker's side of a port: what it posts is recorded; `send` delivers a message to it.
export function fakePort() {
  const listeners = [];
  const port = {
    posted: [],
    transfers: [],
    addEventListener: (type, listener) => type === 'message' && listeners.push(listener),
    postMessage(message, transfer = []) {
      port.posted.push(message);
      port.transfers.push(transfer);
    },
    send: (data) => listeners.forEach((listener) => listener({ data })),
    types: () => port.posted.map((m) => (m.id === undefined ? m.type : `${m.type} ${m.id}`)),
  };
  return port;
}

// A worker as the client sees it; what the client posts goes through structuredClone with its
// transfer list, so a moved buffer really is detached.
export function fakeWorker() {
  const listeners = { message: [], error: [] };
  const worker = {
    posted: [],
    terminated: 0,
    addEventListener: (type, listener) => listeners[type]?.push(listener),
    postMessage(message, transfer = []) {
      worker.posted.push(structuredClone(message, { transfer }));
    },
    terminate: () => (worker.terminated += 1),
    reply: (data) => listeners.message.forEach((listener) => listener({ data })),
    error: (event) => listeners.error.forEach((listener) => listener(event)),
    jobs: () => worker.posted.filter((m) => m.type !== 'init'),
  };
  return worker;
}

// A chunk builder whose chunk `n` has n units; each unit moves the clock on by `unitMs`.
export function testChunkBuilder(clock, { unitMs, finaliseMs = 0 }) {
  return {
    detail: null,
    flatWidths: null,
    begin: (chunk) => ({ chunk, next: 0 }),
    advance(state, start, budget) {
      while (state.next < state.chunk) {
        if (clock.now() - start > budget) return false;
        clock.advance(unitMs);
        state.next += 1;
      }
      return true;
    },
    finalise(state) {
      clock.advance(finaliseMs);
      return [{ material: 0, positions: new Float32Array(3 * state.next) }];
    },
  };
}

// Builders that answer with what they were asked, so tests can tell the replies apart.
export function testRegistry(clock, { unitMs = 5, finaliseMs = 0, vernaculars = ['brick'] } = {}) {
  const made = [];
  const registry = new BuilderRegistry()
    .job('terrain', (context, request) => {
      const tile = context.tile(request.kind, request.tile_x, request.tile_z);
      return tile ? { positions: new Float32Array(tile.heights) } : undefined;
    })
    .job('cover', (_, request) => ({ tile: request.tile_x }))
    .job('distant-trees', (_, request) => ({ tile: request.tile_x }))
    .job('pavement', (_, request) => ({ chunk: request.chunk_x }))
    .job('paving-textures', (_, request) => ({ size: request.size }))
    .job('skyline', () => {
      throw new Error('no towers to raise');
    })
    .provide('vernacularPack', (key) => (vernaculars.includes(key) ? { key } : null))
    .provide('chunkBuilder', (options) => {
      made.push(options);
      return testChunkBuilder(clock, { unitMs, finaliseMs });
    })
    .provide('chunkDelivery', (_, state, meshes, ms) => ({ meshes, log: { buildings: state.next, finaliseMs: ms } }))
    .provide('defaultFlatWidths', () => ({ terrace: 5 }))
    .provide('wayEdgeIndex', () => {
      made.push('way edges');
      return {};
    });
  return { registry, made };
}
