// The props' entry of the scene's content table: what the streamer's props layer placed becomes
// the kinds' meshes, the lamps, their plates and the tree pits; trees go to the tree field and
// street furniture to its own step.

import { BUILDING_DETAILS } from '../tiers.js';
import { buildKindMeshes, makePropMaterials, recolourProps } from './kinds.js';
import { lampFootLookup } from './lamps/foot.js';
import { buildLampMeshes, cutToSeen, GLOW_PER_WINDOW, lampGlass, lampMetal } from './lamps/meshes.js';
import { groundLookup, TREE_KINDS } from './place.js';
import { buildPlates, disposePlates, platePlaces } from './plates.js';
import { placePit, TreePits } from './pits/pits.js';
import { pitColours, pitStyleLookup } from './pits/styles.js';

const tintOf = (look) => (look?.paletteTint ?? [1, 1, 1]).map((v) => v * (look?.exposure ?? 1));

export class SceneProps {
  constructor(scene) {
    this.scene = scene;
    this.materials = makePropMaterials();
    this.metal = lampMetal();
    this.glass = lampGlass();
    this.kindMeshes = [];
    this.lamps = [];
    this.lampGeometries = [];
    this.pits = null;
    this.plates = null;
    this.platePlaces = null;
    this.unseenMode = scene.drawUnseen === true;
    this.tint = [1, 1, 1];
    this.installed = false;
    this.ground = null;
    this.foot = null;
  }

  get world() {
    return this.scene.world;
  }

  // Each kind's material, recoloured with every look.
  get propMaterials() {
    return this.materials;
  }

  // The lookups read the pavement arrays: made while they are whole, and kept.
  groundAt() {
    this.ground ??= groundLookup(this.world);
    return this.ground;
  }

  lampFootAt(x, z) {
    this.foot ??= lampFootLookup(this.world, { groundAt: this.groundAt() });
    return this.foot(x, z);
  }

  recolour(look) {
    recolourProps(this.materials, look);
    this.glass.emissiveIntensity = (look?.windowEmissive ?? 0) * GLOW_PER_WINDOW;
    this.tint = tintOf(look);
    this.pits?.setLook(this.tint);
  }

  install(placed) {
    const { scene } = this;
    this.release();
    this.installed = true;
    this.kindMeshes = buildKindMeshes(placed, this.materials);
    if (this.kindMeshes.length > 0) scene.add('props', ...this.kindMeshes);
    const trees = placed.filter((p) => TREE_KINDS.includes(p.kind));
    scene.setPlacedTrees(trees);
    scene.setStreetFurniture(placed.filter((p) => p.kind === 'furniture'), scene.world?.railings ?? []);
    const lamps = buildLampMeshes(placed, { footAt: (x, z) => this.lampFootAt(x, z), metal: this.metal, glass: this.glass });
    this.lamps = lamps.meshes;
    this.lampGeometries = lamps.geometries;
    cutToSeen(this.lamps, this.unseenMode);
    if (this.lamps.length > 0) scene.add('furniture', ...this.lamps);
    this.installPits(trees.filter((t) => t.pit !== undefined));
    this.placeLampPlates();
    this.showPlates();
    scene.hazeEveryFoggedMaterial();
  }

  installPits(trees) {
    const lookup = pitStyleLookup(this.scene.structureProvider?.PavingCatalogue ?? null);
    const refused = new Set();
    const placed = [];
    for (const tree of trees) {
      try {
        const pit = placePit(tree, this.groundAt(), lookup);
        if (pit) placed.push(pit);
      } catch (err) {
        // One line per unknown style; the style's pits are left out, the rest are drawn.
        if (!refused.has(err.message)) this.scene.log.warn?.(err.message);
        refused.add(err.message);
      }
    }
    if (placed.length === 0) return;
    this.pits = new TreePits(placed, pitColours(this.pack()));
    this.pits.setLook(this.tint);
    this.scene.add('trees', ...this.pits.meshes);
  }

  // The vernacular pack, for its tree pit colours.
  pack() {
    const { registry } = this.scene.streamer;
    try {
      return registry.has('vernacularPack') ? registry.part('vernacularPack')(this.scene.vernacular) : null;
    } catch {
      return null;
    }
  }

  // Where the plates go, found once while the pavement arrays are whole; when the streamer lets
  // go of them, the lookups' copies of the paving go too.
  placeLampPlates({ lettingGo = false } = {}) {
    this.platePlaces ??= platePlaces(this.world, (x, z) => this.lampFootAt(x, z));
    if (lettingGo) {
      this.ground = null;
      this.foot = null;
    }
  }

  get platesWanted() {
    return BUILDING_DETAILS[this.scene.detail]?.lampPlates === true;
  }

  showPlates() {
    disposePlates(this.plates);
    this.plates = null;
    if (!this.installed || !this.platesWanted || !this.platePlaces) return;
    this.plates = buildPlates(this.platePlaces.filter((p) => this.unseenMode || !p.unseen));
    if (this.plates) this.scene.add('furniture', this.plates);
  }

  setBuildingDetail() {
    if (this.platesWanted !== (this.plates !== null)) this.showPlates();
  }

  follow() {
    const unseen = this.scene.drawUnseen === true;
    if (unseen !== this.unseenMode) {
      this.unseenMode = unseen;
      cutToSeen(this.lamps, unseen);
      if (this.plates) this.showPlates();
    }
    this.pits?.follow(this.scene.camera.position);
  }

  lampInstanceCounts() {
    return Object.fromEntries(this.lamps.map((mesh) => [mesh.name, mesh.count]));
  }

  lampPlateCount() {
    return this.plates?.userData.plates ?? 0;
  }

  release() {
    for (const mesh of [...this.kindMeshes, ...this.lamps]) {
      mesh.removeFromParent();
      mesh.dispose?.();
    }
    for (const mesh of this.kindMeshes) mesh.geometry.dispose();
    for (const geometry of this.lampGeometries) geometry.dispose();
    this.kindMeshes = [];
    this.lamps = [];
    this.lampGeometries = [];
    this.pits?.dispose();
    this.pits = null;
    disposePlates(this.plates);
    this.plates = null;
    this.installed = false;
  }

  dispose() {
    this.release();
    for (const material of [...Object.values(this.materials), this.metal, this.glass]) material.dispose();
  }
}

export const PROPS_STEP = Object.freeze({
  name: 'props',
  build(scene) {
    scene.props = new SceneProps(scene);
    scene.recolourOnLook((look) => scene.props.recolour(look));
  },
  installProps(scene, placed) {
    scene.props.install(placed);
  },
  releaseProps(scene) {
    scene.props.release();
  },
  placeLampPlates(scene) {
    scene.props.placeLampPlates({ lettingGo: true });
  },
  setBuildingDetail(scene) {
    scene.props.setBuildingDetail();
  },
  followTrees(scene) {
    scene.props.follow();
  },
  dispose(scene) {
    scene.props?.dispose();
    scene.props = null;
  },
});

// Street furniture and railings: setStreetFurniture(scene, items, railings) lands here once they
// are drawn.
export const STREET_FURNITURE_STEP = Object.freeze({ name: 'street-furniture' });
