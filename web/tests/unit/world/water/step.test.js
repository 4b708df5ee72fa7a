import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { register_structure_builders } from '../../../../src/world/build/chunks.js';
import { BuildWorkerClient } from '../../../../src/world/build/client.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../src/world/worldScene.js';
import { fakeWorker } from '../../../support/build-doubles.js';
import { testStructures } from '../../../support/structures.js';
import { worldFiles } from '../../../worlds/make-worlds.js';

const bytes = () => worldFiles()['tw-place.ksw'];
const registry = () => register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures());

// tw-place with a build worker that never answers, and a clock that moves 0.25 ms a reading.
function placeScene(options = {}) {
  const world = parse_world(bytes(), { pregrade: false });
  const scene = new WorldScene(world, { loops: true, vernacular: 'test', viewDistance: 'near', registry: registry(), log: { warn() {} }, ...options });
  const worker = fakeWorker();
  scene.attachBuildService(new BuildWorkerClient(bytes(), worker, undefined, 'copy'));
  let t = 0;
  scene.streamer.now = () => (t += 0.25);
  return { scene, worker };
}

// Streams until the water of the scene's version is drawn; answers the passes it took.
function streamWater(scene) {
  for (let pass = 1; pass <= 500; pass++) {
    scene.streamTo(100 + pass * 1e-3, 4);
    if (scene.sceneWater.drawn?.version === scene.sceneWater.version) return pass;
  }
  throw new Error('the water was never drawn');
}

const waterMeshes = (scene) => scene.group('water').children.map((o) => [o.name, o.renderOrder, o.material.name]);

describe('the water layer of the streamer', () => {
  it('builds the water here in slices within the pass budget, never asking the worker', () => {
    const { scene, worker } = placeScene();
    const passes = streamWater(scene);
    // Seven ground-map blocks of 65 rows cannot fit one 4 ms pass at 0.25 ms a row.
    expect(passes).toBeGreaterThan(10);
    expect(worker.jobs().map((m) => m.type)).not.toContain('water');
    expect(scene.sceneWater.groundMap.blocks.size).toBe(7);
    expect(waterMeshes(scene)).toEqual([
      ['water', 1, 'water-surface'],
      ['water-bank', 0.5, 'water-bank'],
      ['weir-stones', 0, 'weir-stone'],
      ['weir-white-water', 1.5, 'weir-white-water'],
    ]);
    expect(scene.waterTriangles).toBe(2 * 18 + 3 * 3 * 2);
    expect(scene.sceneWater.uniforms.groundAtlas.value).toBe(scene.sceneWater.groundMap.atlas);
  });

  it('replaces the drawn water with the version buildWater asks for, and lets the old one go', () => {
    const { scene } = placeScene();
    streamWater(scene);
    const old = scene.sceneWater.drawn.mesh;
    let disposed = false;
    old.geometry.addEventListener('dispose', () => (disposed = true));
    scene.world.water = scene.world.water.slice(0, 1);
    scene.world.water_edges = scene.world.water_edges.filter((e) => e.body === 0);
    scene.buildWater();
    const blocks = scene.sceneWater.groundMap.blocks.size;
    streamWater(scene);
    // The second lake's blocks went; the first lake's and the stream's were kept, not sampled again.
    expect(scene.sceneWater.groundMap.blocks.size).toBeLessThan(blocks);
    expect(scene.sceneWater.groundMap.free.length).toBe(blocks - scene.sceneWater.groundMap.blocks.size);
    expect(disposed).toBe(true);
    expect(scene.group('water').children).not.toContain(old);
    expect(scene.waterTriangles).toBe(18 + 18);
    expect(scene.sceneWater.reflectors.map((r) => r.level)).toEqual([10]);
  });

  it('draws "basic" in the plain material at render order 0 and the surface at its quality otherwise', () => {
    const { scene } = placeScene({ waterQuality: 'basic' });
    streamWater(scene);
    const mesh = () => scene.sceneWater.drawn.mesh;
    expect([mesh().material.name, mesh().renderOrder, mesh().material.color.getHex()]).toEqual(['water-basic', 0, 0x3a6ea5]);
    expect(scene.ground.uniforms).toBeDefined();
    for (const [quality, level] of [['low', 0], ['medium', 1], ['high', 2]]) {
      scene.setWaterQuality(quality);
      expect([scene.waterQuality, mesh().material.name, mesh().renderOrder, scene.sceneWater.uniforms.quality.value]).toEqual([quality, 'water-surface', 1, level]);
    }
    scene.setWaterQuality('basic');
    expect(mesh().material.name).toBe('water-basic');
    expect(scene.sceneWater.surfaces.size).toBe(0);
  });

  it('takes its development switches and refuses others', () => {
    const { scene } = placeScene();
    streamWater(scene);
    const u = scene.sceneWater.uniforms;
    scene.overrideWater({ fixedClock: 12.5, wind: false, foam: false, bank: false });
    scene.animateWater(99);
    expect([u.time.value, u.wind.value, u.foamReach.value, u.bankReach.value, scene.sceneWater.drawn.bank.visible]).toEqual([12.5, 0, 0, 0, false]);
    scene.overrideWater({ fixedClock: null, wind: true, shown: false });
    scene.animateWater(99);
    expect([u.time.value, u.wind.value, scene.group('water').visible]).toEqual([99, 1.2, false]);
    expect(() => scene.overrideWater({ tide: true })).toThrow('overrideWater takes treeReflections, fixedClock, wind, bank, foam, shown, not tide');
  });

  it('samples the ripples without anisotropy where the processor paints', () => {
    const { scene } = placeScene();
    const ripples = scene.sceneWater.uniforms.ripples.value;
    expect(ripples.anisotropy).toBe(4);
    scene.setPaintsOnCpu(true);
    expect(ripples.anisotropy).toBe(1);
    scene.setPaintsOnCpu(false);
    expect(ripples.anisotropy).toBe(4);
  });
});
