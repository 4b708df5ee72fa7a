import { describe, expect, it } from 'vitest';
import { H, seedOf } from '../../../../src/world/packs/hash.js';
import { SALTS } from '../../../../src/world/packs/salts.js';

describe('H', () => {
  // Worked by hand with 32-bit arithmetic.
  it.each([
    [0, 10, 0],
    [1, 1000, 495],
    [12345, 4096, 3932],
    [-12345, 4096, 3932],
    [2147483647, 100, 7],
    [-2147483648, 7, 0],
    [5, 0, 0],
    [5, -3, 0],
  ])('H(%i, %i) = %i', (v, n, h) => expect(H(v, n)).toBe(h));

  it.each([
    [77, 77],
    [2 ** 32 + 77, 77],
    [5_000_000_123, 705032827],
    ['5000000123', 705032827],
    [2 ** 31, -(2 ** 31)],
    [-1, -1],
  ])('seeds id %s with its low 32 bits', (id, seed) => expect(seedOf(id)).toBe(seed));

  it('names the fixed salts and keeps every salt apart', () => {
    expect([SALTS.style, SALTS.height]).toEqual([2654435769, 4251993797]);
    const values = Object.values(SALTS);
    expect(new Set(values).size).toBe(values.length);
    for (const v of values) expect(Number.isInteger(v) && v >= 0 && v < 2 ** 32).toBe(true);
  });
});
