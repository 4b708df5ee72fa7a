import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { buildLampMeshes, cutToSeen, lampGlass, lampMetal } from '../../../../../src/world/props/lamps/meshes.js';

const lamp = (variant, x, z, more = {}) => ({ kind: 'lamp', x, y: 2, z, rotation: 0, scale: 1, spread: 1, lean: 0, leanDirection: 0, variant, unseen: false, ...more });

describe('the lamp meshes', () => {
  const build = (placed, footAt = () => null) => buildLampMeshes(placed, { footAt, metal: lampMetal(), glass: lampGlass() });

  it('groups lamps by model and 1024 m cell, draws nothing for an unknown variant, and puts unseen lamps last', () => {
    const { meshes, geometries } = build([lamp(0, 10, 10, { unseen: true }), lamp(0, 20, 10), lamp(0, 1030, -5), lamp(10, 5, 5), lamp(11, 0, 0), { kind: 'rock', x: 0, z: 0, variant: 0 }]);
    expect(meshes.map((m) => [m.name, m.count, m.userData.seen])).toEqual([
      ['prop:lamp:swan_neck:0,0', 2, 1],
      ['prop:lamp:swan_neck:1,-1', 1, 1],
      ['prop:lamp:park_acorn:0,0', 1, 1],
    ]);
    // One geometry per model, shared by its cells.
    expect(geometries).toHaveLength(2);
    expect(meshes[0].geometry).toBe(meshes[1].geometry);
    const first = new THREE.Matrix4();
    meshes[0].getMatrixAt(0, first);
    expect(new THREE.Vector3().setFromMatrixPosition(first).x).toBe(20);
    cutToSeen(meshes, false);
    expect(meshes.map((m) => m.count)).toEqual([1, 1, 1]);
    cutToSeen(meshes, true);
    expect(meshes.map((m) => m.count)).toEqual([2, 1, 1]);
  });

  it('stands a lamp on its foot where that has a height, turned and scaled uniformly', () => {
    const { meshes } = build([lamp(2, 703.2, 300, { rotation: 0.5, scale: 1.2 }), lamp(2, 20, 4)], (x) => (x > 700 ? 14 : null));
    const m = new THREE.Matrix4();
    const at = new THREE.Vector3();
    const q = new THREE.Quaternion();
    const s = new THREE.Vector3();
    meshes[0].getMatrixAt(0, m);
    m.decompose(at, q, s);
    expect([at.x, at.y, at.z].map((v) => Math.round(v * 1000) / 1000)).toEqual([703.2, 14, 300]);
    expect(s.toArray().map((v) => v.toFixed(6))).toEqual(['1.200000', '1.200000', '1.200000']);
    expect(new THREE.Euler().setFromQuaternion(q, 'YXZ').y).toBeCloseTo(0.5, 6);
    meshes[0].getMatrixAt(1, m);
    expect(new THREE.Vector3().setFromMatrixPosition(m).y).toBe(2);
  });

  it('draws metal and the shared glass in two groups of one geometry', () => {
    const glass = lampGlass();
    const { meshes } = buildLampMeshes([lamp(1, 0, 0), lamp(3, 0, 0)], { footAt: () => 0, metal: lampMetal(), glass });
    for (const mesh of meshes) {
      expect(mesh.geometry.groups.map((g) => g.materialIndex)).toEqual([0, 1]);
      expect(mesh.material[1]).toBe(glass);
      expect(mesh.material[0]).toMatchObject({ vertexColors: true, roughness: 0.7, metalness: 0.3, flatShading: true });
    }
    expect(glass).toMatchObject({ roughness: 0.35, metalness: 0, flatShading: true });
    expect([glass.color.getHex(), glass.emissive.getHex()]).toEqual([0xe9e2cf, 0xffc98a]);
  });
});
