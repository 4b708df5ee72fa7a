import { describe, expect, it } from 'vitest';
import { MaterialBucket } from '../../../../../src/world/build/chunks.js';
import { buildElement, ELEMENT_KINDS, wallFrame } from '../../../../../src/world/packs/elements/library.js';

// A wall along +x at z = 0, facing -z; an opening 1 m wide from 2 to 3.5 m up.
const wall = { a: [0, 0], b: [10, 0], length: 10 };
const frame = wallFrame(wall);
const box = { p0: 4, p1: 5, y0: 2, y1: 3.5 };

describe('the element library', () => {
  it('holds every element the packs name', () => {
    expect(ELEMENT_KINDS).toEqual(expect.arrayContaining(['surround', 'bracket', 'cap', 'band', 'cornice', 'pediment-triangle', 'pediment-segment', 'pilaster', 'balustrade', 'balconette', 'bow-window', 'corner-bay', 'shutters', 'arch', 'fascia', 'stoop', 'fire-escape']));
  });

  it.each(ELEMENT_KINDS)('builds a %s out from the wall\'s face, near its box, its faces turned away from the wall', (kind) => {
    const bucket = new MaterialBucket(0);
    expect(buildElement(bucket, frame, box, { kind }, [0.8, 0.8, 0.8])).toBe(true);
    expect(bucket.indexCount).toBeGreaterThan(0);
    const p = Array.from(bucket.positions.view());
    const n = Array.from(bucket.normals.view());
    for (let v = 0; v < p.length / 3; v++) {
      // Out in front (z ≤ 0), never behind the wall; within a few metres of the box.
      expect(p[3 * v + 2]).toBeLessThanOrEqual(1e-9);
      expect(p[3 * v + 2]).toBeGreaterThan(-2);
      expect(Math.abs(p[3 * v] - 4.5)).toBeLessThan(3);
      // No face looks into the wall.
      expect(n[3 * v + 2]).toBeLessThanOrEqual(1e-9);
    }
    // Each triangle is wound to face the way its normal says, so a one-sided material shows it.
    const idx = Array.from(bucket.indices.view());
    const at = (i) => [p[3 * i], p[3 * i + 1], p[3 * i + 2]];
    for (let t = 0; t < idx.length; t += 3) {
      const [a, b, c] = [at(idx[t]), at(idx[t + 1]), at(idx[t + 2])];
      const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
      const w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
      const face = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
      const i = 3 * idx[t];
      expect(face[0] * n[i] + face[1] * n[i + 1] + face[2] * n[i + 2], `${kind} triangle ${t / 3}`).toBeGreaterThan(-1e-9);
    }
  });

  it('builds nothing for a kind it does not hold', () => {
    const bucket = new MaterialBucket(0);
    expect(buildElement(bucket, frame, box, { kind: 'gargoyle' }, [1, 1, 1])).toBe(false);
    expect(bucket.indexCount).toBe(0);
  });
});
