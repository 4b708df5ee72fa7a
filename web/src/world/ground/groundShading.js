// The scene's ground shading: a material per terrain tile, the wear on the ways' and pavements'
// materials, all at the scene's ground detail level and repainted with every look.

import * as THREE from 'three';
import { CPU_PAINTING_ANISOTROPY } from '../../core/painting.js';
import { NO_STRUCTURES } from '../build/chunks.js';
import { tileKey } from '../build/messages.js';
import { BASE_COVER } from '../sky/looks.js';
import { groundProgramKey, groundUniforms, setPalette, terrainMaterial, useLevel } from './groundPatch.js';
import { detailArrayState } from './detailTextures.js';
import { GROUND_LEVELS, groundLevelOf } from './levels.js';
import { patchWayWear, setLook } from './wayWear.js';

// Which wear each way material takes, by role and key.
const TRAFFIC_BANDS = new Set(['carriage', 'resi', 'service']);
function wearOf(role, key) {
  if (role === 'marking' || (role === 'route' && key === 'markings')) return { kind: 'paint' };
  if (role === 'band' || role === 'junction') return { kind: TRAFFIC_BANDS.has(key) ? 'traffic' : 'path' };
  if (role === 'kerb') return { kind: 'path', dust: false };
  if (role === 'busLane') return { kind: 'traffic' };
  if (role === 'route') return { kind: key === 'road' ? 'traffic' : 'path' };
  return null;
}

// A pack's paved ground colour: its own, or the mean of the average colours of its pavings' looks;
// none without.
export function packPavedColour(provider, vernacular) {
  const pack = vernacular ? provider.vernacular_pack?.(vernacular) : null;
  if (!pack) return null;
  if (Array.isArray(pack.pavedGround) && pack.pavedGround.length === 3) return pack.pavedGround;
  const looks = Object.values(pack.pavings ?? {}).map((look) => look?.average).filter((c) => Array.isArray(c) && c.length === 3);
  if (looks.length === 0) return null;
  return [0, 1, 2].map((ch) => looks.reduce((sum, c) => sum + c[ch], 0) / looks.length);
}

export class GroundShading {
  constructor(scene, { provider = NO_STRUCTURES } = {}) {
    this.scene = scene;
    this.provider = provider;
    this.level = scene.groundTier?.level ?? groundLevelOf('standard');
    this.tiles = new Set();
    this.worn = new Set();
    this.coverByKey = new Map((scene.world?.cover ?? []).map((c) => [tileKey(c.kind, c.tile_x, c.tile_z), c]));
    this.pavements = null;
    this.look = null;
    this.setPaintsOnCpu(scene.paintsOnCpu);
  }

  // A processor filtering the detail array anisotropically (llvmpipe) takes seconds a frame.
  setPaintsOnCpu(on) {
    this.anisotropyCap = on === true ? CPU_PAINTING_ANISOTROPY : Infinity;
    useLevel(this.level, this.anisotropyCap);
  }

  // The material of a terrain tile ({ kind, tile_x, tile_z, … }).
  tileMaterial(tile) {
    const cover = this.coverByKey.get(tileKey(tile.kind, tile.tile_x, tile.tile_z)) ?? null;
    const material = terrainMaterial({ tile, cover, level: this.level, arena: this.scene.arena === true });
    if (!cover && this.look) material.color.setRGB(...this.look.coverPalette.grass);
    this.tiles.add(material);
    material.addEventListener('dispose', () => this.tiles.delete(material));
    return material;
  }

  // The pavements' materials, one for the walking tops and one for the aprons.
  pavementMaterial(apron) {
    this.pavements ??= {
      pavement: this.wear(new THREE.MeshStandardMaterial({ name: 'pavement', color: 0x9a9690, roughness: 0.95, metalness: 0 }), { kind: 'path', ribbon: false }),
      apron: this.wear(new THREE.MeshStandardMaterial({ name: 'pavement-apron', color: 0x9a9690, roughness: 0.95, metalness: 0 }), { kind: 'path', ribbon: false }),
    };
    return apron ? this.pavements.apron : this.pavements.pavement;
  }

  wear(material, { kind, dust = true, ribbon = true }) {
    patchWayWear(material, kind, { level: this.level, dust, ribbon });
    this.worn.add(material);
    return material;
  }

  // The ways' materials by role take the wear or the paint.
  wearWays(materials) {
    for (const role of ['band', 'junction', 'kerb', 'marking', 'busLane', 'route']) {
      const value = materials[role];
      const entries = value?.isMaterial ? [[null, value]] : Object.entries(value ?? {});
      for (const [key, material] of entries) {
        const wear = wearOf(role, key);
        if (wear) this.wear(material, wear);
      }
    }
  }

  setLevel(value) {
    this.level = groundLevelOf(value);
    useLevel(this.level, this.anisotropyCap);
    for (const m of this.tiles) m.setLevel(this.level);
    for (const m of this.worn) m.setWearLevel(this.level);
  }

  paint(look) {
    this.look = look;
    const water = this.scene.water === 'basic' ? null : look.waterPalette?.bed ?? null;
    setPalette(look, { base: BASE_COVER, water, paved: packPavedColour(this.provider, this.scene.vernacular) });
    for (const m of this.tiles) if (!m.map) m.color.setRGB(...look.coverPalette.grass);
    setLook(look);
  }

  // What the ground compiles: the terrain's program keys, the wear's, and the detail array.
  programs() {
    const keys = (set) => [...new Set([...set].map((m) => m.customProgramCacheKey()))].sort();
    return { level: GROUND_LEVELS[this.level], terrain: keys(this.tiles), wear: keys(this.worn), detailArray: detailArrayState() };
  }

  // The shared uniforms as numbers: the cover palette by class, the distant colours, the textures.
  get uniforms() {
    return groundUniforms;
  }

  dispose() {
    for (const m of Object.values(this.pavements ?? {})) m.dispose();
    this.tiles.clear();
    this.worn.clear();
  }
}

export const GROUND_STEP = Object.freeze({
  name: 'ground',
  build(scene) {
    scene.ground = new GroundShading(scene, { provider: scene.structureProvider ?? NO_STRUCTURES });
    if (scene.ways) scene.ground.wearWays(scene.ways.materials);
    scene.recolourOnLook((look) => scene.ground.paint(look));
  },
  // The tier table's ground row.
  setGroundLevel(scene, tier) {
    scene.ground?.setLevel(tier.level);
  },
  setPaintsOnCpu(scene, on) {
    scene.ground?.setPaintsOnCpu(on);
  },
  setWaterQuality(scene) {
    if (scene.ground?.look) scene.ground.paint(scene.ground.look);
  },
  dispose(scene) {
    scene.ground?.dispose();
    scene.ground = null;
  },
});

export { groundProgramKey };
