import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../../src/world/build/builders.js';
import { register_structure_builders } from '../../../../../src/world/build/chunks.js';
import { register_ground_builders } from '../../../../../src/world/build/ground.js';
import { chunkMeshPlacement } from '../../../../../src/world/stream/layers/chunks.js';
import { parse_world } from '../../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../../src/world/worldScene.js';
import { groundHeight } from '../../../../ksw/ground.js';
import { townWorld } from '../../../../ksw/town.js';
import { writeWorld } from '../../../../ksw/writer.js';
import { fakeClock } from '../../../../support/build-doubles.js';
import { testStructures } from '../../../../support/structures.js';

const TOWER_MS = 3;

// The town without a build worker, every tower (and every building) costing TOWER_MS of the clock.
function town() {
  const clock = fakeClock();
  const base = testStructures({ ground: groundHeight });
  const costly = (append) => (sink, item) => {
    clock.advance(TOWER_MS);
    return append(sink, item);
  };
  const provider = { ...base, append_building: costly(base.append_building), append_landmark: costly(base.append_landmark) };
  const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), provider, { now: clock.now });
  const lines = [];
  const scene = new WorldScene(parse_world(writeWorld(townWorld()), { pregrade: false }), { vernacular: 'test', viewDistance: 'near', groundDetail: 'off', registry, log: { warn: (line) => lines.push(line) } });
  scene.streamer.now = clock.now;
  return { scene, clock, lines };
}

describe('the skyline layer without a worker', () => {
  it('builds the towers here in slices, none longer than the budget and one tower, and shows those whose chunk is not drawn', () => {
    const { scene, lines } = town();
    const layer = scene.streamer.layer('skyline');
    const budget = 4;
    for (let pass = 0; pass < 20 && layer.owed; pass++) scene.streamTo(0, budget);
    expect(layer.owed).toBe(false);
    expect(layer.slices).toBeGreaterThan(1);
    expect(layer.longestSliceMs).toBeLessThanOrEqual(budget + TOWER_MS);
    expect(scene.skylineMainThreadMs).toBe(3 * TOWER_MS);
    const group = scene.skyline;
    expect(group.group.parent).toBe(scene.group('skyline'));
    // Three towers (near, far, the wheel): the near one and the wheel stand in chunk 0.
    expect(group.homes).toEqual([0, null, 0]);
    for (let pass = 0; pass < 40 && !scene.settled; pass++) scene.streamTo(0, 1000);
    expect(scene.streamer.chunks.has(0)).toBe(true);
    expect(group.towersShown).toBe(1);
    expect(group.group.children.every((m) => m.material.name.endsWith('|skyline'))).toBe(true);
    expect(lines).toEqual([]);
  });

  it('builds it whole when asked for it before streaming', () => {
    const { scene } = town();
    expect(scene.skyline.towersShown).toBe(3);
    expect(scene.skylineMainThreadMs).toBe(3 * TOWER_MS);
    expect(scene.streamer.layer('skyline').owed).toBe(false);
  });

  it('draws chunk meshes with their slots\' materials and the glass at the detail\'s level, roof stones with them', () => {
    const { scene } = town();
    for (let pass = 0; pass < 40 && !scene.settled; pass++) scene.streamTo(0, 1000);
    const meshes = scene.streamer.chunks.get(0).meshes;
    const index = scene.streamer.chunkBuilder().materials;
    const placed = new Map(index.slots.map((slot) => [chunkMeshPlacement(scene.chunkMaterial(slot.index)).name, slot.index]));
    for (const mesh of meshes) expect(mesh.material, mesh.name).toBe(scene.chunkMaterial(placed.get(mesh.name)).material);
    const glass = scene.chunkMaterial(index.glass).material;
    expect(meshes.filter((m) => m.geometry.getAttribute('windowKey')).map((m) => m.name)).toEqual(['glass']);
    // The haze goes on after the glass, keyed after it.
    expect(glass.customProgramCacheKey()).toBe('window-glass-1|aerial-haze');
    scene.setBuildingDetail('rich');
    expect(glass.customProgramCacheKey()).toBe('window-glass-2|aerial-haze');
    const stones = scene.group('roof-stones').children;
    expect(stones.length).toBeGreaterThan(0);
    expect(stones.length).toBeLessThanOrEqual(7 * scene.streamer.chunks.size);
    expect(stones.every((s) => s.castShadow === false && s.receiveShadow === true)).toBe(true);
    scene.streamer.layer('chunks').release(0);
    expect(scene.group('roof-stones').children.filter((s) => s.userData.chunk === 0)).toEqual([]);
  });
});
