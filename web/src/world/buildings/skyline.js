// The skyline group: the world's towers drawn in one mesh per material slot, standing in for
// building chunks not yet loaded. A tower shows while its home chunk is not drawn; only a change
// of the shown set rewrites the index buffers.

import * as THREE from 'three';
import { geometryOf } from '../stream/geometry.js';

export const SKYLINE_GROUP = 'skyline-towers';

export class SkylineGroup {
  // delivery: { meshes, spans (per tower, [{ material, start, end }]), homes (per tower, its home
  // chunk key or null) }; materialOf(slot): the view's material of that slot.
  constructor(delivery, materialOf) {
    this.group = new THREE.Group();
    this.group.name = SKYLINE_GROUP;
    this.spans = delivery.spans ?? [];
    this.homes = delivery.homes ?? this.spans.map(() => null);
    this.meshes = new Map();
    this.sources = new Map();
    this.rewrites = 0;
    for (const m of delivery.meshes ?? []) {
      const source = materialOf(m.material);
      if (!source) continue;
      const material = source.clone();
      // The clone is hazed afresh, with the skyline's cap.
      delete material.userData.aerialHaze;
      material.name = `${source.name}|skyline`;
      const geometry = geometryOf(m);
      const full = m.indices.slice();
      geometry.setIndex(new THREE.BufferAttribute(m.indices.slice(), 1));
      const mesh = new THREE.Mesh(geometry, material);
      mesh.name = `${SKYLINE_GROUP}-${m.material}`;
      mesh.castShadow = false;
      mesh.receiveShadow = false;
      mesh.frustumCulled = false;
      mesh.userData.group = 'skyline';
      this.group.add(mesh);
      this.meshes.set(m.material, { mesh, full });
      this.sources.set(m.material, source);
    }
    this.group.userData.group = 'skyline';
    this.shown = null;
    this.showFor([]);
  }

  // The towers whose home chunk is not among `loaded` (chunk keys), or who have none.
  showFor(loaded) {
    const drawn = new Set(loaded);
    const shown = this.homes.map((home) => home === null || home === undefined || !drawn.has(home));
    if (this.shown && shown.every((s, i) => s === this.shown[i])) return false;
    this.shown = shown;
    for (const [slot, { mesh, full }] of this.meshes) {
      const index = mesh.geometry.index;
      let count = 0;
      this.spans.forEach((spans, t) => {
        if (!shown[t]) return;
        for (const span of spans) {
          if (span.material !== slot) continue;
          index.array.set(full.subarray(span.start, span.end), count);
          count += span.end - span.start;
        }
      });
      index.needsUpdate = true;
      mesh.geometry.setDrawRange(0, count);
      mesh.visible = count > 0;
    }
    this.rewrites += 1;
    return true;
  }

  // Colour and emissive intensity as their source materials have them now.
  followLook() {
    for (const [slot, { mesh }] of this.meshes) {
      const source = this.sources.get(slot);
      mesh.material.color.copy(source.color);
      if (source.emissive) mesh.material.emissiveIntensity = source.emissiveIntensity;
    }
  }

  get drawables() {
    return [...this.meshes.values()].map((m) => m.mesh).filter((mesh) => mesh.visible);
  }

  get triangles() {
    return this.drawables.reduce((sum, mesh) => sum + mesh.geometry.drawRange.count / 3, 0);
  }

  get fullTriangles() {
    return [...this.meshes.values()].reduce((sum, { full }) => sum + full.length / 3, 0);
  }

  get towersShown() {
    return (this.shown ?? []).filter(Boolean).length;
  }

  dispose() {
    for (const { mesh } of this.meshes.values()) {
      mesh.removeFromParent();
      mesh.geometry.dispose();
      mesh.material.dispose();
    }
    this.meshes.clear();
    this.group.removeFromParent();
  }
}
