// The building materials of one view: one material per slot of the world's slot index, so a
// chunk draws in one call per slot. Textures are made once per view from the pack's painters;
// every material follows the look (colour × palette tint × exposure, emissive × window glow).

import * as THREE from 'three';
import { PLAIN_GLASS } from '../tiers.js';

// Roughness, metalness and the rest, by slot kind.
export const KIND_TABLE = Object.freeze({
  wall: Object.freeze({ roughness: 0.95, metalness: 0, map: 'facade', wrap: 'repeat' }),
  door: Object.freeze({ roughness: 0.8, metalness: 0, map: 'door', wrap: 'clamp' }),
  roof: Object.freeze({ roughness: 0.9, metalness: 0, map: 'roof', wrap: 'repeat' }),
  glass: Object.freeze({ roughness: PLAIN_GLASS.roughness, metalness: PLAIN_GLASS.metalness, map: 'glazing', wrap: 'clamp', vertexColors: false }),
  railing: Object.freeze({ roughness: 0.6, metalness: 0.2, map: 'railing', wrap: 'repeat', transparent: true, depthWrite: false, side: 'double' }),
  ornament: Object.freeze({ roughness: 0.95, metalness: 0, map: 'ornament', wrap: 'across' }),
  kit: Object.freeze({ roughness: null, metalness: null }),
  zinc: Object.freeze({ roughness: 0.6, metalness: 0.25, map: 'zinc', wrap: 'repeat' }),
  signage: Object.freeze({ roughness: 0.5, metalness: 0.3, map: 'signage', wrap: 'clamp', alphaTest: 0.5, anisotropy: 8 }),
});

// The landmark slots the view resolves itself; "jet", "screen" and "mural-{n}" come from the
// landmark pack's hook, and any other name takes the pack's smooth wall.
export const LANDMARK_GLASS = Object.freeze({ roughness: 0.15, metalness: 0.4 });
export const CLEAR_GLASS = Object.freeze({ roughness: 0.08, metalness: 0.1, opacity: 0.2 });

// Glazings whose colour the glazing texture carries: their glass is white.
export const PAINTED_GLAZINGS = Object.freeze(['shop', 'six-over-six', 'two-over-two', 'casement']);

export function glazingsOf(pack) {
  const out = (pack?.windowStyles ?? []).map((s) => s?.glazing).filter((g) => typeof g === 'string');
  if (typeof pack?.shopfrontGlazing === 'string') out.push('shop');
  return out;
}

export function glassColourOf(pack) {
  if (glazingsOf(pack).some((g) => PAINTED_GLAZINGS.includes(g))) return [1, 1, 1];
  const c = pack?.windowColour;
  return Array.isArray(c) && c.length === 3 ? [...c] : [0, 0, 0];
}

// A painted picture ({ width, height, data: RGBA bytes }, or a canvas) as a texture with mipmaps,
// trilinear minification and linear magnification.
export function textureOf(picture, wrap = 'repeat', anisotropy = 1) {
  if (!picture) return null;
  const texture = picture.data ? new THREE.DataTexture(picture.data, picture.width, picture.height, THREE.RGBAFormat) : new THREE.CanvasTexture(picture);
  const repeat = THREE.RepeatWrapping;
  const clamp = THREE.ClampToEdgeWrapping;
  texture.wrapS = wrap === 'clamp' ? clamp : repeat;
  texture.wrapT = wrap === 'repeat' ? repeat : clamp;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  texture.anisotropy = anisotropy;
  texture.colorSpace = THREE.SRGBColorSpace;
  if (picture.data) texture.flipY = false;
  texture.needsUpdate = true;
  return texture;
}

const setColour = (colour, rgb, k = [1, 1, 1], e = 1) => colour.setRGB(rgb[0] * k[0] * e, rgb[1] * k[1] * e, rgb[2] * k[2] * e);

export class BuildingMaterials {
  // index: the world's MaterialSlotIndex; pictures: what pack_textures(pack) painted (or null);
  // glass: the view's WindowGlass; levelOf(): the glass level now; landmarkMaterial(name): the
  // landmark pack's material of a slot it owns; pavementMaterial(): the ground's pavement material;
  // laidPatch(material): the pack's laid-masonry patch; laidWalls / laidSmooth: where it applies.
  constructor({ pack, index, pictures = null, glass = null, levelOf = () => 0, landmarkMaterial = () => null, pavementMaterial = () => null, laidPatch = null, laidWalls = false, laidSmooth = false }) {
    this.pack = pack ?? {};
    this.index = index;
    this.pictures = pictures ?? {};
    this.glass = glass;
    this.levelOf = levelOf;
    this.landmarkMaterial = landmarkMaterial;
    this.pavementMaterial = pavementMaterial;
    this.laidPatch = laidPatch;
    this.laidWalls = laidWalls;
    this.laidSmooth = laidSmooth;
    this.glassColour = glassColourOf(this.pack);
    this.bySlot = new Map();
    this.textures = new Map();
    this.shared = new Map();
    this.look = null;
    if (glass) glass.setGlazing(Math.max(1, this.pictures.glazingCells ?? glazingsOf(this.pack).length));
  }

  // One texture per picture name (and per facade style), made on first use.
  texture(name, wrap, anisotropy = 1, key = name, arg = undefined) {
    if (!this.textures.has(key)) {
      const picture = typeof this.pictures[name] === 'function' ? this.pictures[name](arg) : this.pictures[name];
      this.textures.set(key, textureOf(picture, wrap, anisotropy));
    }
    return this.textures.get(key);
  }

  // The material of one slot: whether the laid-masonry patch applies is the caller's word.
  buildingMaterialFor(slot, laid = false) {
    const row = KIND_TABLE[slot.kind];
    if (!row) throw new Error(`building materials: a slot of kind ${slot.kind} has no material`);
    const kit = slot.kind === 'kit' ? slot.kit : null;
    const material = new THREE.MeshStandardMaterial({
      name: slot.name,
      color: 0xffffff,
      vertexColors: row.vertexColors !== false,
      roughness: kit ? kit.roughness : row.roughness,
      metalness: kit ? kit.metalness : row.metalness,
      flatShading: true,
      side: row.side === 'double' || kit?.doubleSided ? THREE.DoubleSide : THREE.FrontSide,
    });
    if (row.transparent) material.transparent = true;
    if (row.depthWrite === false) material.depthWrite = false;
    if (row.alphaTest) material.alphaTest = row.alphaTest;
    if (row.map === 'facade') material.map = this.texture('facade', row.wrap, 1, `facade:${slot.surface}`, slot.style);
    else if (row.map) material.map = this.texture(row.map, row.wrap, row.anisotropy ?? 1);
    if (slot.kind === 'glass') {
      material.color.setRGB(...this.glassColour);
      material.emissiveMap = this.texture('glazingMask', 'clamp');
      const lamp = this.pack.lampColour;
      material.emissive.setRGB(...(Array.isArray(lamp) && lamp.length === 3 ? lamp : [0, 0, 0]));
      this.glass?.patch(material, this.levelOf);
      this.applyLevel(material);
    }
    material.userData.slot = slot.index;
    material.userData.kind = slot.kind;
    material.userData.laid = laid;
    if (laid) this.laidPatch?.(material);
    return material;
  }

  // Metalness and roughness of the glass at the level: the plain glass at 0, else the look's.
  applyLevel(material) {
    const level = this.levelOf();
    const look = this.glass?.look;
    material.metalness = level === 0 || !look ? PLAIN_GLASS.metalness : 0;
    material.roughness = level === 0 || !look ? PLAIN_GLASS.roughness : look.reflection.roughness;
  }

  // A new glass level: the glass material's program key moves and it compiles again.
  setLevel() {
    for (const material of this.bySlot.values()) {
      if (material.userData.kind !== 'glass') continue;
      this.applyLevel(material);
      material.needsUpdate = true;
    }
  }

  // The material of a building slot, made on first use.
  materialOf(i) {
    if (!this.bySlot.has(i)) {
      const slot = this.index.slot(i);
      if (!slot || slot.landmark) return null;
      const laid = slot.kind === 'wall' && (this.laidWalls || (this.laidSmooth && slot.surface === 'smooth'));
      const material = this.buildingMaterialFor(slot, laid);
      this.bySlot.set(i, material);
      if (this.look) this.recolourOne(material, this.look);
    }
    return this.bySlot.get(i);
  }

  smoothWall() {
    return this.materialOf(this.index.walls.smooth ?? 0);
  }

  sharedMaterial(name, make) {
    if (!this.shared.has(name)) {
      const material = make();
      this.shared.set(name, material);
      if (this.look) this.recolourLandmark(name, material, this.look);
    }
    return this.shared.get(name);
  }

  landmarkSlot(name) {
    if (name === 'glass') return this.sharedMaterial('landmark-glass', () => new THREE.MeshStandardMaterial({ name: 'landmark-glass', color: 0xffffff, vertexColors: true, flatShading: true, ...LANDMARK_GLASS }));
    if (name === 'clear-glass') return this.sharedMaterial('clear-glass', () => new THREE.MeshStandardMaterial({ name: 'clear-glass', color: 0xffffff, vertexColors: true, transparent: true, depthWrite: false, side: THREE.DoubleSide, roughness: CLEAR_GLASS.roughness, metalness: CLEAR_GLASS.metalness, opacity: CLEAR_GLASS.opacity }));
    if (name === 'paving') return this.pavementMaterial() ?? this.smoothWall();
    if (name === 'jet' || name === 'screen' || /^mural-\d+$/.test(name)) return this.landmarkMaterial(name) ?? this.smoothWall();
    return this.smoothWall();
  }

  // What a delivered mesh of slot i is drawn with: { name, material, landmark, bridge }.
  chunkMaterial(i) {
    const slot = this.index.slot(i);
    if (!slot) return null;
    const material = slot.landmark ? this.landmarkSlot(slot.name) : this.materialOf(i);
    return { name: slot.name, material, landmark: slot.landmark === true, bridge: slot.bridge === true };
  }

  recolourOne(material, look) {
    const base = material.userData.kind === 'glass' ? this.glassColour : [1, 1, 1];
    setColour(material.color, base, look.paletteTint, look.exposure);
    material.emissiveIntensity = look.windowEmissive ?? 0;
  }

  recolourLandmark(name, material, look) {
    if (name === 'landmark-glass' || name === 'clear-glass') setColour(material.color, [1, 1, 1], look.paletteTint, look.exposure);
  }

  // Every building material, and the landmark glasses, coloured from the fitted look.
  recolour(look) {
    this.look = look;
    for (const material of this.bySlot.values()) this.recolourOne(material, look);
    for (const [name, material] of this.shared) this.recolourLandmark(name, material, look);
  }

  get materials() {
    return [...this.bySlot.values(), ...this.shared.values()];
  }

  dispose() {
    for (const material of this.materials) material.dispose();
    for (const texture of this.textures.values()) texture?.dispose();
    this.bySlot.clear();
    this.shared.clear();
    this.textures.clear();
  }
}
