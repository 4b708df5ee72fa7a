// Registers the ground builders (terrain tiles, ground cover, distant trees) and the world parts
// they stand on (road model, quay step, way-edge index). The worker entry and the page's
// main-thread fallback both import this, so both build with the very same functions.

import { builders } from './builders.js';
import { build_cover, pack_distant_trees } from './cover.js';
import { QuayStep } from './quayStep.js';
import { RoadModel } from './roadModel.js';
import { build_terrain_tile } from './terrain.js';
import { build_way_edge_index } from './wayEdgeIndex.js';

export function register_ground_builders(registry) {
  return registry
    .job('terrain', build_terrain_tile)
    .job('cover', build_cover)
    .job('distant-trees', pack_distant_trees)
    .provide('road', RoadModel.of)
    .provide('quayStep', QuayStep.of)
    .provide('wayEdgeIndex', build_way_edge_index);
}

register_ground_builders(builders);
