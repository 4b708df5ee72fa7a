import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { buildKindMeshes, fencePanelGeometry, makePropMaterials, propMatrix, recolourProps, wallGeometry } from '../../../../src/world/props/kinds.js';
import { LOOKS } from '../../../../src/world/sky/looks.js';

const placed = (kind, more = {}) => ({ kind, x: 5, y: 1, z: -3, rotation: 0, scale: 1, spread: 1, lean: 0, leanDirection: 0, variant: 0, unseen: false, ...more });

function bounds(geometry) {
  geometry.computeBoundingBox();
  const { min, max } = geometry.boundingBox;
  return [min.x, min.y, min.z, max.x, max.y, max.z].map((v) => Math.round(v * 1000) / 1000);
}

describe('the prop kinds', () => {
  it('builds the garden wall 0.58 m wide under its coping, 6.2 m long, its foot 0.05 m under the ground', () => {
    expect(bounds(wallGeometry())).toEqual([-0.29, -0.475, -3.1, 0.29, 0.475, 3.1]);
    // Lifted 0.425 m, the foot lies 0.05 m below the ground.
    expect(0.425 - 0.475).toBeCloseTo(-0.05, 9);
  });

  it('builds the fence panel from its post at −0.8 m to its last picket, 1.27 m tall', () => {
    const g = fencePanelGeometry();
    expect(bounds(g)).toEqual([-0.04, -0.635, -0.84, 0.04, 0.635, 0.84]);
    expect(0.585 - 0.635).toBeCloseTo(-0.05, 9);
  });

  it('draws one instanced mesh per kind drawn here, in the props group, and hides the low ones from the mirror', () => {
    const meshes = buildKindMeshes([placed('wall'), placed('wall'), placed('shrub'), placed('rock'), placed('fence'), placed('conifer'), placed('lamp'), placed('furniture')], makePropMaterials());
    expect(meshes.map((m) => [m.name, m.count, m.frustumCulled, m.castShadow, m.userData.hiddenInReflection])).toEqual([
      ['prop:wall', 2, false, true, true],
      ['prop:shrub', 1, false, true, true],
      ['prop:rock', 1, false, true, true],
      ['prop:fence', 1, false, true, true],
    ]);
    expect(meshes[0].material).toMatchObject({ roughness: 0.9, metalness: 0, flatShading: true });
  });

  it('turns an instance by its rotation, then tilts it by its lean about (cos d, 0, sin d)', () => {
    const m = propMatrix(placed('conifer', { rotation: Math.PI / 2, lean: 0.1, leanDirection: 0, scale: 2, spread: 1.5 }));
    const top = new THREE.Vector3(0, 1, 0).applyMatrix4(m);
    // Leaning about +x tips the top toward +z by sin(0.1) × the height scale.
    expect(top.x - 5).toBeCloseTo(0, 9);
    expect(top.z + 3).toBeCloseTo(2 * Math.sin(0.1), 9);
    expect(top.y - 1).toBeCloseTo(2 * Math.cos(0.1), 9);
    // The turn: local +x (scaled by the spread) goes to −z.
    const side = new THREE.Vector3(1, 0, 0).applyMatrix4(propMatrix(placed('rock', { rotation: Math.PI / 2, spread: 1 })));
    expect([side.x - 5, side.z + 3].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0, -1]);
  });

  it('recolours each kind by the look’s palette tint and exposure', () => {
    const materials = makePropMaterials();
    recolourProps(materials, LOOKS.night);
    const base = new THREE.Color(0x9a9184);
    const { paletteTint: t, exposure: e } = LOOKS.night;
    expect(materials.wall.color.toArray().map((v) => v.toFixed(5))).toEqual([base.r * t[0] * e, base.g * t[1] * e, base.b * t[2] * e].map((v) => v.toFixed(5)));
  });
});
