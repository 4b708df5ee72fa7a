import { describe, expect, it } from 'vitest';
import { BLOCK_SAMPLES, GroundMap, planGround, sampleBlock, touchedBlocks, UNKNOWN_DEPTH_M } from '../../../../src/world/water/groundMap.js';

const square = (x0, z0, x1, z1) => [[{ x: x0, z: z0 }, { x: x1, z: z0 }, { x: x1, z: z1 }, { x: x0, z: z1 }]];
const flat = () => 10;

// Builds the map's update for the shapes whole.
function update(map, shapes, heightAt = flat) {
  const work = map.begin(shapes);
  map.advance(work, heightAt);
  return map.finish(work);
}

const slots = (map) => new Map([...map.blocks].map(([key, block]) => [key, block.slot]));

describe('the ground map under the water', () => {
  // At 2 m a block is 128 m a side: 63 × 128 = 8064 m.
  it.each([
    ['a lake of one block', [square(10, 10, 100, 100)], 2, 1],
    ['a lake over a block corner', [square(100, 100, 150, 150)], 2, 4],
    ['water touching 63 × 63 blocks', [square(0.5, 0.5, 8063.5, 8063.5)], 2, 3969],
    ['water touching 64 × 64 blocks', [square(0.5, 0.5, 8100, 8100)], 4, 32 * 32],
    ['a thin river across 70 blocks, traced cell by cell', [square(0.5, 60, 8959, 61)], 2, 70],
  ])('%s keeps its cell size', (_, shapes, cell, blocks) => {
    const plan = planGround(shapes);
    expect(plan.cell).toBe(cell);
    expect(plan.blocks.size).toBe(blocks);
  });

  it('fills a ring’s inside but not its hole', () => {
    const ring = square(0.5, 0.5, 1279.5, 1279.5)[0];
    const hole = square(300, 300, 900, 900)[0];
    const blocks = touchedBlocks([[ring, hole]], 2);
    expect(blocks.has('0,0')).toBe(true);
    expect(blocks.has('9,9')).toBe(true);
    // Blocks 3 to 6 span 384-896 m, wholly inside the hole.
    expect(blocks.has('4,4')).toBe(false);
    expect(blocks.has('2,4')).toBe(true);
    expect(blocks.size).toBe(100 - 16);
  });

  it('holds 65 × 65 samples a block relative to its lowest, and −16 off the terrain', () => {
    const heightAt = (x, z) => (x > 100 ? null : 10 + x * 0.01 + z * 0.02);
    const block = sampleBlock(0, 0, 2, heightAt);
    expect(block.values).toHaveLength(BLOCK_SAMPLES * BLOCK_SAMPLES);
    expect(block.base).toBeCloseTo(10, 9);
    expect(block.values[0]).toBe(0);
    // Sample (10, 3) lies at x = 20 m, z = 6 m.
    expect(block.values[3 * BLOCK_SAMPLES + 10]).toBeCloseTo(0.2 + 0.12, 5);
    expect(block.values[3 * BLOCK_SAMPLES + 60]).toBe(-UNKNOWN_DEPTH_M);
    expect(block.ground).toBe(true);
    const nowhere = sampleBlock(5, 5, 2, () => null);
    expect([nowhere.ground, nowhere.base, nowhere.values[100]]).toEqual([false, 0, -UNKNOWN_DEPTH_M]);
  });

  it('packs its blocks into an atlas of ceil(√blocks) slots a side', () => {
    const map = new GroundMap();
    // Five blocks in a row: 3 × 3 slots of 65 texels.
    update(map, [square(10, 10, 600, 20)]);
    expect(map.blocks.size).toBe(5);
    expect(map.side).toBe(3);
    expect(map.atlas.image.width).toBe(3 * BLOCK_SAMPLES);
    expect(map.index.image).toMatchObject({ width: 5, height: 1 });
    expect(map.groundAt(300, 15)).toBeCloseTo(10, 3);
    expect(map.groundAt(300, 900)).toBe(null);
  });

  it('frees a removed lake’s slots for a new one and grows the atlas when they run out', () => {
    const map = new GroundMap();
    const a = square(10, 10, 100, 100);
    const b = square(1030, 10, 1100, 100);
    update(map, [a, b]);
    const before = slots(map);
    const ofB = before.get('8,0');
    update(map, [a]);
    expect([...slots(map).keys()]).toEqual(['0,0']);
    const c = square(5000, 5000, 5100, 5100);
    update(map, [a, c]);
    expect(slots(map).get('39,39')).toBe(ofB);
    expect(slots(map).get('0,0')).toBe(before.get('0,0'));
    expect(map.side).toBe(2);
    // Three more blocks than slots: the atlas grows and keeps every block's samples.
    update(map, [a, c, square(130, 10, 600, 20)]);
    expect(map.side).toBe(Math.ceil(Math.sqrt(map.blocks.size)));
    expect(map.groundAt(50, 50)).toBeCloseTo(10, 3);
    expect(map.rebuilds).toBe(0);
  });

  it('rebuilds when the cell size changes', () => {
    const map = new GroundMap();
    update(map, [square(10, 10, 100, 100)]);
    const replaced = update(map, [square(0.5, 0.5, 8100, 8100)]);
    expect(map.cell).toBe(4);
    expect(map.rebuilds).toBe(1);
    expect(map.blocks.size).toBe(1024);
    expect(Math.max(...slots(map).values())).toBe(1023);
    // The old atlas and index go.
    expect(replaced).toHaveLength(2);
  }, 60000);
});
