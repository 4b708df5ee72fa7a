// Light trails: a glowing ribbon behind up to 16 riders, each from its last 80 places, all in
// one preallocated mesh rewritten in place every frame.

import * as THREE from 'three';

export const MAX_TRAILS = 16;
export const TRAIL_SAMPLES = 80;
export const SAMPLE_EVERY_M = 0.4;
export const JUMP_M = 8;
export const TRAIL_BOTTOM_M = 0.03;
export const TRAIL_TOP_M = 1;
export const TRAILS_NAME = 'light-trails';

export const ZONE_COLOURS = Object.freeze({
  recovery: '#9fb4ff',
  endurance: '#1a8cff',
  tempo: '#b8ff2a',
  threshold: '#ffe01a',
  vo2_max: '#ffa31a',
  anaerobic: '#ff2a3d',
});

// The fade of sample k: (1 − min(1, k ÷ 79))^1.5.
export const fade = (k) => (1 - Math.min(1, k / (TRAIL_SAMPLES - 1))) ** 1.5;

// The followed rider's ramp over e = 0.4 k: nothing up to 0.6, full from 2.1, linear between,
// so that its trail starts behind it and stays out of the chase camera's view.
export function selfRamp(k) {
  const e = 0.4 * k;
  return Math.min(1, Math.max(0, (e - 0.6) / 1.5));
}

export const zoneColour = (zone) => ZONE_COLOURS[zone] ?? null;

const key = (id) => String(id);

export class LightTrails {
  constructor() {
    const vertices = MAX_TRAILS * TRAIL_SAMPLES * 2;
    this.positions = new Float32Array(vertices * 3);
    this.colours = new Float32Array(vertices * 3);
    const index = new Uint16Array(MAX_TRAILS * (TRAIL_SAMPLES - 1) * 6);
    let at = 0;
    for (let s = 0; s < MAX_TRAILS; s++) {
      for (let k = 0; k < TRAIL_SAMPLES - 1; k++) {
        const a = (s * TRAIL_SAMPLES + k) * 2;
        index.set([a, a + 1, a + 2, a + 1, a + 3, a + 2], at);
        at += 6;
      }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(this.positions, 3).setUsage(THREE.DynamicDrawUsage));
    geometry.setAttribute('color', new THREE.BufferAttribute(this.colours, 3).setUsage(THREE.DynamicDrawUsage));
    geometry.setIndex(new THREE.BufferAttribute(index, 1));
    const material = new THREE.MeshBasicMaterial({ vertexColors: true, transparent: true, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide, fog: false });
    this.mesh = new THREE.Mesh(geometry, material);
    this.mesh.name = TRAILS_NAME;
    this.mesh.frustumCulled = false;
    this.riders = new Map();
    this.free = Array.from({ length: MAX_TRAILS }, (_, i) => MAX_TRAILS - 1 - i);
    this.colour = new THREE.Color();
  }

  // A rider's place this frame: it takes a free slot if it has none (none left: no trail).
  update(id, x, z, colour, followed = false, y = 0) {
    let rider = this.riders.get(key(id));
    if (!rider) {
      if (this.free.length === 0) return false;
      rider = { slot: this.free.pop(), history: [], colour: new THREE.Color(), followed: false, at: [x, y, z] };
      this.riders.set(key(id), rider);
    }
    rider.colour.set(colour);
    rider.followed = followed === true;
    rider.at = [x, y, z];
    const newest = rider.history[0];
    const moved = newest ? Math.hypot(x - newest[0], z - newest[2]) : Infinity;
    if (newest && moved > JUMP_M) rider.history.length = 0;
    if (rider.history.length === 0 || moved > SAMPLE_EVERY_M) {
      rider.history.unshift([x, y, z]);
      if (rider.history.length > TRAIL_SAMPLES) rider.history.length = TRAIL_SAMPLES;
    }
    this.write(rider);
    return true;
  }

  // Every rider not among `ids` is released.
  sync(ids) {
    const present = new Set([...ids].map(key));
    for (const id of [...this.riders.keys()]) if (!present.has(id)) this.release(id);
  }

  release(id) {
    const rider = this.riders.get(key(id));
    if (!rider) return;
    this.riders.delete(key(id));
    const from = rider.slot * TRAIL_SAMPLES * 2 * 3;
    this.positions.fill(0, from, from + TRAIL_SAMPLES * 2 * 3);
    this.colours.fill(0, from, from + TRAIL_SAMPLES * 2 * 3);
    this.free.push(rider.slot);
    this.touch();
  }

  // The rider's ribbon into its slot: k = 0 its place now, then its history; written in place.
  write(rider) {
    const base = rider.slot * TRAIL_SAMPLES * 2;
    const { history, at } = rider;
    const count = Math.min(TRAIL_SAMPLES, history.length + 1);
    const { r, g, b } = rider.colour;
    const pos = this.positions;
    const col = this.colours;
    for (let k = 0; k < TRAIL_SAMPLES; k++) {
      const p = k === 0 ? at : history[Math.min(k, count - 1) - 1] ?? at;
      const f = k < count ? fade(k) * (rider.followed ? selfRamp(k) : 1) : 0;
      const v = (base + k * 2) * 3;
      pos[v] = p[0];
      pos[v + 1] = p[1] + TRAIL_BOTTOM_M;
      pos[v + 2] = p[2];
      pos[v + 3] = p[0];
      pos[v + 4] = p[1] + TRAIL_TOP_M;
      pos[v + 5] = p[2];
      col[v] = r * 0.35 * f;
      col[v + 1] = g * 0.35 * f;
      col[v + 2] = b * 0.35 * f;
      col[v + 3] = r * f;
      col[v + 4] = g * f;
      col[v + 5] = b * f;
    }
    this.touch();
  }

  touch() {
    this.mesh.geometry.attributes.position.needsUpdate = true;
    this.mesh.geometry.attributes.color.needsUpdate = true;
  }

  get activeIds() {
    return [...this.riders.keys()];
  }

  colourOf(id) {
    const rider = this.riders.get(key(id));
    return rider ? `#${rider.colour.getHexString()}` : null;
  }

  sampleCount(id) {
    return this.riders.get(key(id))?.history.length ?? 0;
  }

  slotOf(id) {
    return this.riders.get(key(id))?.slot ?? null;
  }

  dispose() {
    this.mesh.geometry.dispose();
    this.mesh.material.dispose();
    this.mesh.removeFromParent();
  }
}
