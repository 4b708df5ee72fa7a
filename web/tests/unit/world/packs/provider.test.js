import { describe, expect, it } from 'vitest';
import { paint_paving_textures } from '../../../../src/world/build/paving.js';
import { choosePack } from '../../../../src/world/packs/packs.js';
import { DEFAULT_PAVING_ID } from '../../../../src/world/packs/pavings.js';
import { SHIPPED_STRUCTURES } from '../../../../src/world/packs/provider.js';

describe('the shipped provider', () => {
  // Every key answers a pack, so the pavement layer always reaches the paving catalogue: ids the
  // catalogue does not know paint its default paving, in the look of the key's pack.
  it.each([
    ['an unknown vernacular', ['granite'], 'nowhere'],
    ['an id named like an object key', ['constructor'], 'alpine'],
    ['the default paving itself', [DEFAULT_PAVING_ID], null],
  ])('paints the default paving for %s', (_, ids, vernacular) => {
    const delivery = paint_paving_textures(SHIPPED_STRUCTURES, ids, vernacular, 8);
    expect(delivery.depth).toBe(2 * ids.length);
    const def = paint_paving_textures(SHIPPED_STRUCTURES, [DEFAULT_PAVING_ID], vernacular, 8);
    ids.forEach((id, i) => {
      expect(delivery.looks[id]).toBe(def.looks[DEFAULT_PAVING_ID]);
      expect(delivery.periods[id]).toBe(1);
      expect(delivery.data.subarray(i * 2 * 256, (i + 1) * 2 * 256)).toEqual(def.data);
    });
  });

  it('answers each key with the pack that key chooses', () => {
    for (const key of ['alpine', 'berlin', 'paris', undefined]) expect(SHIPPED_STRUCTURES.vernacular_pack(key)).toBe(choosePack(key));
  });
});
