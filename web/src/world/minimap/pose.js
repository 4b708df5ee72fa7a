// The minimap's pose of a frame, read off the world scene: the rider's place, the heading the
// camera looks along, the other riders where they are drawn, and the applied look.

import * as THREE from 'three';

const same = (a, b) => a !== null && a !== undefined && String(a) === String(b);
const DOT_WHITE = '#ffffff';
const direction = new THREE.Vector3();

export function minimapPose(scene, { riders = [], selfId = null } = {}) {
  scene.camera.getWorldDirection(direction);
  const self = riders.find((r) => same(r.id, selfId));
  const field = scene.riders;
  const others = [];
  for (const [id, entry] of field?.others ?? []) {
    const pacer = field.isRosterPacer?.(id) || same(id, field.pacerId);
    others.push({ id, x: entry.holder.position.x, z: entry.holder.position.z, colour: pacer ? field.pacerColour(id) : DOT_WHITE });
  }
  return {
    x: scene.rider.position.x,
    z: scene.rider.position.z,
    distance_m: Number.isFinite(self?.distance_m) ? self.distance_m : 0,
    heading_rad: Math.atan2(direction.x, -direction.z),
    others,
    othersCount: others.length,
    look: scene.appliedLook,
  };
}

// The drive with the pose written after it each frame while the minimap listens and the own
// avatar is shown.
export function withMinimapPose(drive, scene, bus) {
  return (t, step) => {
    const out = drive(t, step);
    if (bus?.listening && scene.rider.visible) bus.frame(minimapPose(scene, out ?? {}));
    return out;
  };
}
