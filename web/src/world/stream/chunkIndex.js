// The chunk index the view streams buildings by: each placed structure's chunk key (home chunk
// and passes, placed by the chunk builder itself), which keys a window wants, and the order in
// which they are asked for.

import { CHUNK_M, key_home } from '../build/chunks.js';

export class ChunkIndex {
  // keys: Map of chunk key → { passes, buildings } (whether the key holds buildings).
  constructor(keys, { length, loops }) {
    this.keys = keys;
    this.loops = loops === true;
    this.count = Math.max(1, Math.ceil(length / CHUNK_M));
  }

  // The index of a chunk builder's placement.
  static of(builder, options) {
    const placed = builder.place();
    const keys = new Map();
    const note = (key, buildings) => {
      const entry = keys.get(key) ?? { passes: placed.chunkPasses.get(key) ?? [], buildings: false };
      entry.buildings ||= buildings;
      keys.set(key, entry);
    };
    for (const [key, list] of placed.buildingsByChunk) note(key, list.length > 0);
    for (const [key, list] of placed.landmarksByChunk) note(key, list.length > 0);
    for (const map of [placed.bridgesByChunk, placed.quaysByChunk, placed.viaductsByChunk]) for (const key of map.keys()) note(key, false);
    return new ChunkIndex(keys, options);
  }

  passes(key) {
    return this.keys.get(key)?.passes ?? [];
  }

  holdsBuildings(key) {
    return this.keys.get(key)?.buildings === true;
  }

  // The wanted chunk keys of route ranges, sorted: every chunk of the ranges, and every key with
  // buildings whose home or one of whose passes lies in them.
  wanted(ranges) {
    const chunks = ranges.map(([from, to]) => [Math.floor(from / CHUNK_M), Math.min(this.count - 1, Math.floor(to / CHUNK_M))]);
    const inRange = (c) => chunks.some(([a, b]) => c >= a && c <= b);
    const out = new Set();
    for (const [a, b] of chunks) for (let c = Math.max(0, a); c <= b; c++) out.add(c);
    for (const [key, entry] of this.keys) {
      if (entry.passes.length > 0 && entry.buildings && (inRange(key_home(key)) || entry.passes.some(inRange))) out.add(key);
    }
    return [...out].sort((a, b) => a - b);
  }

  // Chunks between the rider's chunk and a key's home or nearest pass, across the wrap of a loop.
  chunksAway(key, at) {
    const rider = Math.floor(at / CHUNK_M);
    let best = Infinity;
    for (const c of [key_home(key), ...this.passes(key)]) {
      let d = Math.abs(c - rider);
      if (this.loops) d = Math.min(d, this.count - d);
      best = Math.min(best, d);
    }
    return best;
  }

  // Keys nearest first; ties by key.
  nearestFirst(keys, at) {
    return [...keys].sort((a, b) => this.chunksAway(a, at) - this.chunksAway(b, at) || a - b);
  }
}
