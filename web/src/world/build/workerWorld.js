// The build worker's view of one parsed world: tiles and lists by key, the indexes built on
// first use, and the chunk builders per vernacular.

import { builders as defaultRegistry } from './builders.js';
import { tileKey } from './messages.js';

export { tileKey };

// Keys a list by `keyOf`; when two items share a key, the first is kept.
function firstByKey(items, keyOf) {
  const byKey = new Map();
  for (const item of items ?? []) {
    const key = keyOf(item);
    if (!byKey.has(key)) byKey.set(key, item);
  }
  return byKey;
}

export class WorkerWorld {
  constructor(world, registry = defaultRegistry) {
    this.world = world;
    this.registry = registry;
    this.road = registry.has('road') ? registry.part('road')(world) : null;
    this.tilesByKey = firstByKey(world.terrain, (t) => tileKey(t.kind, t.tile_x, t.tile_z));
    this.coverByKey = firstByKey(world.cover, (t) => tileKey(t.kind, t.tile_x, t.tile_z));
    this.distantByKey = firstByKey(world.distant_trees, (list) => tileKey('far', list.tile_x, list.tile_z));
    this.builders = new Map();
    this.lazy = new Map();
  }

  // A value made on first use and kept.
  once(name, make) {
    if (!this.lazy.has(name)) this.lazy.set(name, make());
    return this.lazy.get(name);
  }

  tile(kind, tileX, tileZ) {
    return this.tilesByKey.get(tileKey(kind, tileX, tileZ));
  }

  cover(kind, tileX, tileZ) {
    return this.coverByKey.get(tileKey(kind, tileX, tileZ));
  }

  distantTrees(tileX, tileZ) {
    return this.distantByKey.get(tileKey('far', tileX, tileZ));
  }

  get pavementsByKey() {
    return this.once('pavements', () => firstByKey(this.world.pavements, (c) => `${c.chunk_x}:${c.chunk_z}:${c.tile ?? 0}`));
  }

  pavement(chunkX, chunkZ, tile = 0) {
    return this.pavementsByKey.get(`${chunkX}:${chunkZ}:${tile ?? 0}`);
  }

  quayStep() {
    return this.once('quayStep', () => this.registry.part('quayStep')(this.world));
  }

  wayEdgeIndex() {
    return this.once('wayEdgeIndex', () => this.registry.part('wayEdgeIndex')(this.world));
  }

  // The chunk builder of a vernacular, made once per vernacular (and draw-unseen); null for an unknown vernacular.
  chunkBuilder(vernacular, detail, drawUnseen = false) {
    const key = drawUnseen ? `${vernacular}:all` : vernacular;
    let builder = this.builders.get(key);
    if (!builder) {
      const pack = this.registry.has('vernacularPack') ? this.registry.part('vernacularPack')(vernacular) : null;
      if (!pack) return null;
      builder = this.registry.part('chunkBuilder')({ world: this.world, pack, detail, landmarks: this.world.landmarks ?? [], drawUnseen });
      this.builders.set(key, builder);
    }
    builder.detail = detail;
    return builder;
  }

  chunkBuilderFor(request) {
    const builder = this.chunkBuilder(request.vernacular, request.detail, request.drawUnseen === true);
    if (builder) builder.flatWidths = request.flatWidths ?? this.registry.part('defaultFlatWidths')();
    return builder;
  }
}
