// Numbered plates on lamp posts, drawn at rich building detail only: one mesh of two triangles a
// plate, all plates in one texture atlas of 8 a row.

import * as THREE from 'three';

export const PLATE = Object.freeze({ outM: 0.112, upM: 0.72, widthM: 0.14, heightM: 0.055, px: [128, 50], perRow: 8 });
const NO_CANVAS_COLOUR = 0x2a2d2e;

export const plateText = (number) => String(number).padStart(4, '0');

// Where each plate goes: [{ text, x, y, z, rotation, unseen }] for the plates whose prop is a lamp
// with a foot height.
export function platePlaces(world, footAt) {
  const props = world?.props ?? [];
  const out = [];
  for (const plate of world?.lamp_plates ?? []) {
    const lamp = props[plate?.prop];
    if (lamp?.kind !== 'lamp') continue;
    const foot = footAt(lamp.x, lamp.z);
    if (foot === null || !Number.isFinite(foot)) continue;
    const r = lamp.rotation ?? 0;
    out.push({ text: plateText(plate.number), x: lamp.x + PLATE.outM * Math.cos(r), y: foot + PLATE.upM, z: lamp.z - PLATE.outM * Math.sin(r), rotation: r, unseen: lamp.unseen === true });
  }
  return out;
}

function makeCanvas(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height);
  if (typeof document !== 'undefined') return Object.assign(document.createElement('canvas'), { width, height });
  return null;
}

// The atlas of the plates' numbers, or null where no canvas can be drawn on.
export function plateAtlas(texts) {
  const [w, h] = PLATE.px;
  const rows = Math.max(1, Math.ceil(texts.length / PLATE.perRow));
  const canvas = makeCanvas(w * PLATE.perRow, h * rows);
  const ctx = canvas?.getContext?.('2d');
  if (!ctx) return null;
  texts.forEach((text, i) => {
    const x = (i % PLATE.perRow) * w;
    const y = Math.floor(i / PLATE.perRow) * h;
    ctx.fillStyle = '#1d2021';
    ctx.fillRect(x, y, w, h);
    ctx.strokeStyle = '#b9b4a6';
    ctx.lineWidth = 3;
    ctx.strokeRect(x + 3 + 1.5, y + 3 + 1.5, w - 9, h - 9);
    ctx.fillStyle = '#e4dfd0';
    ctx.font = 'bold 36px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, x + w / 2, y + h / 2 + 1);
  });
  const texture = new THREE.CanvasTexture(canvas);
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.anisotropy = 4;
  return texture;
}

// The mesh "prop:lamp-plates" of the places given, or null for none.
export function buildPlates(places) {
  if (places.length === 0) return null;
  const texture = plateAtlas(places.map((p) => p.text));
  const material = new THREE.MeshStandardMaterial({ color: texture ? 0xffffff : NO_CANVAS_COLOUR, map: texture, roughness: 0.6, metalness: 0.2, name: 'lamp-plates' });
  const rows = Math.max(1, Math.ceil(places.length / PLATE.perRow));
  const positions = [];
  const normals = [];
  const uvs = [];
  const hw = PLATE.widthM / 2;
  const hh = PLATE.heightM / 2;
  places.forEach((p, i) => {
    const n = [Math.cos(p.rotation), 0, -Math.sin(p.rotation)];
    // Seen from the front, the plate's right.
    const right = [-Math.sin(p.rotation), 0, -Math.cos(p.rotation)];
    const corner = (sx, sy) => [p.x + right[0] * hw * sx, p.y + hh * sy, p.z + right[2] * hw * sx];
    const u0 = (i % PLATE.perRow) / PLATE.perRow;
    const u1 = u0 + 1 / PLATE.perRow;
    const row = Math.floor(i / PLATE.perRow);
    const v1 = 1 - row / rows;
    const v0 = 1 - (row + 1) / rows;
    const quad = [[corner(-1, -1), [u0, v0]], [corner(1, -1), [u1, v0]], [corner(1, 1), [u1, v1]], [corner(-1, 1), [u0, v1]]];
    for (const k of [0, 1, 2, 0, 2, 3]) {
      positions.push(...quad[k][0]);
      normals.push(...n);
      uvs.push(...quad[k][1]);
    }
  });
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute(normals, 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
  g.computeBoundingSphere();
  const mesh = new THREE.Mesh(g, material);
  mesh.name = 'prop:lamp-plates';
  mesh.userData.plates = places.length;
  mesh.userData.hiddenInReflection = true;
  return mesh;
}

export function disposePlates(mesh) {
  if (!mesh) return;
  mesh.removeFromParent();
  mesh.geometry.dispose();
  mesh.material.map?.dispose();
  mesh.material.dispose();
}
