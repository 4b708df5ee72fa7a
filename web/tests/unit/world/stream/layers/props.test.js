import { describe, expect, it } from 'vitest';
import { BuildWorkerClient } from '../../../../../src/world/build/client.js';
import { parse_world } from '../../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../../src/world/worldScene.js';
import { fakeClock, fakeWorker } from '../../../../support/build-doubles.js';
import { worldFiles } from '../../../../worlds/make-worlds.js';

const bytes = () => worldFiles()['tw-place.ksw'];

// tw-place with 2,000 more rocks, on a clock that moves 1 ms every time it is read, with the
// build worker ready: a 4 ms pass places only a slice of them.
function riding({ extra = 2000 } = {}) {
  const world = parse_world(bytes(), { pregrade: false });
  for (let i = 0; i < extra; i++) world.props.push({ kind: 'rock', x: (i * 7.7) % 600, z: 50 + ((i * 3.3) % 300), rotation: 0, scale: 1, variant: 0, surveyed: true });
  const scene = new WorldScene(world, { loops: true, groundDetail: 'low', log: { warn() {} } });
  const clock = fakeClock();
  scene.streamer.now = () => clock.advance(1);
  const worker = fakeWorker();
  scene.attachBuildService(new BuildWorkerClient(bytes(), worker, undefined, 'copy'));
  worker.reply({ type: 'ready' });
  return { scene, world, clock };
}

describe('the props layer', () => {
  it('places the props in slices over several passes, keeping the pavement arrays until it is done, then installs them once', () => {
    const { scene, world } = riding();
    const passes = [];
    for (let i = 0; i < 40 && !scene.streamer.letGo; i++) {
      scene.streamTo(100 + 5 * i);
      passes.push({ placed: scene.streamer.layer('props').placer?.next ?? null, letGo: scene.streamer.letGo, rocks: scene.group('props').children.find((m) => m.name === 'prop:rock')?.count ?? 0 });
    }
    expect(passes.length).toBeGreaterThan(3);
    // Until the last slice the arrays stay whole and nothing is drawn.
    for (const pass of passes.slice(0, -1)) expect(pass).toMatchObject({ letGo: false, rocks: 0 });
    expect(passes.at(-1).letGo).toBe(true);
    expect(world.pavements[0].positions.length).toBe(0);
    expect(scene.group('props').children.find((m) => m.name === 'prop:rock').count).toBe(2007);
    // The placed plates were found before the arrays went.
    expect(scene.props.platePlaces).toHaveLength(3);
    const installed = scene.group('props').children[0];
    for (let i = 0; i < 5; i++) scene.streamTo(400 + 10 * i);
    expect(scene.group('props').children[0]).toBe(installed);
  });

  it('asks the worker for nothing and holds no reveal once placed', () => {
    const { scene } = riding({ extra: 0 });
    scene.streamTo(100);
    const asked = scene.streamer.service.byKey ? [...scene.streamer.service.byKey.keys()] : [];
    expect(asked.some((key) => String(key).startsWith('props'))).toBe(false);
    expect(scene.streamer.layer('props').settledNear()).toBe(true);
    expect(scene.streamer.letGo).toBe(true);
  });

  it('releases every prop mesh with the scene', () => {
    const { scene } = riding({ extra: 0 });
    scene.streamTo(100);
    const meshes = [...scene.group('props').children, ...scene.group('furniture').children];
    expect(meshes.length).toBeGreaterThan(10);
    scene.dispose();
    for (const mesh of meshes) expect(mesh.parent).toBeNull();
  });
});
