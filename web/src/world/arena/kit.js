// The district's material kit, one per world: facades by style and colour with their window
// textures, concrete, glow and glowing signs, and the painted textures the pieces share. Walls
// and glow remember their base colour, so that each look colours them from it.

import * as THREE from 'three';
import { Bytes } from './paint.js';
import { paintAdvert, paintChevron, paintInfieldGrid, paintLabelAtlas, paintSign, paintWindows, WINDOW_STYLES } from './textures.js';

// A texture of painted bytes, the top row at the top.
export function bytesTexture(bytes, { repeat = false, colour = true } = {}) {
  const { width, height, data } = bytes;
  const flipped = new Uint8Array(data.length);
  const row = width * 4;
  for (let y = 0; y < height; y++) flipped.set(data.subarray(y * row, (y + 1) * row), (height - 1 - y) * row);
  const texture = new THREE.DataTexture(flipped, width, height, THREE.RGBAFormat);
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  if (repeat) texture.wrapS = texture.wrapT = THREE.RepeatWrapping;
  if (colour) texture.colorSpace = THREE.SRGBColorSpace;
  texture.needsUpdate = true;
  return texture;
}

export function defaultCanvas(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height);
  if (typeof document !== 'undefined') {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  }
  return null;
}

function canvasTexture(canvas) {
  const texture = new THREE.CanvasTexture(canvas);
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.needsUpdate = true;
  return texture;
}

const colourOf = (c) => (c instanceof THREE.Color ? c.clone() : new THREE.Color(c));

export class ArenaKit {
  // makeCanvas(width, height) → a canvas, or null where there is none (node).
  constructor({ makeCanvas = defaultCanvas } = {}) {
    this.makeCanvas = makeCanvas;
    this.windows = new Map();
    this.materials = new Map();
    this.walls = [];
    this.glows = [];
    this.textures = new Map();
  }

  windowTextures(style) {
    let found = this.windows.get(style);
    if (!found) {
      const { colour, lit } = paintWindows(style);
      found = { map: bytesTexture(colour, { repeat: true }), emissiveMap: bytesTexture(lit, { repeat: true }) };
      this.windows.set(style, found);
    }
    return found;
  }

  keep(key, make) {
    let m = this.materials.get(key);
    if (!m) {
      m = make();
      m.name = key;
      this.materials.set(key, m);
    }
    return m;
  }

  facade(style, colour) {
    if (!WINDOW_STYLES.includes(style)) throw new Error(`there is no facade style ${style}`);
    return this.keep(`facade:${style}:${new THREE.Color(colour).getHexString()}`, () => {
      const { map, emissiveMap } = this.windowTextures(style);
      const m = new THREE.MeshStandardMaterial({ color: colourOf(colour), roughness: 0.55, metalness: 0.35, map, emissiveMap, emissive: 0xffffff, emissiveIntensity: 1 });
      m.userData.base = colourOf(colour);
      m.userData.windows = true;
      this.walls.push(m);
      return m;
    });
  }

  concrete(name, colour, { roughness = 0.6, metalness = 0.3 } = {}) {
    return this.keep(`concrete:${name}`, () => {
      const m = new THREE.MeshStandardMaterial({ color: colourOf(colour), roughness, metalness });
      m.userData.base = colourOf(colour);
      this.walls.push(m);
      return m;
    });
  }

  // An unlit material, kept by name; options go to the material (opacity, blending, side …).
  glow(name, colour, options = {}) {
    return this.keep(`glow:${name}`, () => {
      const m = new THREE.MeshBasicMaterial({ color: colourOf(colour), ...options });
      m.userData.base = colourOf(colour);
      this.glows.push(m);
      return m;
    });
  }

  sign(name, texture) {
    return this.glow(`sign:${name}`, '#ffffff', { map: texture, side: THREE.DoubleSide });
  }

  // A texture made once by key.
  texture(key, make) {
    let t = this.textures.get(key);
    if (!t) {
      t = make();
      this.textures.set(key, t);
    }
    return t;
  }

  signTexture(glyphs, colour, seed) {
    return this.texture(`sign:${glyphs}:${colour}:${seed}`, () => bytesTexture(paintSign(glyphs, colour, seed)));
  }

  advertTexture(design, seed) {
    return this.texture(`advert:${design % 4}:${seed % 7}`, () => bytesTexture(paintAdvert(design, seed % 7)));
  }

  get chevronTexture() {
    return this.texture('chevron', () => bytesTexture(paintChevron()));
  }

  get infieldGridTexture() {
    return this.texture('infield', () => bytesTexture(paintInfieldGrid(), { repeat: true }));
  }

  get labelAtlas() {
    return this.texture('labels', () => {
      const painted = paintLabelAtlas(this.makeCanvas(512, 512));
      return painted instanceof Bytes ? bytesTexture(painted) : canvasTexture(painted);
    });
  }

  // Colours every wall and glow material for a look: walls base × tint × exposure, their windows
  // at the look's window glow; glow base × the after-dark glow gain.
  applyLook(look) {
    const tint = look?.paletteTint ?? [1, 1, 1];
    const exposure = Number.isFinite(look?.exposure) ? look.exposure : 1;
    const windows = Number.isFinite(look?.windowEmissive) ? look.windowEmissive : 0;
    const gain = Number.isFinite(look?.glowGain) ? look.glowGain : 1;
    for (const m of this.walls) {
      const base = m.userData.base;
      m.color.setRGB(base.r * tint[0] * exposure, base.g * tint[1] * exposure, base.b * tint[2] * exposure);
      if (m.userData.windows) m.emissiveIntensity = windows;
    }
    for (const m of this.glows) m.color.copy(m.userData.base).multiplyScalar(gain);
  }

  dispose() {
    for (const { map, emissiveMap } of this.windows.values()) {
      map.dispose();
      emissiveMap.dispose();
    }
    for (const t of this.textures.values()) t.dispose();
    for (const m of this.materials.values()) m.dispose();
    this.windows.clear();
    this.textures.clear();
    this.materials.clear();
    this.walls.length = 0;
    this.glows.length = 0;
  }
}
