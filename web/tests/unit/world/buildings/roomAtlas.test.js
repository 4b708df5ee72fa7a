import { describe, expect, it } from 'vitest';
import { ATLAS_HEIGHT, ATLAS_WIDTH, BOOKS, LAMP, paintRoomAtlas, roomAtlasMean, roomTexel, WOOD } from '../../../../src/world/buildings/roomAtlas.js';

describe('the room atlas', () => {
  it.each([
    ['a shelf board', 4, 3, WOOD],
    ['the first book', 4, 4, BOOKS[0]],
    ['the second column on the second shelf', 6, 11, BOOKS[2]],
    ['the wall above the shortest book', 4, 8, [0.7, 0.66, 0.58]],
    ['the doorway frame', 32 + 9, 10, WOOD],
    ['the doorway', 32 + 12, 10, [0.12, 0.1, 0.09]],
    ['the picture\'s sky', 64 + 12, 20, [0.45, 0.6, 0.75]],
    ['the lamp shade by the sofa', 96 + 28, 21, [0.85, 0.8, 0.65]],
    ['the worktop', 128 + 10, 10, [0.2, 0.18, 0.17]],
    ['the side wall\'s skirting', 160 + 3, 1, WOOD],
    ['a floor board\'s edge', 192 + 8, 5, [0.42 * 0.75, 0.3 * 0.75, 0.2 * 0.75]],
    ['the ceiling lamp', 224 + 16, 16, LAMP],
    ['the ceiling by its edge', 224 + 2, 2, [0.8, 0.79, 0.76]],
  ])('paints %s', (_, x, y, colour) => {
    roomTexel(x, y).forEach((c, k) => expect(c).toBeCloseTo(colour[k], 10));
  });

  it('is 256 × 32 bytes of texels, and its mean is the average of all of them', () => {
    const data = paintRoomAtlas();
    expect([ATLAS_WIDTH, ATLAS_HEIGHT, data.length]).toEqual([256, 32, 256 * 32 * 4]);
    expect(Array.from(data.subarray(4 * (3 * 256 + 4), 4 * (3 * 256 + 4) + 4))).toEqual([77, 51, 31, 255]);
    const mean = roomAtlasMean();
    const sums = [0, 0, 0];
    for (let y = 0; y < 32; y++) for (let x = 0; x < 256; x++) roomTexel(x, y).forEach((c, k) => (sums[k] += c));
    mean.forEach((m, k) => expect(m).toBeCloseTo(sums[k] / 8192, 12));
    // The bytes agree with it within their rounding.
    const byteMean = [0, 1, 2].map((k) => data.filter((_, i) => i % 4 === k).reduce((a, b) => a + b, 0) / 8192 / 255);
    byteMean.forEach((m, k) => expect(Math.abs(m - mean[k])).toBeLessThan(0.002));
  });
});
