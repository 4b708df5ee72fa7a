import { describe, expect, it } from 'vitest';
import { crankBucket, nearestLevel, startCrankAngle, stepCranks } from '../../../../src/avatar/posing/cranks.js';

const DT = 1 / 60;
const spin = (angle, cadence, seconds) => {
  const state = { angle };
  for (let i = 0; i < Math.round(seconds / DT); i += 1) stepCranks(state, cadence, DT);
  return state.angle;
};

describe('cranks', () => {
  it('90 rpm for 1 s turns 3π; 300 rpm turns as 200', () => {
    expect(spin(0.3, 90, 1) - 0.3).toBeCloseTo(3 * Math.PI, 9);
    expect(spin(0, 300, 1)).toBeCloseTo(spin(0, 200, 1), 12);
    expect(spin(0, 200, 1)).toBeCloseTo((200 / 60) * 2 * Math.PI, 9);
  });

  it.each([
    [0.2, Math.PI / 2],
    [2.0, Math.PI / 2],
    [3.3, 1.5 * Math.PI],
    [-0.1, -Math.PI / 2],
    [10, 3.5 * Math.PI],
  ])('10 rpm from %s eases to the nearest level position', (from, level) => {
    expect(nearestLevel(from)).toBeCloseTo(level, 12);
    const after = spin(from, 10, 3);
    expect(after).toBeCloseTo(level, 6);
    // Eased at 6 per second: one frame closes 1 − e^(−0.1) of the gap.
    const state = { angle: from };
    stepCranks(state, 10, DT);
    expect(state.angle - from).toBeCloseTo((level - from) * (1 - Math.exp(-0.1)), 12);
  });

  it('backs to a park target no faster than the given rpm', () => {
    const state = { angle: 3 };
    const park = { crankTarget: 3 - Math.PI, backpedal_rpm: 28 };
    stepCranks(state, 0, DT, undefined, park);
    expect(3 - state.angle).toBeCloseTo((28 / 60) * 2 * Math.PI * DT, 12);
    for (let i = 0; i < 300; i += 1) stepCranks(state, 0, DT, undefined, park);
    expect(state.angle).toBeCloseTo(3 - Math.PI, 6);
  });

  it('one id always starts at one angle, two ids at two', () => {
    expect(startCrankAngle('rider-17')).toBe(startCrankAngle('rider-17'));
    expect(startCrankAngle(17)).toBe(startCrankAngle('17'));
    const angles = new Set(Array.from({ length: 50 }, (_, i) => startCrankAngle(i)));
    expect(angles.size).toBe(50);
    for (const a of angles) expect(a >= 0 && a < 2 * Math.PI).toBe(true);
    // A bunch is spread round the turn, not bunched in one half.
    const ahead = [...angles].filter((a) => a < Math.PI).length;
    expect(ahead).toBeGreaterThan(15);
    expect(ahead).toBeLessThan(35);
  });

  it('buckets angles by the nearest baked angle', () => {
    expect(crankBucket(0, 36)).toBe(0);
    expect(crankBucket(2 * Math.PI - 0.01, 36)).toBe(0);
    expect(crankBucket(-Math.PI / 18, 36)).toBe(35);
    expect(crankBucket(Math.PI + 0.04, 36)).toBe(18);
  });
});
