import { describe, expect, it } from 'vitest';
import * as THREE from 'three';
import { SKYLINE_GROUP, SkylineGroup } from '../../../../src/world/buildings/skyline.js';

// Two slots; tower 0 in both, tower 1 in slot 3 only, tower 2 (no home) in slot 3.
function delivery() {
  const mesh = (material, triangles) => ({
    material,
    positions: new Float32Array(9 * triangles),
    colors: new Uint8Array(9 * triangles),
    uvs: new Float32Array(6 * triangles),
    normals: new Int16Array(9 * triangles),
    indices: Uint16Array.from({ length: 3 * triangles }, (_, i) => i),
  });
  return {
    meshes: [mesh(3, 4), mesh(5, 1)],
    spans: [[{ material: 3, start: 0, end: 3 }, { material: 5, start: 0, end: 3 }], [{ material: 3, start: 3, end: 9 }], [{ material: 3, start: 9, end: 12 }]],
    homes: [7, 8, null],
  };
}

describe('the skyline group', () => {
  const source = (name) => new THREE.MeshStandardMaterial({ name, color: 0x808080 });
  const sources = { 3: source('wall-render'), 5: source('glass') };

  it('draws the towers whose chunk is not drawn, rewriting the indices only when that set changes', () => {
    const group = new SkylineGroup(delivery(), (slot) => sources[slot]);
    expect(group.group.name).toBe(SKYLINE_GROUP);
    expect(group.group.children.map((m) => [m.name, m.material.name, m.castShadow, m.receiveShadow])).toEqual([
      ['skyline-towers-3', 'wall-render|skyline', false, false],
      ['skyline-towers-5', 'glass|skyline', false, false],
    ]);
    expect([group.towersShown, group.triangles, group.fullTriangles, group.rewrites]).toEqual([3, 5, 5, 1]);
    expect(group.showFor([7])).toBe(true);
    const [walls, glass] = group.group.children;
    expect([group.towersShown, walls.geometry.drawRange.count, glass.visible, group.drawables]).toEqual([2, 9, false, [walls]]);
    expect(Array.from(walls.geometry.index.array.subarray(0, 9))).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11]);
    // The same set again rewrites nothing.
    expect(group.showFor([7, 99])).toBe(false);
    expect(group.rewrites).toBe(2);
    group.showFor([7, 8]);
    expect([group.towersShown, group.triangles]).toEqual([1, 1]);
    group.showFor([]);
    expect([group.towersShown, group.triangles, glass.visible]).toEqual([3, 5, true]);
    expect(Array.from(walls.geometry.index.array)).toEqual(Array.from({ length: 12 }, (_, i) => i));
  });

  it('follows its sources\' colour and glow, and is hazed afresh with the cap', () => {
    sources[3].userData.aerialHaze = true;
    const group = new SkylineGroup(delivery(), (slot) => sources[slot]);
    const [walls] = group.group.children;
    expect([walls.material.userData.aerialHaze, walls.userData.group]).toEqual([undefined, 'skyline']);
    sources[3].color.setRGB(0.1, 0.2, 0.3);
    sources[5].emissiveIntensity = 0.7;
    group.followLook();
    expect(walls.material.color.toArray()).toEqual([0.1, 0.2, 0.3]);
    expect(group.group.children[1].material.emissiveIntensity).toBe(0.7);
    group.dispose();
    expect(group.group.children).toEqual([]);
  });
});
