// One standee per rider id: the rider's avatar on a group turned to its rider frame, and a
// shadow-catching plane under it that follows the road but not the lean. Standees of riders not
// placed are hidden, never destroyed.

import * as THREE from 'three';
import { createAvatar } from '../../avatar/avatar.js';
import { kitPalette } from '../../world/riders.js';
import { PASSES, STANDEE } from './constants.js';

// A kit as a choice or as nine numbers, read as the world's riders read theirs.
const paletteOfKit = (kit, log) => kitPalette(kit ?? {}, log);

export const pedalPhase = (id) => {
  const n = Number(id);
  return Number.isFinite(n) ? (((n * STANDEE.phaseStep) % STANDEE.phaseWrap) + STANDEE.phaseWrap) % STANDEE.phaseWrap : 0;
};

const v3 = (a) => new THREE.Vector3(a[0], a[1], a[2]);

export function createStandees({ scene, log = console }) {
  const byId = new Map();
  let bundle = null;
  let selfKit = null;
  const planeGeometry = new THREE.PlaneGeometry(PASSES.shadowPlaneM, PASSES.shadowPlaneM).rotateX(-Math.PI / 2);
  let shadowStrength = 0.5;

  const kitOf = (entry) => (entry.self ? selfKit : entry.kit);

  function dress(entry) {
    entry.avatar?.dispose();
    entry.holder.clear();
    entry.avatar = null;
    if (!bundle) return;
    entry.avatarsMade += 1;
    entry.avatar = createAvatar({ bundle, palette: paletteOfKit(kitOf(entry), log), crankAngle: pedalPhase(entry.id), baked: true, name: `standee-${entry.id}` });
    entry.holder.add(entry.avatar.root);
    entry.avatar.ready.catch((err) => log.warn?.(err?.message ?? String(err)));
  }

  function make(rider) {
    const root = new THREE.Group();
    root.name = `standee-${rider.id}`;
    root.matrixAutoUpdate = false;
    const holder = new THREE.Group();
    holder.matrixAutoUpdate = false;
    const plane = new THREE.Mesh(planeGeometry, new THREE.ShadowMaterial({ opacity: shadowStrength }));
    plane.receiveShadow = true;
    plane.matrixAutoUpdate = false;
    plane.renderOrder = 1;
    root.add(holder, plane);
    scene.add(root);
    const entry = { id: rider.id, self: rider.self, kit: rider.kit, kitKey: JSON.stringify(rider.kit ?? null), root, holder, plane, avatar: null, avatarsMade: 0 };
    byId.set(rider.id, entry);
    dress(entry);
    return entry;
  }

  function stand(entry, rider, dt) {
    const right = v3(rider.right);
    const up = v3(rider.up);
    const forward = v3(rider.forward);
    entry.root.matrix.makeTranslation(rider.feet[0], rider.feet[1], rider.feet[2]);
    // The avatar faces its +z with +y up, its +x to the rider's left.
    entry.holder.matrix.makeBasis(right.clone().negate(), up, forward);
    const flatRight = forward.clone().cross(new THREE.Vector3(0, 1, 0)).normalize();
    const roadUp = flatRight.clone().cross(forward).normalize();
    entry.plane.matrix.makeBasis(flatRight.clone().negate(), roadUp, forward);
    entry.root.matrixWorldNeedsUpdate = true;
    entry.plane.material.opacity = shadowStrength;
    const avatar = entry.avatar;
    if (avatar) {
      avatar.pose(rider.cadence ?? STANDEE.cadenceWhenNone, dt, rider.distance, { speed_ms: rider.speed, camera_m: rider.ahead_m });
      entry.root.traverse((o) => {
        if (o.isMesh && o !== entry.plane) o.castShadow = true;
      });
    }
  }

  return {
    // The placed riders of this frame, in placement order; others are hidden.
    update(placed, dt) {
      const here = new Set();
      for (const rider of placed) {
        here.add(rider.id);
        let entry = byId.get(rider.id) ?? make(rider);
        if (entry.self !== rider.self) {
          entry.self = rider.self;
          dress(entry);
        }
        const key = JSON.stringify(rider.kit ?? null);
        if (!rider.self && key !== entry.kitKey) {
          entry.kit = rider.kit;
          entry.kitKey = key;
          entry.avatar?.setKit(paletteOfKit(rider.kit, log)).catch((err) => log.warn?.(err?.message ?? String(err)));
        }
        entry.root.visible = rider.visible !== false;
        stand(entry, rider, dt);
        // Drawn in placement order.
        scene.remove(entry.root);
        scene.add(entry.root);
      }
      for (const [id, entry] of byId) if (!here.has(id)) entry.root.visible = false;
    },
    setBundle(next) {
      bundle = next ?? null;
      for (const entry of byId.values()) dress(entry);
    },
    setSelfKit(kit) {
      selfKit = kit ?? null;
      for (const entry of byId.values()) if (entry.self) entry.avatar?.setKit(paletteOfKit(selfKit, log)).catch((err) => log.warn?.(err?.message ?? String(err)));
    },
    setShadowStrength(value) {
      shadowStrength = value;
    },
    // For checks: per standee its id, whether it is shown, how many avatars it has had, and the
    // kit materials of its body.
    readout() {
      return [...byId.values()].map((e) => {
        const materials = new Set();
        e.avatar?.meshes().forEach((m) => m.isSkinnedMesh && materials.add(m.material.userData?.kitKey ?? m.material.uuid));
        return { id: e.id, shown: e.root.visible, avatars: e.avatarsMade, avatarId: e.avatar?.root.uuid ?? null, materials: [...materials] };
      });
    },
    get size() {
      return byId.size;
    },
    dispose() {
      for (const entry of byId.values()) {
        entry.avatar?.dispose();
        entry.plane.material.dispose();
        scene.remove(entry.root);
      }
      byId.clear();
      planeGeometry.dispose();
    },
  };
}
