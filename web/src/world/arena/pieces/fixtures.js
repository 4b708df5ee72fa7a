// The district's track-side pieces: the track and the circuit field, gantries, bollards, the
// grandstand, the scoreboard's frame and screen, the sculpture, vents and cables.

import * as THREE from 'three';
import { ACCENTS } from '../paint.js';
import { fieldGeometry, paintCircuit } from '../circuit.js';
import { bytesTexture } from '../kit.js';
import { SCREEN_SIZE } from '../scoreboard.js';
import { gantryLabelIndex, GANTRY_LABELS } from '../textures.js';
import { buildTrack, DEFAULT_OVAL, stadium } from '../track.js';
import { ring, shared, unitBox, unitCylinder } from './context.js';

function trackOval(p) {
  const { meshes } = buildTrack(p.kit, p.piece.size);
  for (const m of meshes) p.group.add(m);
  return 0;
}

function circuitField(p) {
  const [w, d] = p.size;
  const shape = stadium(p.district.oval ?? DEFAULT_OVAL);
  const material = p.kit.keep(`circuit:${p.piece.variant ?? 0}:${w}:${d}`, () => {
    const pattern = bytesTexture(paintCircuit(w, d, shape, p.piece.variant));
    const m = new THREE.MeshStandardMaterial({ color: '#ffffff', map: pattern, emissive: 0xffffff, emissiveMap: pattern, emissiveIntensity: 0.45, roughness: 0.22, metalness: 0.65, polygonOffset: true, polygonOffsetFactor: 2, polygonOffsetUnits: 2 });
    m.userData.base = new THREE.Color('#ffffff');
    p.kit.walls.push(m);
    return m;
  });
  // The field shares the track's middle; it is not turned with its piece's rotation.
  p.group.rotation.y = 0;
  p.mesh(fieldGeometry(w, d, shape), material);
  return 0;
}

function gantry(p) {
  const [span, , high] = p.size;
  const h = high > 0 ? high : 6;
  const post = p.kit.concrete('gantry', '#2b2e38');
  for (const s of [-1, 1]) p.box(post, 0.7, h, 0.7, (s * span) / 2, 0, 0);
  p.box(post, span + 0.7, 1.6, 0.8, 0, h, 0);
  const label = GANTRY_LABELS[gantryLabelIndex(p.piece.label)];
  p.glowBox(span, 0.2, 0.3, 0, h - 0.2, 0, label.colour);
  // The label's cell of the atlas, its middle band for the 2 : 1 panel.
  const cell = GANTRY_LABELS.indexOf(label);
  const u0 = (cell % 2) / 2;
  const v0 = 1 - (Math.floor(cell / 2) + 1) / 2;
  const panel = new THREE.PlaneGeometry(2.8, 1.4);
  const uv = panel.attributes.uv;
  for (let i = 0; i < uv.count; i++) uv.setXY(i, u0 + uv.getX(i) * 0.5, v0 + 0.125 + uv.getY(i) * 0.25);
  p.mesh(panel, p.kit.sign('gantry-labels', p.kit.labelAtlas), 0, h + 0.8, -0.41, { ry: Math.PI });
  const light = new THREE.PointLight(label.colour, 2.2, 38);
  light.position.set(0, h - 1.2, 0);
  p.keep(light);
  return 0;
}

function bollards(p) {
  const [w, d, h] = p.size;
  p.glowBox(w, h, d, 0, 0, 0);
  return 0;
}

function grandstand(p) {
  const [w, d, h] = p.size;
  const rise = h / 12;
  const deep = d / 12;
  const stand = p.kit.concrete('grandstand', '#23252e');
  const seats = [];
  for (let k = 0; k < 12; k++) {
    const z = d / 2 - (k + 0.5) * deep;
    p.box(stand, w, (k + 1) * rise, deep, 0, 0, z);
    p.glowBox(w, 0.06, 0.08, 0, (k + 1) * rise, z + deep / 2, k % 2 === 0 ? ACCENTS[0] : ACCENTS[4]);
    for (let i = 0; i < 24; i++) {
      const colour = p.random() < 0.15 ? p.choose(ACCENTS) : '#4c4e5c';
      seats.push({ at: [-w / 2 + ((i + 0.5) / 24) * w, (k + 1) * rise, z], scale: [0.34, 0.34, 0.34], colour });
    }
  }
  p.instances(unitBox(), p.kit.concrete('seat', '#ffffff'), seats, 'seats');
  const roofY = h + 4;
  const roof = p.box(p.kit.concrete('grandstand-roof', '#1d1f27'), w + 6, 0.7, d + 2, 0, roofY, 0);
  roof.rotation.x = 0.06;
  for (let k = 0; k < 5; k++) p.glowBox(w, 0.12, 0.25, 0, roofY - 0.15, -d / 2 + ((k + 0.5) / 5) * d, ACCENTS[4]);
  p.glowBox(w + 6, 0.2, 0.2, 0, roofY - 0.1, d / 2 + 1);
  for (let k = 0; k < 4; k++) p.box(stand, 0.5, roofY, 0.5, -w / 2 + (k / 3) * w, 0, -d / 2);
  return 0;
}

function scoreboard(p) {
  const [w, , h] = p.size;
  const frame = p.kit.concrete('scoreboard-frame', '#1b1d24');
  const legs = 4;
  for (const s of [-1, 1]) p.box(frame, 0.6, legs, 0.6, (s * w) / 3, 0, 0);
  p.box(frame, w + 1, h + 1, 1, 0, legs, 0);
  const sw = 1.75 * w;
  const sh = (sw * SCREEN_SIZE[1]) / SCREEN_SIZE[0];
  const board = p.district.scoreboard;
  const material = board.texture
    ? p.kit.glow('scoreboard-screen', '#ffffff', { map: board.texture, side: THREE.DoubleSide })
    : p.kit.glow('scoreboard-screen', '#05040a', { side: THREE.DoubleSide });
  const screen = new THREE.Mesh(shared('plane', () => new THREE.PlaneGeometry(1, 1)), material);
  screen.name = 'scoreboard-screen';
  screen.scale.set(sw, sh, 1);
  screen.position.set(0, legs + (h + 1) / 2, 0.55);
  // Its own mesh, so that its canvas is never merged with another screen's.
  p.keep(screen);
  return 0;
}

function sculpture(p) {
  const [w, , h] = p.size;
  const y = 3 * h;
  const cyan = ACCENTS[0];
  const additive = { transparent: true, blending: THREE.AdditiveBlending, depthWrite: false };
  p.mesh(shared('icosahedron', () => new THREE.IcosahedronGeometry(1, 0)), p.kit.glow('sculpture-core', cyan, { ...additive, wireframe: true }), 0, y, 0, { scale: [1.1 * w, 1.1 * w, 1.1 * w] });
  p.mesh(ring(1.75 * w, 0.12 * w), p.kit.glow('sculpture-magenta', ACCENTS[1], additive), 0, y, 0);
  p.mesh(ring(2.1 * w, 0.08 * w), p.kit.glow('sculpture-amber', ACCENTS[2], additive), 0, y, 0, { rx: 0.4 });
  const cone = shared('sculpture-cone', () => new THREE.ConeGeometry(1, 1, 24, 1, true).rotateX(Math.PI).translate(0, 0.5, 0));
  p.mesh(cone, p.kit.glow('sculpture-cone', cyan, { transparent: true, opacity: 0.18, depthWrite: false, side: THREE.DoubleSide }), 0, 0, 0, { scale: [w, y, w] });
  p.mesh(ring(w * 1.2, 0.1), p.kit.glow(`accent:${cyan}`, cyan), 0, 0.05, 0);
  return 0;
}

function vent(p) {
  const [w, , h] = p.size;
  p.mesh(unitCylinder(), p.kit.concrete('vent', '#3b3d44'), 0, 0, 0, { scale: [w, h, w] });
  p.mesh(ring(w / 2, 0.12), p.kit.glow(`accent:${ACCENTS[2]}`, ACCENTS[2]), 0, h, 0);
  p.district.vents.push({ context: p, top: h, radius: w / 2 });
  return 0;
}

function cable(p) {
  const [span] = p.size;
  const wire = p.kit.concrete('cable', '#111216');
  const sag = 0.08 * span;
  const at = (u) => [-span / 2 + u * span, 12 - sag * 4 * u * (1 - u)];
  for (let k = 0; k < 12; k++) {
    const [x0, y0] = at(k / 12);
    const [x1, y1] = at((k + 1) / 12);
    const length = Math.hypot(x1 - x0, y1 - y0);
    const m = p.box(wire, length, 0.06, 0.06, (x0 + x1) / 2, (y0 + y1) / 2 - 0.03, 0);
    m.rotation.z = Math.atan2(y1 - y0, x1 - x0);
  }
  return 0;
}

export const FIXTURES = Object.freeze({
  track_oval: trackOval,
  circuit_field: circuitField,
  gantry,
  bollards,
  grandstand,
  scoreboard,
  sculpture,
  vent,
  cable,
});

