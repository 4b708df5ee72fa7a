import { describe, expect, it } from 'vitest';
import * as THREE from 'three';
import { makePebbleShapes, PEBBLE_SHAPES, RoofStones } from '../../../../src/world/buildings/roofStones.js';

describe('roof stones', () => {
  it('makes seven low pebbles: a grey base ring at height 0 and a white top ring', () => {
    const shapes = makePebbleShapes();
    expect(shapes).toHaveLength(7);
    shapes.forEach((shape, i) => {
      const [base, top] = PEBBLE_SHAPES[i];
      const p = shape.getAttribute('position');
      const c = shape.getAttribute('color');
      const points = new Map();
      for (let v = 0; v < p.count; v++) points.set(`${p.getX(v)},${p.getY(v)},${p.getZ(v)}`, [p.getY(v), Math.hypot(p.getX(v), p.getZ(v)), c.getX(v)]);
      const rows = [...points.values()];
      const low = rows.filter(([y]) => y === 0);
      const high = rows.filter(([y]) => y > 0);
      expect([low.length, high.length]).toEqual([base, top]);
      for (const [, r, grey] of low) expect([r >= 0.85 && r <= 1.15, grey]).toEqual([true, expect.closeTo(0.78, 6)]);
      for (const [y, r, grey] of high) expect([y >= 0.8 && y <= 1, r >= 0.4 && r <= 0.65, grey]).toEqual([true, true, 1]);
      // Side strip and cap: one triangle per point of either ring, and top − 2 on the cap.
      expect(p.count / 3).toBe(base + top + top - 2);
      shape.computeBoundingBox();
      expect(shape.boundingBox.min.y).toBe(0);
    });
    // Seeded: the same shapes each time.
    expect(Array.from(makePebbleShapes()[3].getAttribute('position').array)).toEqual(Array.from(shapes[3].getAttribute('position').array));
  });

  it('stands a chunk\'s stones in "roof-stones", one instanced mesh a shape, casting no shadow, and takes them away with it', () => {
    const groups = new Map();
    const scene = { add: (name, o) => (groups.get(name) ?? groups.set(name, new THREE.Group()).get(name)).add(o) };
    const stones = new RoofStones(scene);
    const matrix = new THREE.Matrix4().makeTranslation(1, 2, 3).toArray();
    stones.install(4, [
      { variant: 0, count: 2, matrices: Float32Array.from([...matrix, ...matrix]), colors: Float32Array.of(1, 0, 0, 0, 1, 0) },
      { variant: 6, count: 1, matrices: Float32Array.from(matrix), colors: Float32Array.of(0.5, 0.5, 0.5) },
    ]);
    const group = groups.get('roof-stones');
    expect(group.children.map((m) => [m.name, m.isInstancedMesh, m.count, m.castShadow, m.receiveShadow, m.material === stones.material, m.geometry === stones.shapes[m.name.endsWith('6') ? 6 : 0]])).toEqual([
      ['roof-stones-0', true, 2, false, true, true, true],
      ['roof-stones-6', true, 1, false, true, true, true],
    ]);
    expect(Array.from(group.children[0].instanceColor.array)).toEqual([1, 0, 0, 0, 1, 0]);
    expect([stones.material.roughness, stones.material.metalness, stones.material.vertexColors]).toEqual([0.95, 0, true]);
    stones.evict(4);
    expect(group.children).toEqual([]);
  });
});
