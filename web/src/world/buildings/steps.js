// The buildings' entries of the scene's content table: the materials of the world's slots and
// the window glass, the roof stones that come with each chunk, and the skyline group.

import { tierOf } from '../tiers.js';
import { BuildingMaterials } from './materials.js';
import { RoofStones } from './roofStones.js';
import { SkylineGroup } from './skyline.js';
import { skylineColoursOf, WindowGlass } from './windowGlass.js';
import { DEFAULT_WINDOW_LOOK } from './windowLook.js';

export const glassLevelOf = (detail) => tierOf('buildingDetail', detail, 'standard').glassLevel;

// The world's building materials, made on first need from the chunk builder's own slot index
// (so a delivered slot number means the same here as in the worker); null without a pack.
export function buildingMaterialsOf(scene) {
  if (scene.buildingMaterials !== undefined) return scene.buildingMaterials;
  const { streamer } = scene;
  const builder = streamer.hasPack ? streamer.chunkBuilder() : null;
  const index = builder?.materials;
  if (!index || typeof index.slot !== 'function') {
    scene.buildingMaterials = null;
    return null;
  }
  const { registry } = streamer;
  const pictures = registry.has('packTextures') ? registry.part('packTextures')(builder.pack) : null;
  scene.windowLook ??= DEFAULT_WINDOW_LOOK;
  scene.windowGlass ??= new WindowGlass({ look: scene.windowLook });
  const archetypes = builder.pack?.archetypes ?? [];
  scene.buildingMaterials = new BuildingMaterials({
    pack: builder.pack,
    index,
    pictures,
    glass: scene.windowGlass,
    levelOf: () => glassLevelOf(scene.detail),
    landmarkMaterial: (name) => scene.landmarkMaterial?.(name) ?? null,
    pavementMaterial: () => scene.ground?.pavementMaterial?.(false) ?? null,
    laidPatch: scene.laidMasonryPatch ?? scene.structureProvider?.laid_masonry_patch?.(builder.pack) ?? null,
    laidWalls: archetypes.some((a) => a?.laid === true || a?.bond !== undefined),
    laidSmooth: (builder.inputs?.viaducts ?? []).length > 0,
  });
  scene.skylineColours = skylineColoursOf(builder.pack);
  if (scene.fittedLook) followLook(scene, scene.fittedLook);
  return scene.buildingMaterials;
}

const tinted = (c, look) => c.map((v, i) => v * look.paletteTint[i] * look.exposure);

function followLook(scene, look) {
  scene.buildingMaterials?.recolour(look);
  const glass = scene.windowGlass;
  if (glass) {
    const { street, skyline } = scene.skylineColours ?? { street: [0.5, 0.5, 0.5], skyline: [] };
    glass.setSky(look, look.skyGlow ?? [0, 0, 0], street, skyline);
    glass.setInteriorLight(tinted(look.hemisphereSky, look), look.hemisphereIntensity);
  }
  scene.roofStones?.recolour(look);
  scene.skylineGroup?.followLook();
}

export const BUILDINGS_STEP = Object.freeze({
  name: 'buildings',
  build(scene) {
    scene.recolourOnLook((look) => followLook(scene, look));
  },
  // A new window look: every building material and the glass follow it.
  setWindowLook(scene, look) {
    scene.windowLook = look;
    scene.windowGlass?.setLook(look);
    if (scene.buildingMaterials) for (const material of scene.buildingMaterials.bySlot.values()) if (material.userData.kind === 'glass') scene.buildingMaterials.applyLevel(material);
    if (scene.fittedLook) followLook(scene, scene.fittedLook);
  },
  setBuildingDetail(scene) {
    scene.buildingMaterials?.setLevel();
  },
  installChunkParts(scene, key, delivery) {
    if (!(delivery?.roofStones?.length > 0)) return;
    scene.roofStones ??= new RoofStones(scene);
    scene.roofStones.install(key, delivery.roofStones);
    if (scene.fittedLook) scene.roofStones.recolour(scene.fittedLook);
  },
  evictChunkParts(scene, key) {
    scene.roofStones?.evict(key);
  },
  dispose(scene) {
    scene.roofStones?.dispose();
    scene.roofStones = null;
    scene.buildingMaterials?.dispose();
    scene.buildingMaterials = undefined;
    scene.windowGlass?.dispose();
    scene.windowGlass = null;
  },
});

export const SKYLINE_STEP = Object.freeze({
  name: 'skyline',
  installSkyline(scene, delivery) {
    scene.skylineGroup?.dispose();
    const materials = buildingMaterialsOf(scene);
    const materialOf = (slot) => materials?.chunkMaterial(slot)?.material ?? scene.streamer.layer('chunks').slotOf(slot).material;
    scene.skylineGroup = new SkylineGroup(delivery, materialOf);
    scene.add('skyline', scene.skylineGroup.group);
    scene.skylineGroup.followLook();
    scene.skylineGroup.showFor([...scene.streamer.chunks.keys()]);
  },
  skylineChunksDrawn(scene, keys) {
    scene.skylineGroup?.showFor(keys);
  },
  dispose(scene) {
    scene.skylineGroup?.dispose();
    scene.skylineGroup = null;
  },
});
