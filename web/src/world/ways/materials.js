// The ways' materials, one per role: a band's ribbon, its junction fills, the kerb, the markings,
// the red bus lane, the route's road, ridden path and markings, and the bridge decks. Coloured
// from the look's way palette; ribbons write no depth, so render order decides what lies on top.

import * as THREE from 'three';
import { patchRiderShadowMask } from '../sky/riderShadow.js';

export const BANDS = Object.freeze(['foot', 'cycle', 'service', 'resi', 'carriage']);
// A red surface's colour over the plain road's.
export const RED_TINT = Object.freeze([0.32 / 0.23, 0.2 / 0.24, 0.17 / 0.27]);
export const TUNNEL_TINT = Object.freeze([0.12 / 0.25, 0.12 / 0.26, 0.13 / 0.28]);

function ribbonMaterial(name, { roughness = 0.95, offset = null, depthWrite = false } = {}) {
  const material = new THREE.MeshStandardMaterial({ name, vertexColors: true, roughness, metalness: 0, depthWrite });
  if (offset !== null) {
    material.polygonOffset = true;
    material.polygonOffsetFactor = offset;
    material.polygonOffsetUnits = offset;
  }
  patchRiderShadowMask(material);
  return material;
}

export class WayMaterials {
  constructor() {
    this.band = Object.fromEntries(BANDS.map((b) => [b, ribbonMaterial(`way-${b}`)]));
    this.junction = Object.fromEntries(BANDS.map((b) => [b, ribbonMaterial(`way-${b}-junction`)]));
    this.kerb = ribbonMaterial('way-kerb');
    this.marking = ribbonMaterial('way-markings', { offset: -2 });
    this.busLane = ribbonMaterial('way-bus-lane', { offset: -1 });
    this.route = {
      road: ribbonMaterial('way-route-road', { roughness: 0.97 }),
      path: ribbonMaterial('way-route-path', { roughness: 0.97 }),
      markings: ribbonMaterial('way-route-markings', { roughness: 0.9 }),
    };
    this.bridge = new THREE.MeshStandardMaterial({ name: 'way-bridge', vertexColors: true, roughness: 0.95, metalness: 0, side: THREE.DoubleSide });
    patchRiderShadowMask(this.bridge);
  }

  // A material by the path the plan names it with: "band:carriage", "route:road", "kerb", …
  get(path) {
    const [role, key] = path.split(':');
    return key === undefined ? this[role] : this[role][key];
  }

  // The materials of one role: "band", "kerb", "junction", "marking", "busLane", "route", "bridge".
  byRole(role) {
    const value = this[role];
    return value?.isMaterial ? [value] : Object.values(value ?? {});
  }

  all() {
    return ['band', 'junction', 'kerb', 'marking', 'busLane', 'route', 'bridge'].flatMap((role) => this.byRole(role));
  }

  // The look's way palette on every material.
  recolour(look) {
    const palette = look.wayPalette;
    if (!palette) return;
    const set = (material, rgb, tint = [1, 1, 1]) => material.color.setRGB(rgb[0] * tint[0], rgb[1] * tint[1], rgb[2] * tint[2]);
    for (const b of BANDS) {
      set(this.band[b], palette[b]);
      set(this.junction[b], palette[b]);
    }
    set(this.kerb, palette.kerb);
    set(this.marking, palette.markings);
    // Red by its vertices' tint.
    set(this.busLane, palette.carriage);
    set(this.route.road, palette.carriage);
    set(this.route.path, palette.foot);
    set(this.route.markings, palette.markings);
    set(this.bridge, palette.kerb);
  }

  dispose() {
    for (const m of this.all()) m.dispose();
  }
}
