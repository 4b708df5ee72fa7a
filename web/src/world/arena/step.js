// The scene's "arena" entry: on a world of kind "arena", the district of its set pieces and the
// light trails behind the riders, in the group "arena"; animated, recoloured and fed each frame.

import { height_lookup } from '../build/tileSurface.js';
import { buildArenaDistrict } from './district.js';
import { LightTrails, zoneColour } from './trails.js';

// The trail colour of a rider: its workout zone's, else its pacer slot's.
function trailColour(scene, id, zones) {
  return zoneColour(zones.get(String(id))) ?? scene.riders.pacerColour(id);
}

function feedTrails(scene) {
  const trails = scene.lightTrails;
  const zones = new Map((scene.frameRiders ?? []).map((r) => [String(r.id), r.zone]));
  const present = [];
  const followed = scene.followedId;
  if (scene.rider.visible && followed !== null && followed !== undefined) {
    const p = scene.rider.position;
    trails.update(followed, p.x, p.z, trailColour(scene, followed, zones), true, p.y);
    present.push(String(followed));
  }
  for (const [id, entry] of scene.riders.others) {
    if (!entry.holder.parent) continue;
    const p = entry.holder.position;
    trails.update(id, p.x, p.z, trailColour(scene, id, zones), false, p.y);
    present.push(id);
  }
  trails.sync(present);
}

export const ARENA_STEP = Object.freeze({
  name: 'arena',
  build(scene) {
    if (!scene.arena) return;
    const world = scene.world ?? {};
    const district = buildArenaDistrict(world.set_pieces, height_lookup(world.terrain), { log: scene.log });
    scene.arenaDistrict = district;
    scene.add('arena', district.group);
    scene.lightTrails = new LightTrails();
    scene.add('arena', scene.lightTrails.mesh);
    scene.recolourOnLook((look) => district.applyLook(look));
  },
  animateArenaDistrict(scene, t) {
    if (!scene.arenaDistrict) return;
    scene.arenaDistrict.animate(t);
    feedTrails(scene);
  },
  setScoreboard(scene, board) {
    scene.arenaDistrict?.setScoreboard(board);
  },
  dispose(scene) {
    scene.arenaDistrict?.dispose();
    scene.lightTrails?.dispose();
    scene.arenaDistrict = null;
    scene.lightTrails = null;
  },
});
