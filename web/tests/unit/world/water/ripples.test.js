import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { parkMiller, RIPPLE_SIZE, RIPPLE_WAVES, rippleBytes, rippleWaves } from '../../../../src/world/water/ripples.js';

describe('the ripple texture', () => {
  it('draws its first wave from seed 7 as worked by hand', () => {
    // States 7·16807 = 117649, ·16807 = 1977326743, ·16807 mod (2³¹ − 1) = 621132276.
    const next = parkMiller(7);
    expect([next(), next(), next()].map((r) => Math.round(r * 2147483647))).toEqual([117649, 1977326743, 621132276]);
    const [first] = rippleWaves();
    // floor(117649 / 2147483647 × 19) − 9 = −9; floor(0.92076 × 19) − 9 = 8; 0.28924 × 2π.
    expect(first.kx).toBe(-9);
    expect(first.ky).toBe(8);
    expect(first.phase).toBeCloseTo((621132276 / 2147483647) * 2 * Math.PI, 12);
    expect(first.amplitude).toBeCloseTo(1 / Math.hypot(9, 8) ** 1.6, 12);
  });

  it('has 48 waves within −9..9, none of them (0, 0)', () => {
    const waves = rippleWaves();
    expect(waves).toHaveLength(RIPPLE_WAVES);
    for (const { kx, ky } of waves) {
      expect(kx === 0 && ky === 0).toBe(false);
      expect(Math.max(Math.abs(kx), Math.abs(ky))).toBeLessThanOrEqual(9);
    }
  });

  it('gives the same texels every time, normals facing up and heights spanning 0 to 1', () => {
    const a = rippleBytes();
    const b = rippleBytes();
    const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
    expect(a.length).toBe(RIPPLE_SIZE * RIPPLE_SIZE * 4);
    expect(digest(a)).toBe(digest(b));
    let minBlue = 255;
    let lo = 255;
    let hi = 0;
    for (let i = 0; i < a.length; i += 4) {
      minBlue = Math.min(minBlue, a[i + 2]);
      lo = Math.min(lo, a[i + 3]);
      hi = Math.max(hi, a[i + 3]);
    }
    expect(minBlue).toBeGreaterThan(128);
    expect([lo, hi]).toEqual([0, 255]);
  });
});
