import { describe, expect, it } from 'vitest';
import { paintCircuit } from '../../../../src/world/arena/circuit.js';
import { digestOf } from '../../../../src/world/arena/paint.js';
import { DARK_UV, paintWindows, WINDOW_SIZE, WINDOW_STYLES } from '../../../../src/world/arena/textures.js';
import { stadium } from '../../../../src/world/arena/track.js';

const pixel = (bytes, x, y) => Array.from(bytes.data.subarray((y * bytes.width + x) * 4, (y * bytes.width + x) * 4 + 3));
const share = (bytes, test) => {
  let n = 0;
  for (let i = 0; i < bytes.data.length; i += 4) if (test(bytes.data[i], bytes.data[i + 1], bytes.data[i + 2])) n += 1;
  return n / (bytes.width * bytes.height);
};

describe('the district textures', () => {
  it('paint each window style and the circuit pattern to the same bytes twice, and the styles apart', async () => {
    const digests = [];
    for (const style of WINDOW_STYLES) {
      const [a, b] = [paintWindows(style), paintWindows(style)];
      expect(await digestOf(a.colour), style).toBe(await digestOf(b.colour));
      expect(await digestOf(a.lit), style).toBe(await digestOf(b.lit));
      digests.push(await digestOf(a.lit));
    }
    expect(new Set(digests).size).toBe(4);
    const shape = stadium([167.75, 83.36]);
    const [one, two] = [paintCircuit(560, 420, shape, 109), paintCircuit(560, 420, shape, 109)];
    expect(await digestOf(one)).toBe(await digestOf(two));
    expect(await digestOf(paintCircuit(560, 420, shape, 110))).not.toBe(await digestOf(one));
  });

  it('light only some windows, and keep the top and bottom faces\u2019 texel dark on both maps', () => {
    const lit = {};
    for (const style of WINDOW_STYLES) {
      const { colour, lit: map } = paintWindows(style);
      expect(colour.width).toBe(WINDOW_SIZE);
      lit[style] = share(map, (r, g, b) => r + g + b > 0);
      const x = Math.floor(DARK_UV[0] * WINDOW_SIZE);
      const y = WINDOW_SIZE - 1 - Math.floor(DARK_UV[1] * WINDOW_SIZE);
      expect(pixel(map, x, y)).toEqual([0, 0, 0]);
      expect(pixel(colour, x, y)).toEqual([11, 13, 18]);
    }
    // Sparse windows are lit least, strips and server LEDs by their own odds.
    expect(lit.sparse).toBeLessThan(lit.grid);
    for (const style of WINDOW_STYLES) expect(lit[style], style).toBeGreaterThan(0.005);
    expect(() => paintWindows('brick')).toThrow('there is no window style brick; the styles are strip, grid, sparse, server');
  });

  it('paints the circuit traces only clear of the track', () => {
    const shape = stadium([167.75, 83.36]);
    const bytes = paintCircuit(560, 420, shape, 109);
    const px = 1024 / 560;
    // The track's own middle (the centre of the picture) carries only the 10 m grid.
    for (const [x, z] of [[0, 0], [20, -30], [-60, 10]]) {
      const [r, g, b] = pixel(bytes, Math.round((x + 280) * px) + 3, Math.round((z + 280) * px) + 3);
      expect(r + g + b, `${x}, ${z}`).toBeLessThan(120);
    }
    expect(share(bytes, (r, g, b) => b > 150 || r > 150)).toBeGreaterThan(0.005);
  });
});
