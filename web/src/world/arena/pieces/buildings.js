// The district's buildings: towers on podiums, the capsule hive, the megablock, the ziggurat,
// container stacks, the cooling tower and the data vault. Each answers the height its data
// streams run to.

import * as THREE from 'three';
import { ACCENTS } from '../paint.js';
import { ring, shared, unitBox, unitCircle, unitSphere } from './context.js';

const STACK_COLOURS = ['#8a93b3', '#707a96', '#9a86a3', '#7a8d9a', '#636d83'];
const WARM = ['#ffcf8a', '#ffb866', '#ffe2b8'];

function arcologyStack(p) {
  const [w, d, h] = p.size;
  const base = p.podium(w, d);
  const tiers = p.int(3, 5);
  const style = p.random() < 0.6 ? 'strip' : 'grid';
  const colour = p.choose(STACK_COLOURS);
  const ledge = p.kit.concrete('ledge', '#1a1c22');
  const tall = Math.max(1, (h - base) / tiers);
  let y = base;
  let top = { w, d, x: 0, z: 0 };
  for (let k = 0; k < tiers; k++) {
    const share = k === 0 ? 1 : p.between(0.72, 1);
    const tw = w * share;
    const td = d * share;
    const x = k === 0 ? 0 : p.between(-1, 1) * ((w - tw) / 2);
    const z = k === 0 ? 0 : p.between(-1, 1) * ((d - td) / 2);
    p.facade(style, colour, tw, tall, td, x, y, z);
    p.box(ledge, tw + 1, 0.5, td + 1, x, y + tall - 0.5, z);
    if (k === tiers - 1 || p.random() < 0.3) for (const sx of [-1, 1]) p.glowBox(0.22, tall, 0.22, x + sx * (tw / 2 + 0.11), y, z + td / 2 + 0.11);
    top = { w: tw, d: td, x, z };
    y += tall;
  }
  p.cylinder(p.kit.concrete('antenna', '#333842'), 0.2, 14, top.x, y, top.z, 8);
  p.blinker(top.x, y + 14.4, top.z);
  if (p.random() < 0.5) p.mesh(ring(0.4 * Math.min(top.w, top.d), 0.25), p.kit.glow(`accent:${p.accent}`, p.accent), top.x, y + 2, top.z);
  return y;
}

function capsuleHive(p) {
  const [w, d, h] = p.size;
  p.podium(w, d);
  const cw = w * 0.62;
  const cd = d * 0.62;
  p.facade('sparse', '#3a3d45', cw, h, cd);
  const capsules = [];
  const portholes = new Map();
  for (let face = 0; face < 4; face++) {
    const ry = (face * Math.PI) / 2;
    const half = face % 2 === 0 ? cd / 2 : cw / 2;
    for (let y = 6; y + 2.4 <= h; y += 2.7) {
      for (const across of [-1.35, 1.35]) {
        if (p.random() < 0.28) continue;
        const out = half + 1.9;
        const cx = Math.sin(ry) * out + Math.cos(ry) * across;
        const cz = Math.cos(ry) * out - Math.sin(ry) * across;
        capsules.push({ at: [cx, y, cz], ry, scale: [2.4, 2.4, 3.8] });
        const lit = p.random() < 0.42;
        const colour = lit ? (p.random() < 0.7 ? '#ffb866' : p.random() < 0.5 ? ACCENTS[0] : ACCENTS[1]) : null;
        const key = colour ?? 'dark';
        if (!portholes.has(key)) portholes.set(key, []);
        const o = out + 1.91;
        portholes.get(key).push({ at: [Math.sin(ry) * o + Math.cos(ry) * across, y + 1.2, Math.cos(ry) * o - Math.sin(ry) * across], ry, scale: [0.62, 0.62, 1] });
      }
    }
  }
  p.instances(unitBox(), p.kit.concrete('capsule', '#8b909b', { roughness: 0.4, metalness: 0.5 }), capsules, 'capsules');
  for (const [key, list] of portholes) p.instances(unitCircle(), key === 'dark' ? p.kit.concrete('porthole', '#0b0d12') : p.kit.glow(`porthole:${key}`, key), list, 'portholes');
  p.blinker(0, h + 0.5, 0);
  return h;
}

function megablock(p) {
  const [w, d, h] = p.size;
  p.facade('sparse', '#3b3c42', w, h, d);
  const balcony = p.kit.concrete('balcony', '#4a4b52');
  // Balconies on the two long faces.
  const long = w >= d;
  for (let y = 3; y < h - 1; y += 3) {
    for (const s of [-1, 1]) {
      if (long) p.box(balcony, w * 0.9, 0.25, 1.2, 0, y, s * (d / 2 + 0.6));
      else p.box(balcony, 1.2, 0.25, d * 0.9, s * (w / 2 + 0.6), y, 0);
    }
  }
  const units = [];
  for (let k = 0; k < 14; k++) units.push({ at: [p.between(-0.4, 0.4) * w, h, p.between(-0.4, 0.4) * d], ry: p.choose([0, Math.PI / 2]), scale: [2.2, 1.4, 2.2] });
  p.instances(unitBox(), p.kit.concrete('roof-unit', '#55575e'), units, 'roof-units');
  p.cylinder(p.kit.concrete('water-tank', '#4e4c48'), 2, 4, w * 0.3, h, -d * 0.25);
  const width = 3.2;
  const glyphs = p.glyphsFor(width, Math.min(24, h * 0.8));
  p.sign(glyphs, p.accent, width, w / 2 - 2.2, Math.max(2, h * 0.15), d / 2 + 0.3);
  return h;
}

function signalTower(p) {
  const [w, d, h] = p.size;
  const base = p.podium(w, d);
  p.facade('grid', p.choose(STACK_COLOURS), w, h - base, d, 0, base, 0);
  for (const s of [-1, 1]) {
    const tall = p.between(15, 27);
    p.sign(p.glyphsFor(2.8, tall), s < 0 ? p.accent : p.choose(ACCENTS), 2.8, s * (w / 2 - 1.4), base + 2, d / 2 + 0.3);
  }
  const aw = 0.92 * w;
  const ah = Math.min(1.7 * aw, (h - base) * 0.6);
  const ay = h - ah - 3;
  p.glowBox(aw + 0.8, ah + 0.8, 0.2, 0, ay - 0.4, d / 2 + 0.15);
  p.advert(aw, ah, 0, ay, d / 2 + 0.3);
  p.blinker(0, h + 0.5, 0);
  return h;
}

function ziggurat(p) {
  const [w, d, h] = p.size;
  const n = p.int(5, 7);
  const tall = h / n;
  for (let k = 0; k < n; k++) {
    const share = 1 - k / (n + 1.2);
    p.facade('strip', '#1d1f26', w * share, tall, d * share, 0, k * tall, 0);
    p.glowBox(w * share + 0.3, 0.3, d * share + 0.3, 0, (k + 1) * tall - 0.3, 0);
  }
  const beam = shared('ziggurat-beam', () => new THREE.CylinderGeometry(1.2, 2.5, 240, 16, 1, true).translate(0, 120, 0));
  p.mesh(beam, p.kit.glow(`beam:${p.accent}`, p.accent, { transparent: true, opacity: 0.28, depthWrite: false, side: THREE.DoubleSide }), 0, h, 0);
  return h;
}

const CONTAINER_COLOURS = ['#5a2a22', '#1f4a4a', '#6a5a1e', '#2a2f4a', '#3a3a3a', '#4a1f3a'];
const CONTAINER_M = 2.6;

function containerStack(p) {
  const [w, d] = p.size;
  const cols = p.int(2, 4);
  const rows = p.int(2, 3);
  const cw = w / cols;
  const cd = d / rows;
  let top = 0;
  const windows = new Map();
  let first = true;
  for (let i = 0; i < cols; i++) {
    for (let j = 0; j < rows; j++) {
      const high = first ? 5 : p.int(1, 5);
      first = false;
      const x = -w / 2 + (i + 0.5) * cw;
      const z = -d / 2 + (j + 0.5) * cd;
      for (let k = 0; k < high; k++) {
        const colour = p.choose(CONTAINER_COLOURS);
        p.box(p.kit.concrete(`container:${colour}`, colour), cw * 0.92, CONTAINER_M * 0.92, cd * 0.92, x, k * CONTAINER_M, z);
        const r = p.random();
        const light = r < 0.3 ? p.choose([...WARM, ACCENTS[0], ACCENTS[1]]) : null;
        const key = light ?? 'dark';
        if (!windows.has(key)) windows.set(key, []);
        windows.get(key).push({ at: [x, k * CONTAINER_M + 0.9, z + cd * 0.46 + 0.02], scale: [0.9, 0.6, 1] });
      }
      top = Math.max(top, high * CONTAINER_M);
    }
  }
  for (const [key, list] of windows) p.instances(shared('window-quad', () => new THREE.PlaneGeometry(1, 1).translate(0, 0.5, 0)), key === 'dark' ? p.kit.concrete('container-window', '#0b0d12') : p.kit.glow(`window:${key}`, key), list, 'container-windows');
  // Three strings of festoon lights sag across the top.
  const lights = [];
  for (let s = 0; s < 3; s++) {
    const z = -d / 2 + ((s + 1) / 4) * d;
    for (let k = 0; k < 31; k++) {
      const u = k / 30;
      lights.push({ at: [-w / 2 + u * w, top + 1.5 - 1.2 * 4 * u * (1 - u), z], scale: [0.12, 0.12, 0.12] });
    }
  }
  p.instances(unitSphere(), p.kit.glow('festoon', '#ffcf8a'), lights, 'festoon');
  return top;
}

function coolingTower(p) {
  const [w, , h] = p.size;
  const steps = 24;
  const scale = w / 30;
  const profile = [];
  for (let i = 0; i <= steps; i++) {
    const y = i / steps;
    const bulge = (6 * (y - 0.72) ** 2) / 0.52;
    profile.push(new THREE.Vector2((9 + (y > 0.72 ? bulge / 2.5 : bulge)) * scale, y * h));
  }
  const shell = new THREE.LatheGeometry(profile, 32);
  const colour = p.random() < 0.5 ? '#3a3b40' : '#35363c';
  const material = p.kit.keep(`cooling:${colour}`, () => {
    const m = new THREE.MeshStandardMaterial({ color: colour, roughness: 0.6, metalness: 0.3, side: THREE.DoubleSide });
    m.userData.base = new THREE.Color(colour);
    p.kit.walls.push(m);
    return m;
  });
  p.mesh(shell, material);
  const rim = profile[steps].x;
  p.mesh(ring(rim, 0.35), p.kit.glow(`accent:${p.accent}`, p.accent), 0, h, 0);
  const throatY = h - 3;
  const throatAt = h > 0 ? Math.max(0, throatY / h) : 1;
  const throatR = (9 + (6 * (throatAt - 0.72) ** 2) / 0.52 / (throatAt > 0.72 ? 2.5 : 1)) * scale;
  p.mesh(unitCircle(), p.kit.glow('throat', '#ff6a1a', { transparent: true, opacity: 0.5, depthWrite: false, side: THREE.DoubleSide }), 0, throatY, 0, { rx: -Math.PI / 2, scale: [throatR, throatR, 1] });
  for (let k = 0; k < 4; k++) p.blinker(Math.cos((k * Math.PI) / 2) * rim, h + 0.5, Math.sin((k * Math.PI) / 2) * rim);
  return h;
}

function dataVault(p) {
  const [w, d, h] = p.size;
  p.facade('server', '#2a2d35', w, h, d);
  const housing = p.kit.concrete('fan-housing', '#22252c');
  for (let k = 0; k < 6; k++) {
    const x = -w / 2 + ((k % 3) + 0.5) * (w / 3);
    const z = k < 3 ? -d / 4 : d / 4;
    p.cylinder(housing, 1.8, 1.2, x, h, z);
    const colour = p.random() < 0.85 ? ACCENTS[0] : ACCENTS[5];
    p.mesh(ring(1.55, 0.12), p.kit.glow(`fan:${colour}`, colour), x, h + 1.25, z);
  }
  const band = p.accent === ACCENTS[2] ? ACCENTS[3] : p.accent;
  p.glowBox(w + 0.4, 0.3, d + 0.4, 0, 1.2, 0, band);
  return h;
}

export const BUILDINGS = Object.freeze({
  arcology_stack: arcologyStack,
  capsule_hive: capsuleHive,
  megablock,
  signal_tower: signalTower,
  ziggurat,
  container_stack: containerStack,
  cooling_tower: coolingTower,
  data_vault: dataVault,
});

