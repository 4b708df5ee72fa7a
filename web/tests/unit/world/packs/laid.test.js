import { describe, expect, it } from 'vitest';
import { ChunkBuilder, pack_bucket } from '../../../../src/world/build/chunks.js';
import { BuildingMaterials } from '../../../../src/world/buildings/materials.js';
import { MaterialSlotIndex } from '../../../../src/world/buildings/slots.js';
import { WindowGlass } from '../../../../src/world/buildings/windowGlass.js';
import { seedOf } from '../../../../src/world/packs/hash.js';
import { laidCodeOf, laidColours, laidMasonryPatch, laidRule } from '../../../../src/world/packs/laid.js';
import { packOf } from '../../../../src/world/packs/packs.js';
import { packTextures } from '../../../../src/world/packs/paint.js';
import { SHIPPED_STRUCTURES } from '../../../../src/world/packs/provider.js';

const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];
const berlin = packOf('berlin');
const alpine = packOf('alpine');

function dressed(pack, buildings) {
  const world = { name: 'small', buildings, terrain: [], centreline: [{ distance_m: 0, x: 0, z: -50 }, { distance_m: 100, x: 100, z: -50 }] };
  const builder = new ChunkBuilder({ world, pack, detail: 'standard', provider: SHIPPED_STRUCTURES });
  const state = builder.begin(0);
  for (const b of buildings) SHIPPED_STRUCTURES.append_building(builder.sink(state), b);
  return { index: builder.materials, state };
}

describe('laid masonry', () => {
  it("lays a church's walls with its code and leaves its neighbour's walls unlaid", () => {
    const church = { osm_id: 31, use_class: 'worship', height_m: 12, height_surveyed: true, footprint: rect(0, 0, 10, 20) };
    const shed = { osm_id: 32, use_class: 'industrial', height_m: 5, height_surveyed: true, footprint: rect(20, 0, 8, 6) };
    const { index, state } = dressed(berlin, [shed, church, shed]);
    // The sheds alone: how many unlaid vertices each wall slot must hold.
    const sheds = dressed(berlin, [shed, shed]);
    const unlaid = new Map([...sheds.state.buckets].map(([slot, b]) => [slot, b.vertexCount]));
    const code = laidCodeOf(berlin, seedOf(31));
    expect(code[0]).toBeGreaterThanOrEqual(1);
    expect(code[0]).toBeLessThanOrEqual(berlin.laidMasonry.length);
    const walls = [...state.buckets.values()].filter((b) => index.slot(b.material).kind === 'wall' && b.laid);
    expect(walls.length).toBeGreaterThan(0);
    for (const bucket of walls) {
      const codes = Array.from(pack_bucket(bucket).laid);
      expect(codes.length).toBe(2 * bucket.vertexCount);
      const pairs = new Set(codes.filter((_, i) => i % 2 === 0).map((a, i) => `${a},${codes[2 * i + 1]}`));
      expect([...pairs].every((p) => p === '0,0' || p === code.join(','))).toBe(true);
      expect(pairs.has(code.join(','))).toBe(true);
      expect(codes.filter((c, i) => i % 2 === 0 && c === 0).length, index.slot(bucket.material).name).toBe(unlaid.get(bucket.material) ?? 0);
    }
    // Glass, doors and roofs carry none.
    for (const bucket of state.buckets.values()) if (index.slot(bucket.material).kind !== 'wall') expect(bucket.laid).toBeNull();
  });

  it.each([
    ['every wall slot where an archetype lays its walls', berlin, [], (slot) => slot.kind === 'wall'],
    ['every wall slot, the world having viaducts too', berlin, [{}], (slot) => slot.kind === 'wall'],
    ['only "smooth" where the world has viaducts', alpine, [{}], (slot) => slot.kind === 'wall' && slot.surface === 'smooth'],
    ['no slot otherwise', alpine, [], () => false],
  ])('puts the patch on %s', (_, pack, viaducts, expected) => {
    const index = new MaterialSlotIndex(pack, { bridges: [] });
    const materials = new BuildingMaterials({ pack, index, pictures: packTextures(pack), glass: new WindowGlass(), laidPatch: laidMasonryPatch(pack), ...laidRule(pack, viaducts) });
    for (const slot of index.slots) expect(materials.materialOf(slot.index).userData.laidMasonry === true, slot.name).toBe(expected(slot));
  });

  it('patches the shaders with the pack\'s stone palettes', () => {
    const material = { userData: {}, customProgramCacheKey: () => 'k' };
    laidMasonryPatch(berlin)(material);
    const shader = { uniforms: {}, vertexShader: 'void main() {\n#include <begin_vertex>\n}', fragmentShader: 'void main() {\n#include <map_fragment>\n}' };
    material.onBeforeCompile(shader);
    expect(shader.vertexShader).toMatch(/attribute vec2 laid;[\s\S]*vLaid = laid;/);
    expect(shader.fragmentShader).toMatch(/uniform vec3 laidStones\[16\];[\s\S]*#include <map_fragment>\nif \(vLaid\.x > 0\.5\)/);
    expect(Array.from(shader.uniforms.laidStones.value.slice(0, 3))).toEqual(berlin.laidMasonry[0][0].map(Math.fround));
    expect(material.customProgramCacheKey()).toBe('k|laid');
    expect(material.defaultAttributeValues.laid).toEqual([0, 0]);
    // A pack without palettes still lays grey fieldstones.
    expect(laidColours(alpine).length).toBe(48);
  });
});
