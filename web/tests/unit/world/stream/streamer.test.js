import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { register_structure_builders } from '../../../../src/world/build/chunks.js';
import { BuildWorkerClient } from '../../../../src/world/build/client.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { ChunkUploader } from '../../../../src/world/stream/uploader.js';
import { chunkMeshPlacement, NO_REREAD, rereadFailed } from '../../../../src/world/stream/streamer.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../src/world/worldScene.js';
import { fakeWorker } from '../../../support/build-doubles.js';
import { testStructures } from '../../../support/structures.js';
import { worldFiles } from '../../../worlds/make-worlds.js';

const bytes = () => worldFiles()['tw-place.ksw'];
const registry = () => register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures());

// A GL that hands out buffers and takes data without drawing anything.
const quietGl = () => ({ createBuffer: () => ({}), deleteBuffer() {}, bindBuffer() {}, bindVertexArray() {}, bufferData() {}, bufferSubData() {} });

function riding({ uploads = false, reread = 'bytes', viewDistance = 'near' } = {}) {
  const lines = [];
  const world = parse_world(bytes(), { pregrade: false });
  const scene = new WorldScene(world, { loops: true, vernacular: 'test', viewDistance, registry: registry(), log: { warn: (line) => lines.push(line) } });
  const worker = fakeWorker();
  scene.attachBuildService(new BuildWorkerClient(bytes(), worker, undefined, 'copy'));
  const uploader = uploads ? new ChunkUploader(quietGl()) : null;
  if (uploader) scene.attachChunkUploads(uploader);
  if (reread === 'bytes') scene.setWorldReader(() => bytes());
  const jobs = (type) => worker.jobs().filter((m) => m.type === type);
  // The main thread's own build of a job, as the worker would deliver it.
  const here = new WorkerWorld(parse_world(bytes(), { pregrade: false }), registry());
  const built = (request) => here.chunkBuilderFor(request).buildWhole(request.chunk);
  return { scene, worker, lines, jobs, built, uploader };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the streamer with the build worker client', () => {
  it('builds a chunk here after an error delivery, once the world was read again', async () => {
    const { scene, worker, lines, jobs } = riding();
    worker.reply({ type: 'ready' });
    scene.streamTo(100);
    // The worker holds the world: the page let go of its pavement arrays.
    expect(scene.world.pavements[0].positions.length).toBe(0);
    const ask = jobs('chunk').find((m) => m.request.chunk === 1);
    expect(ask.request).toMatchObject({ chunk: 1, detail: 'standard', vernacular: 'test' });
    worker.reply({ type: 'error', id: ask.id, message: 'out of bricks' });
    scene.streamTo(101);
    expect(lines).toContain('build worker: building chunk 1 failed (out of bricks) — building it here');
    expect(scene.streamer.chunks.has(1)).toBe(false);
    await settle();
    expect(scene.world.pavements[0].positions.length).toBeGreaterThan(0);
    scene.streamTo(102);
    expect(scene.streamer.chunks.get(1).meshes.length).toBeGreaterThan(0);
    expect(scene.groups.get('buildings').children.some((m) => m.userData.chunk === 1)).toBe(true);
    expect(lines.filter((l) => l.startsWith('build worker: building chunk 1'))).toHaveLength(1);
  });

  it.each([
    ['no re-read function', null, rereadFailed(NO_REREAD)],
    ['a re-read that fails', () => Promise.reject(new Error('the core is gone')), rereadFailed('the core is gone')],
  ])('with %s, builds here without the pavements', async (_, read, line) => {
    const { scene, worker, lines, jobs } = riding({ reread: null });
    if (read) scene.setWorldReader(read);
    worker.reply({ type: 'ready' });
    scene.streamTo(100);
    const ask = jobs('chunk').find((m) => m.request.chunk % 4096 === 0);
    worker.reply({ type: 'error', id: ask.id, message: 'no' });
    scene.streamTo(101);
    await settle();
    scene.streamTo(102);
    expect(lines).toContain(line);
    expect(scene.streamer.chunks.has(ask.request.chunk)).toBe(true);
  });

  it('drops a delivery of another detail, and asks again after a detail change', () => {
    const { scene, worker, jobs, built, uploader } = riding({ uploads: true });
    worker.reply({ type: 'ready' });
    scene.streamTo(100);
    const ask = jobs('chunk').find((m) => m.request.chunk === 1);
    worker.reply({ type: 'chunk', id: ask.id, delivery: built(ask.request) });
    scene.streamTo(101);
    scene.streamTo(102);
    expect(scene.streamer.chunks.get(1)?.uploaded).toBe(true);

    // A chunk loaded goes stale with the detail; an upload in flight is cancelled.
    const other = jobs('chunk').find((m) => m.request.chunk % 4096 === 0);
    worker.reply({ type: 'chunk', id: other.id, delivery: built(other.request) });
    const step = uploader.step;
    uploader.step = () => 0;
    scene.streamTo(103);
    expect(scene.streamer.chunkUploads.has(other.request.chunk)).toBe(true);
    const cancel = uploader.cancel.bind(uploader);
    const cancelled = [];
    uploader.cancel = (ticket) => cancelled.push(ticket) && cancel(ticket);
    scene.setBuildingDetail('plain');
    uploader.step = step;
    expect(scene.staleChunkCount).toBe(1);
    expect(cancelled).toHaveLength(1);
    expect(scene.streamer.chunkUploads.size).toBe(0);
    expect(worker.posted.filter((m) => m.type === 'cancel').length).toBeGreaterThan(0);
    scene.streamTo(103);
    const again = jobs('chunk').filter((m) => m.request.detail === 'plain').map((m) => m.request.chunk);
    expect(again).toEqual(expect.arrayContaining([other.request.chunk, 1]));
    // A late delivery of the old detail is dropped; the stale chunk stays drawn until its new one lands.
    const late = jobs('chunk').filter((m) => m.request.detail === 'standard' && m.request.chunk === 2)[0];
    if (late) worker.reply({ type: 'chunk', id: late.id, delivery: built(late.request) });
    scene.streamTo(104);
    expect(scene.streamer.chunkUploads.has(2)).toBe(false);
    const plain = jobs('chunk').find((m) => m.request.detail === 'plain' && m.request.chunk === 1);
    worker.reply({ type: 'chunk', id: plain.id, delivery: built(plain.request) });
    scene.streamTo(105);
    scene.streamTo(106);
    expect(scene.streamer.chunks.get(1)).toMatchObject({ stale: false, detail: 'plain' });
  });

  it('streams terrain from the worker, settles, and does nothing more until the rider moves 4 m', () => {
    const { scene, worker, jobs } = riding();
    worker.reply({ type: 'ready' });
    scene.streamTo(100);
    const here = new WorkerWorld(parse_world(bytes(), { pregrade: false }), registry());
    const answer = () => {
      for (const m of worker.jobs().splice(0)) {
        if (m.type === 'cancel' || m.answered) continue;
        m.answered = true;
        const delivery = m.type === 'chunk' ? here.chunkBuilderFor(m.request).buildWhole(m.request.chunk) : registry().builderOf(m.type)(here, m.request);
        worker.reply({ type: m.type, id: m.id, delivery });
      }
    };
    for (let i = 0; i < 40 && !scene.settled; i++) {
      answer();
      scene.streamTo(100);
    }
    expect(scene.settled).toBe(true);
    expect(scene.loadedTileCount).toBe(scene.groundProgress.tilesWanted);
    expect(scene.loadedGrassCount).toBeGreaterThan(0);
    expect(scene.loadedPavementChunks).toBe(1);
    const asked = worker.posted.length;
    scene.streamTo(103.9);
    expect(worker.posted.length).toBe(asked);
    expect(jobs('terrain').length).toBeGreaterThan(0);
  });
});

describe('chunk meshes', () => {
  it.each([
    [{ name: 'wall' }, { name: 'wall', group: 'buildings', castShadow: true, receiveShadow: true }],
    [{ name: 'railing' }, { name: 'railing', group: 'buildings', castShadow: false, receiveShadow: true }],
    [{ name: 'signage' }, { name: 'signage', group: 'buildings', castShadow: false, receiveShadow: true }],
    [{ name: 'kit', bridge: true }, { name: 'kit', group: 'bridges', castShadow: true, receiveShadow: true }],
    [{ name: 'glass', landmark: true }, { name: 'landmarks-glass', group: 'landmarks', castShadow: true, receiveShadow: true }],
    [{ name: 'clear-glass', landmark: true }, { name: 'landmarks-clear-glass', group: 'landmarks', castShadow: false, receiveShadow: true }],
    [{ name: 'jet', landmark: true }, { name: 'landmarks-jet', group: 'landmarks', castShadow: false, receiveShadow: false }],
    [{ name: 'screen', landmark: true }, { name: 'landmarks-screen', group: 'landmarks', castShadow: false, receiveShadow: false }],
  ])('places a %o slot', (slot, placed) => {
    expect(chunkMeshPlacement(slot)).toEqual(placed);
  });
});
