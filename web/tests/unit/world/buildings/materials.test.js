import { describe, expect, it } from 'vitest';
import * as THREE from 'three';
import { BuildingMaterials, glassColourOf } from '../../../../src/world/buildings/materials.js';
import { MaterialSlotIndex } from '../../../../src/world/buildings/slots.js';
import { WindowGlass } from '../../../../src/world/buildings/windowGlass.js';
import { chunkMeshPlacement } from '../../../../src/world/stream/layers/chunks.js';
import { LOOKS } from '../../../../src/world/sky/looks.js';
import { TEST_PACK, testPackTextures } from '../../../support/structures.js';

const glazed = (...glazings) => ({ windowStyles: glazings.map((glazing) => ({ surface: 'render', glazing })), windowColour: [0.2, 0.3, 0.4] });

describe('the glass colour', () => {
  it.each([
    ['"casement" glazing: white', glazed('plain', 'casement'), [1, 1, 1]],
    ['"six-over-six": white', glazed('six-over-six'), [1, 1, 1]],
    ['a shopfront glazing: white', { ...glazed('grid'), shopfrontGlazing: 'shop' }, [1, 1, 1]],
    ['none of the four: the window colour', glazed('grid', 'mullion'), [0.2, 0.3, 0.4]],
    ['none and no window colour: black', { windowStyles: [{ glazing: 'grid' }] }, [0, 0, 0]],
  ])('%s', (_, pack, colour) => {
    expect(glassColourOf(pack)).toEqual(colour);
  });
});

function materialsOf(pack = TEST_PACK, world = { bridges: [{}], landmarks: [{}] }, level = 1, extra = {}) {
  const index = new MaterialSlotIndex(pack, world);
  const glass = new WindowGlass();
  const state = { level };
  const materials = new BuildingMaterials({ pack, index, pictures: testPackTextures(pack), glass, levelOf: () => state.level, ...extra });
  return { index, glass, materials, state };
}

describe('the building materials', () => {
  it('makes each slot by its kind\'s row, with its textures once per view', () => {
    const { index, materials } = materialsOf({ ...TEST_PACK, zincSeams: { spacingM: 0.4 }, archetypes: [{ cells: [{ element: { railing: true } }, { element: { signs: true } }] }] });
    const rows = index.slots.filter((s) => !s.landmark).map((slot) => {
      const m = materials.chunkMaterial(slot.index).material;
      return [slot.kind, m.roughness, m.metalness, m.vertexColors, m.flatShading, m.side === THREE.DoubleSide, m.transparent, Boolean(m.map)];
    });
    expect(rows).toEqual([
      ['wall', 0.95, 0, true, true, false, false, true],
      ['wall', 0.95, 0, true, true, false, false, true],
      ['wall', 0.95, 0, true, true, false, false, true],
      ['door', 0.8, 0, true, true, false, false, true],
      ['roof', 0.9, 0, true, true, false, false, true],
      // Glass at level 1: the look's reflection roughness, no metal.
      ['glass', 0.15, 0, false, true, false, false, true],
      ['railing', 0.6, 0.2, true, true, true, true, false],
      ['kit', 0.95, 0, true, true, false, false, false],
      ['kit', 0.95, 0, true, true, false, false, false],
      ['kit', 0.6, 0.2, true, true, false, false, false],
      ['kit', 0.6, 0.2, true, true, true, false, false],
      ['zinc', 0.6, 0.25, true, true, false, false, false],
      ['signage', 0.5, 0.3, true, true, false, false, false],
    ]);
    // One material per slot, and the two render walls' textures are one.
    expect(materials.chunkMaterial(0).material).toBe(materials.chunkMaterial(0).material);
    expect(materials.textures.size).toBe(new Set([...materials.textures.keys()]).size);
    expect(materials.chunkMaterial(index.walls.render).material.map).toBe(materials.texture('facade', 'repeat', 1, 'facade:render'));
    const glass = materials.chunkMaterial(index.glass).material;
    expect([glass.color.toArray(), glass.emissive.toArray(), Boolean(glass.emissiveMap)]).toEqual([[1, 1, 1], TEST_PACK.lampColour, true]);
    expect(materials.chunkMaterial(index.kits.iron)).toMatchObject({ name: 'iron', bridge: true, landmark: false });
  });

  it('resolves the landmark slots to the shared landmark materials, the pavement and the smooth wall', () => {
    const paving = new THREE.MeshStandardMaterial({ name: 'paving' });
    const jet = new THREE.MeshBasicMaterial({ name: 'jet' });
    const { index, materials } = materialsOf(TEST_PACK, { landmarks: [{}] }, 1, { pavementMaterial: () => paving, landmarkMaterial: (name) => (name === 'jet' ? jet : null) });
    const of = (name) => materials.chunkMaterial(index.landmarks[name]);
    const smooth = materials.chunkMaterial(index.walls.smooth).material;
    expect([of('wall').material, of('paving').material, of('jet').material, of('screen').material, of('mural-2').material]).toEqual([smooth, paving, jet, smooth, smooth]);
    const glass = of('glass').material;
    expect([glass.name, glass.roughness, glass.metalness, glass.vertexColors]).toEqual(['landmark-glass', 0.15, 0.4, true]);
    const clear = of('clear-glass').material;
    expect([clear.opacity, clear.transparent, clear.depthWrite, clear.side, clear.roughness, clear.metalness]).toEqual([0.2, true, false, THREE.DoubleSide, 0.08, 0.1]);
    expect(of('glass')).toMatchObject({ name: 'glass', landmark: true });
    expect(chunkMeshPlacement(of('clear-glass'))).toMatchObject({ name: 'landmarks-clear-glass', castShadow: false });
  });

  it('colours every material from the look, and the glass by its level', () => {
    const pack = { ...TEST_PACK, windowStyles: [{ surface: 'smooth', glazing: 'grid' }] };
    const { index, materials, state } = materialsOf(pack, { landmarks: [{}] }, 0);
    const glass = materials.chunkMaterial(index.glass).material;
    expect([glass.metalness, glass.roughness, glass.customProgramCacheKey()]).toEqual([0.35, 0.1, 'window-glass-0']);
    const night = LOOKS.night;
    materials.recolour(night);
    const wall = materials.chunkMaterial(index.walls.smooth).material;
    wall.color.toArray().forEach((c, i) => expect(c).toBeCloseTo(night.paletteTint[i] * night.exposure, 6));
    glass.color.toArray().forEach((c, i) => expect(c).toBeCloseTo(pack.windowColour[i] * night.paletteTint[i] * night.exposure, 6));
    expect([wall.emissiveIntensity, glass.emissiveIntensity]).toEqual([1, 1]);
    materials.chunkMaterial(index.landmarks.glass).material.color.toArray().forEach((c, i) => expect(c).toBeCloseTo(night.paletteTint[i] * night.exposure, 6));
    state.level = 2;
    const version = glass.version;
    materials.setLevel();
    expect([glass.metalness, glass.roughness, glass.customProgramCacheKey(), glass.version > version]).toEqual([0, 0.15, 'window-glass-2', true]);
    // A material made after the look takes it at once.
    const door = materials.chunkMaterial(index.door).material;
    expect(door.emissiveIntensity).toBe(1);
    materials.dispose();
    expect(materials.materials).toEqual([]);
  });
});
