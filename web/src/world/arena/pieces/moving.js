// The pieces that move or span the district: the train and its viaduct, the blimp, the drones,
// searchlights, the skyline ring, and the data streams and steam the buildings and vents carry.

import * as THREE from 'three';
import { ACCENTS, mulberry32 } from '../paint.js';
import { barHeight, blimpAt, CAR_EVERY_M, CAR_SIZE, droneAt, droneSwarm, searchlightTilt, steamAt, STEAM_PUFFS, streamBars, TRAIN_CARS, trainAt, trainLine } from '../motion.js';
import { shared, unitBox, unitSphere } from './context.js';

// A moving part: its object (kept apart from the merge) and what moves it.
const part = (name, object, animate) => {
  object.name = name;
  object.userData.keep = true;
  object.userData.moving = true;
  return { name, object, animate };
};

function train(p) {
  const { district } = p;
  const line = trainLine(p.piece, district.viaducts);
  const height = p.size[2];
  const group = new THREE.Group();
  const body = p.kit.concrete('train', '#b8bcc8', { roughness: 0.3, metalness: 0.8 });
  const windows = p.kit.glow('train-windows', '#d8f6ff');
  const [len, high, wide] = CAR_SIZE;
  for (let k = 0; k < TRAIN_CARS; k++) {
    const x = (k - (TRAIN_CARS - 1) / 2) * CAR_EVERY_M;
    const car = new THREE.Mesh(unitBox(), body);
    car.scale.set(len, high, wide);
    car.position.set(x, 0, 0);
    group.add(car);
    for (const s of [-1, 1]) {
      const strip = new THREE.Mesh(unitBox(), windows);
      strip.scale.set(17, 0.9, 0.05);
      strip.position.set(x, 1.6, s * (wide / 2 + 0.03));
      group.add(strip);
    }
  }
  group.rotation.y = -Math.atan2(line.dz, line.dx);
  const y = district.groundAt(line.x, line.z) + height;
  const place = (t) => {
    const at = trainAt(line, t);
    group.position.set(at.x, y, at.z);
  };
  place(0);
  district.moving.push(part('train', group, place));
}

function blimp(p) {
  const { district } = p;
  const [x, z] = p.piece.position;
  const centre = { x, y: district.groundAt(x, z), z };
  const group = new THREE.Group();
  const hull = new THREE.Mesh(unitSphere(), p.kit.concrete('blimp', '#2a2c34'));
  hull.scale.set(17, 4.5, 4.5);
  group.add(hull);
  const band = new THREE.Mesh(shared('blimp-band', () => new THREE.CylinderGeometry(4.6, 4.6, 3, 24, 1, true).rotateZ(Math.PI / 2)), p.kit.glow('blimp-band', ACCENTS[2], { side: THREE.DoubleSide }));
  group.add(band);
  const place = (t) => {
    const at = blimpAt(centre, t);
    group.position.set(at.x, at.y, at.z);
    group.rotation.y = at.heading;
  };
  place(0);
  district.moving.push(part('blimp', group, place));
}

function drones(p) {
  const { district } = p;
  const swarm = droneSwarm(1234);
  const positions = new Float32Array(swarm.length * 3);
  const colours = new Float32Array(swarm.length * 3);
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
  const material = new THREE.PointsMaterial({ size: 1.1, vertexColors: true, sizeAttenuation: true });
  const points = new THREE.Points(geometry, material);
  points.frustumCulled = false;
  const [x, z] = p.piece.position;
  points.position.set(x, district.groundAt(x, z), z);
  const base = swarm.map((d) => new THREE.Color(d.colour));
  const place = (t) => {
    swarm.forEach((d, i) => {
      const at = droneAt(d, t);
      positions.set([at.x, at.y, at.z], i * 3);
      colours.set([base[i].r * at.brightness, base[i].g * at.brightness, base[i].b * at.brightness], i * 3);
    });
    geometry.attributes.position.needsUpdate = true;
    geometry.attributes.color.needsUpdate = true;
  };
  place(0);
  district.moving.push(part('drones', points, place));
}

function searchlight(p) {
  const { district } = p;
  const index = district.searchlights++;
  const cone = shared('searchlight-beam', () => new THREE.CylinderGeometry(9, 0.6, 320, 20, 1, true).translate(0, 160, 0));
  const beam = new THREE.Mesh(cone, p.kit.glow('searchlight', ACCENTS[4], { transparent: true, opacity: 0.14, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide }));
  beam.frustumCulled = false;
  const [x, z] = p.piece.position;
  beam.position.set(x, district.groundAt(x, z) + p.size[2], z);
  const place = (t) => {
    const tilt = searchlightTilt(index, t);
    beam.rotation.set(tilt.x, 0, tilt.z);
  };
  place(0);
  district.moving.push(part('searchlight', beam, place));
}

// The deck between the first two viaducts, 520 m longer than the gap, at the taller one's height.
export function buildViaduct(district, pieces) {
  const [a, b] = pieces;
  const pa = a.position;
  const pb = b?.position ?? [pa[0] + Math.cos(a.rotation_rad ?? 0), pa[1] - Math.sin(a.rotation_rad ?? 0)];
  const gap = b ? Math.hypot(pb[0] - pa[0], pb[1] - pa[1]) : 0;
  const dx = (pb[0] - pa[0]) / (Math.hypot(pb[0] - pa[0], pb[1] - pa[1]) || 1);
  const dz = (pb[1] - pa[1]) / (Math.hypot(pb[0] - pa[0], pb[1] - pa[1]) || 1);
  const mid = b ? [(pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2] : pa;
  const heightOf = (piece) => district.groundAt(...piece.position) + (Number.isFinite(piece.size?.[2]) ? piece.size[2] : 0);
  const deckY = Math.max(heightOf(a), b ? heightOf(b) : -Infinity);
  const group = new THREE.Group();
  group.name = 'piece-viaduct';
  group.position.set(mid[0], 0, mid[1]);
  group.rotation.y = -Math.atan2(dz, dx);
  const kit = district.kit;
  const length = gap + 520;
  const deck = new THREE.Mesh(unitBox(), kit.concrete('viaduct', '#2c2e36'));
  deck.scale.set(length, 1.6, 9);
  deck.position.set(0, deckY - 1.6, 0);
  group.add(deck);
  for (const [side, colour] of [[-1, ACCENTS[0]], [1, ACCENTS[4]]]) {
    const edge = new THREE.Mesh(unitBox(), kit.glow(`accent:${colour}`, colour));
    edge.scale.set(length, 0.15, 0.15);
    edge.position.set(0, deckY - 0.6 - 1.6, side * 4.6);
    group.add(edge);
  }
  const pier = kit.concrete('viaduct-pier', '#24262d');
  for (const u of b ? [0, 0.25, 0.5, 0.75, 1] : [0.5]) {
    const along = (u - 0.5) * gap;
    const x = mid[0] + dx * along;
    const z = mid[1] + dz * along;
    const ground = district.groundAt(x, z);
    const m = new THREE.Mesh(unitBox(), pier);
    m.scale.set(3, Math.max(0.1, deckY - 1.6 - ground), 3);
    m.position.set(along, ground, 0);
    group.add(m);
  }
  return group;
}

function skylineRing(p) {
  const random = mulberry32((Number.isFinite(p.piece.variant) ? p.piece.variant : 0) + 5);
  p.random = random;
  const [cx, cz] = p.piece.position;
  const baseY = p.group.position.y;
  // Towers stand on the ground at their own place, the ring turned with nothing.
  p.group.rotation.y = 0;
  for (let k = 0; k < 700; k++) {
    const angle = random() * Math.PI * 2;
    const radius = 330 + random() ** 0.7 * 900;
    const w = 20 + random() * 35;
    const d = 20 + random() * 35;
    const h = 40 + random() ** 1.6 * 320;
    const x = Math.cos(angle) * radius;
    const z = Math.sin(angle) * radius;
    const y = p.district.groundAt(cx + x, cz + z) - baseY;
    p.facade('grid', '#1a1c24', w, h, d, x, y, z, random() * Math.PI);
    if (random() < 0.08) p.blinker(x, y + h + 0.5, z);
  }
  return 0;
}

export const MOVERS = Object.freeze({ train, blimp, drones, searchlight, skyline_ring: skylineRing });

// The data streams up the columns of the tall buildings: one instanced mesh, moved every frame.
export function buildDataStreams(district) {
  const columns = [];
  for (const b of district.buildings) {
    if (!(b.height > 30)) continue;
    const [w, d] = b.size;
    for (let k = 0; k < 4; k++) {
      const a = Math.PI / 4 + (k * Math.PI) / 2;
      const lx = Math.sign(Math.cos(a)) * 0.62 * (w / 2);
      const lz = Math.sign(Math.sin(a)) * 0.62 * (d / 2);
      const turn = b.rotation;
      columns.push({ x: b.x + lx * Math.cos(turn) + lz * Math.sin(turn), z: b.z - lx * Math.sin(turn) + lz * Math.cos(turn), y: b.y, height: b.height, orange: b.kind === 'ziggurat' });
    }
  }
  const bars = streamBars(columns);
  if (bars.length === 0) return;
  const mesh = new THREE.InstancedMesh(shared('stream-bar', () => new THREE.BoxGeometry(0.35, 4, 0.35)), district.kit.glow('data-stream', '#ffffff'), bars.length);
  mesh.frustumCulled = false;
  bars.forEach((bar, i) => mesh.setColorAt(i, new THREE.Color(bar.column.orange ? '#ff6a10' : ACCENTS[0])));
  const m = new THREE.Matrix4();
  const place = (t) => {
    bars.forEach((bar, i) => {
      m.makeTranslation(bar.column.x, bar.column.y + barHeight(bar, t), bar.column.z);
      mesh.setMatrixAt(i, m);
    });
    mesh.instanceMatrix.needsUpdate = true;
  };
  place(0);
  district.moving.push(part('data-streams', mesh, place));
}

let puffTexture = null;

// A radial white gradient for the steam, painted once.
function steamTexture() {
  if (puffTexture) return puffTexture;
  const n = 64;
  const data = new Uint8Array(n * n * 4);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const r = Math.hypot(x + 0.5 - n / 2, y + 0.5 - n / 2) / (n / 2);
      const a = Math.max(0, 1 - r) ** 2;
      data.set([255, 255, 255, Math.round(a * 255)], (y * n + x) * 4);
    }
  }
  puffTexture = new THREE.DataTexture(data, n, n, THREE.RGBAFormat);
  puffTexture.needsUpdate = true;
  return puffTexture;
}

// Eight puffs over every vent.
export function buildSteam(district) {
  for (const vent of district.vents) {
    const group = new THREE.Group();
    const origin = new THREE.Vector3(0, vent.top, 0).applyMatrix4(vent.context.group.matrixWorld);
    group.position.copy(origin);
    const sprites = [];
    for (let k = 0; k < STEAM_PUFFS; k++) {
      const material = new THREE.SpriteMaterial({ map: steamTexture(), color: '#9a86c8', transparent: true, blending: THREE.AdditiveBlending, depthWrite: false });
      const sprite = new THREE.Sprite(material);
      group.add(sprite);
      sprites.push(sprite);
    }
    const place = (t) => {
      sprites.forEach((s, k) => {
        const puff = steamAt(k, t);
        const a = (k / STEAM_PUFFS) * Math.PI * 2;
        s.position.set(Math.cos(a) * puff.drift, puff.rise, Math.sin(a) * puff.drift);
        s.scale.set(puff.size, puff.size, 1);
        s.material.opacity = puff.opacity;
      });
    };
    place(0);
    district.moving.push(part('steam', group, place));
  }
}

