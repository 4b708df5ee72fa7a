// The shipped structure provider: buildings dressed with the vernacular packs. Bridges, quays,
// viaducts and landmarks draw nothing yet.

import { height_lookup } from '../build/tileSurface.js';
import { materialSlotIndex } from '../buildings/slots.js';
import { flatWidthsOf } from '../buildings/windowLook.js';
import { dressBuilding } from './dress/building.js';
import { laidMasonryPatch } from './laid.js';
import { choosePack } from './packs.js';
import { packTextures } from './paint.js';
import { PAVING_CATALOGUE, PAVING_LOOKS } from './pavings.js';

const groundOf = new WeakMap();

// The ground height under a point of a world (0 where no terrain tile lies).
function groundFor(world) {
  if (!groundOf.has(world)) {
    const lookup = height_lookup(world.terrain ?? []);
    groundOf.set(world, (x, z) => lookup(x, z) ?? 0);
  }
  return groundOf.get(world);
}

export const SHIPPED_STRUCTURES = Object.freeze({
  vernacular_pack: (key) => choosePack(key),
  pack_material_indexes: (pack, world, quayPieces) => materialSlotIndex(pack, world, quayPieces),
  chunk_builder_inputs: () => ({ quays: [], viaducts: [], landmarks: [], coveredBridges: new Set() }),
  default_flat_widths: () => flatWidthsOf(),
  pack_textures: (pack) => packTextures(pack),
  // The view's patch for laid walls (plain shader text, no three.js here).
  laid_masonry_patch: (pack) => laidMasonryPatch(pack),
  append_building(sink, building) {
    const { builder } = sink;
    dressBuilding(sink, { pack: builder.pack, index: sink.materials, ground: groundFor(builder.world) }, building);
  },
  append_bridge_layer: () => false,
  append_quay: () => false,
  append_viaduct: () => {},
  append_landmark: () => {},
  // Every pack answers, so the pavements always find their default paving here.
  PavingCatalogue: PAVING_CATALOGUE,
  paving_looks: PAVING_LOOKS,
});
