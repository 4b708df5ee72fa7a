// What a set piece builds with: its own frame (standing on the ground at its position, turned by
// its rotation), its seeded random stream and accent, and helpers that add boxes, cylinders,
// instances and the parts the merge leaves alone.

import * as THREE from 'three';
import { accentOf, mulberry32 } from '../paint.js';
import { DARK_UV } from '../textures.js';

const FACADE_REPEAT_M = 12;
const geometries = new Map();

// A geometry made once by key (the pieces share their unit shapes).
export function shared(key, make) {
  let g = geometries.get(key);
  if (!g) {
    g = make();
    g.userData.shape = key;
    geometries.set(key, g);
  }
  return g;
}

// A box standing on y = 0 whose side faces repeat the window texture every 12 m and whose top
// and bottom show a dark texel.
export function facadeBoxGeometry(w, h, d) {
  const positions = [];
  const normals = [];
  const uvs = [];
  const index = [];
  const x = w / 2;
  const z = d / 2;
  const face = (corners, normal, uv) => {
    const b = positions.length / 3;
    for (let i = 0; i < 4; i++) {
      positions.push(...corners[i]);
      normals.push(...normal);
      uvs.push(...uv[i]);
    }
    index.push(b, b + 1, b + 2, b, b + 2, b + 3);
  };
  const side = (along) => [[0, 0], [along / FACADE_REPEAT_M, 0], [along / FACADE_REPEAT_M, h / FACADE_REPEAT_M], [0, h / FACADE_REPEAT_M]];
  const dark = [DARK_UV, DARK_UV, DARK_UV, DARK_UV];
  face([[-x, 0, z], [x, 0, z], [x, h, z], [-x, h, z]], [0, 0, 1], side(w));
  face([[x, 0, -z], [-x, 0, -z], [-x, h, -z], [x, h, -z]], [0, 0, -1], side(w));
  face([[x, 0, z], [x, 0, -z], [x, h, -z], [x, h, z]], [1, 0, 0], side(d));
  face([[-x, 0, -z], [-x, 0, z], [-x, h, z], [-x, h, -z]], [-1, 0, 0], side(d));
  face([[-x, h, z], [x, h, z], [x, h, -z], [-x, h, -z]], [0, 1, 0], dark);
  face([[-x, 0, -z], [x, 0, -z], [x, 0, z], [-x, 0, z]], [0, -1, 0], dark);
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute(normals, 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
  g.setIndex(index);
  return g;
}

// The unit box standing on y = 0, scaled per use.
export const unitBox = () => shared('box', () => new THREE.BoxGeometry(1, 1, 1).translate(0, 0.5, 0));
export const unitCylinder = (segments = 16) => shared(`cylinder:${segments}`, () => new THREE.CylinderGeometry(0.5, 0.5, 1, segments).translate(0, 0.5, 0));
export const unitSphere = () => shared('sphere', () => new THREE.SphereGeometry(1, 12, 8));
export const unitCircle = () => shared('circle', () => new THREE.CircleGeometry(1, 16));
export const unitPlane = () => shared('plane', () => new THREE.PlaneGeometry(1, 1));
export const ring = (radius, tube) => shared(`torus:${radius}:${tube}`, () => new THREE.TorusGeometry(radius, tube, 6, 32).rotateX(Math.PI / 2));

export const BLINKER_RADIUS_M = 0.45;

export class PieceContext {
  // piece: the set piece; district: { kit, ground(x, z), blinker (the shared material),
  // moving (list of moving parts), buildings (for the data streams) }.
  constructor(piece, district) {
    this.piece = piece;
    this.district = district;
    this.kit = district.kit;
    const [x, z] = piece.position;
    // A size that is missing, not a number or below nought reads as nought.
    this.size = [0, 1, 2].map((i) => (Number.isFinite(piece.size?.[i]) ? Math.max(0, piece.size[i]) : 0));
    this.random = mulberry32(Number.isFinite(piece.variant) ? piece.variant : 0);
    this.accent = accentOf(piece.accent);
    this.group = new THREE.Group();
    this.group.name = `piece-${piece.kind}`;
    this.group.position.set(x, district.groundAt(x, z), z);
    this.group.rotation.y = Number.isFinite(piece.rotation_rad) ? piece.rotation_rad : 0;
  }

  // A random whole number in [lo, hi].
  int(lo, hi) {
    return lo + Math.min(hi - lo, Math.floor(this.random() * (hi - lo + 1)));
  }

  between(lo, hi) {
    return lo + this.random() * (hi - lo);
  }

  choose(list) {
    return list[Math.min(list.length - 1, Math.floor(this.random() * list.length))];
  }

  mesh(geometry, material, x = 0, y = 0, z = 0, { scale = null, ry = 0, rx = 0, rz = 0, parent = this.group } = {}) {
    const m = new THREE.Mesh(geometry, material);
    m.position.set(x, y, z);
    m.rotation.set(rx, ry, rz);
    if (scale) m.scale.set(...scale);
    parent.add(m);
    return m;
  }

  // A box w × h × d standing at (x, y, z).
  box(material, w, h, d, x = 0, y = 0, z = 0, options = {}) {
    return this.mesh(unitBox(), material, x, y, z, { ...options, scale: [w, h, d] });
  }

  facade(style, colour, w, h, d, x = 0, y = 0, z = 0, ry = 0) {
    return this.mesh(facadeBoxGeometry(w, h, d), this.kit.facade(style, colour), x, y, z, { ry });
  }

  cylinder(material, radius, h, x = 0, y = 0, z = 0, segments = 16) {
    return this.mesh(unitCylinder(segments), material, x, y, z, { scale: [radius * 2, h, radius * 2] });
  }

  glowBox(w, h, d, x, y, z, colour = this.accent) {
    return this.box(this.kit.glow(`accent:${colour}`, colour), w, h, d, x, y, z);
  }

  blinker(x, y, z) {
    return this.mesh(unitSphere(), this.district.blinker, x, y, z, { scale: [BLINKER_RADIUS_M, BLINKER_RADIUS_M, BLINKER_RADIUS_M] });
  }

  // Instances of one geometry and material: matrices in the piece's frame, with optional colours.
  instances(geometry, material, placements, name = 'instances') {
    if (placements.length === 0) return null;
    const mesh = new THREE.InstancedMesh(geometry, material, placements.length);
    mesh.name = name;
    const m = new THREE.Matrix4();
    const q = new THREE.Quaternion();
    const e = new THREE.Euler();
    placements.forEach((p, i) => {
      m.compose(new THREE.Vector3(...p.at), q.setFromEuler(e.set(0, p.ry ?? 0, 0)), new THREE.Vector3(...(p.scale ?? [1, 1, 1])));
      mesh.setMatrixAt(i, m);
      if (p.colour) mesh.setColorAt(i, new THREE.Color(p.colour));
    });
    mesh.instanceMatrix.needsUpdate = true;
    if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
    this.group.add(mesh);
    return mesh;
  }

  // Something the merge leaves as it is (lights, sprites, points, moving parts), in this frame.
  keep(object) {
    object.userData.keep = true;
    this.group.add(object);
    return object;
  }

  // A glowing vertical sign of `glyphs` glyphs, `width` wide, facing +z, its bottom at y.
  sign(glyphs, colour, width, x, y, z, ry = 0) {
    const texture = this.kit.signTexture(glyphs, colour, this.int(0, 9));
    const height = (width * texture.image.height) / texture.image.width;
    this.mesh(unitPlane(), this.kit.sign(`${glyphs}:${colour}:${texture.uuid}`, texture), x, y + height / 2, z, { ry, scale: [width, height, 1] });
    return height;
  }

  // The glyph count whose sign, `width` wide, is at most `tall` metres.
  glyphsFor(width, tall) {
    return Math.max(1, Math.floor(((tall / width) * 64 - 20) / 54));
  }

  advert(width, height, x, y, z, ry = 0) {
    const texture = this.kit.advertTexture(this.int(0, 3), this.int(0, 6));
    return this.mesh(unitPlane(), this.kit.sign(`advert:${texture.uuid}`, texture), x, y + height / 2, z, { ry, scale: [width, height, 1] });
  }

  // The podium of a tower w × d: a grid-facade box 4.2 m tall, its accent strip at 4.3 m and,
  // with probability 0.6, an advertisement on its front.
  podium(w, d) {
    this.facade('grid', '#15171e', w + 0.6, 4.2, d + 0.6);
    this.glowBox(w + 2.4, 0.25, d + 2.4, 0, 4.3, 0);
    if (this.random() < 0.6) {
      const aw = Math.min(0.6 * w, 8);
      this.advert(aw, 2.4, 0, 2.2 - 1.2, d / 2 + 0.32);
    }
    return 4.2;
  }
}
