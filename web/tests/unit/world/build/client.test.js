import { afterEach, describe, expect, it, vi } from 'vitest';
import { BuildWorkerClient, fallbackWarnings, jobKey } from '../../../../src/world/build/client.js';
import { fakeWorker } from '../../../support/build-doubles.js';

const terrainJob = (x = 0) => ({ type: 'terrain', request: { kind: 'near', tile_x: x, tile_z: 0, finer: [] } });

function client({ mode = 'copy', file = new Uint8Array([1, 2, 3]), warm } = {}) {
  const worker = fakeWorker();
  return { worker, file, client: new BuildWorkerClient(file, worker, warm, mode) };
}

afterEach(() => vi.restoreAllMocks());

describe('BuildWorkerClient', () => {
  it('posts "init" with the file and the warm hints', () => {
    const { worker } = client({ warm: { wayEdges: true, vernacular: 'brick', detail: 'plain' } });
    expect(worker.posted).toEqual([{ type: 'init', file: new Uint8Array([1, 2, 3]), warm: { wayEdges: true, vernacular: 'brick', detail: 'plain' } }]);
  });

  it.each([
    ['give', 0, 0],
    ['copy', 3, 3],
  ])('in "%s" mode the caller\'s buffer is left with %i bytes', (mode, left) => {
    const { file, worker } = client({ mode });
    expect(file.byteLength).toBe(left);
    expect(worker.posted[0].file).toEqual(new Uint8Array([1, 2, 3]));
  });

  it('gives a view into a larger buffer as that view', () => {
    const whole = new Uint8Array([9, 1, 2, 3, 9]);
    const { worker } = client({ mode: 'give', file: whole.subarray(1, 4) });
    expect(Array.from(worker.posted[0].file)).toEqual([1, 2, 3]);
    expect(whole.byteLength).toBe(0);
  });

  it('refuses an unknown mode', () => {
    expect(() => new BuildWorkerClient(new Uint8Array(1), fakeWorker(), undefined, 'share')).toThrow(TypeError);
  });

  it('posts one job for two requests of one key', () => {
    const { client: c, worker } = client();
    c.request('terrain:near:0:0', terrainJob());
    c.request('terrain:near:0:0', terrainJob());
    c.request('terrain:near:1:0', terrainJob(1));
    expect(worker.jobs()).toEqual([
      { type: 'terrain', id: 1, request: terrainJob().request },
      { type: 'terrain', id: 2, request: terrainJob(1).request },
    ]);
    expect([c.outstanding, c.has('terrain:near:0:0'), c.has('terrain:near:2:0')]).toEqual([2, true, false]);
  });

  it('after a cancel asks again under a new id and drops the late reply to the old one', () => {
    const { client: c, worker } = client();
    c.request('t', terrainJob());
    c.cancel('t');
    expect(c.has('t')).toBe(false);
    c.request('t', terrainJob());
    expect(worker.jobs().map((m) => [m.type, m.id])).toEqual([['terrain', 1], ['cancel', 1], ['terrain', 2]]);
    worker.reply({ type: 'terrain', id: 1, delivery: { old: true } });
    worker.reply({ type: 'cancelled', id: 1 });
    expect(c.take()).toEqual([]);
    worker.reply({ type: 'terrain', id: 2, delivery: { old: false } });
    expect(c.take()).toEqual([{ key: 't', job: terrainJob(), delivery: { old: false } }]);
    expect(c.take()).toEqual([]);
    expect(c.outstanding).toBe(0);
  });

  it('drops a reply after a cancel even when no newer job took the key', () => {
    const { client: c, worker } = client();
    c.request('t', terrainJob());
    c.cancel('t');
    c.cancel('t');
    worker.reply({ type: 'terrain', id: 1, delivery: {} });
    worker.reply({ type: 'terrain', id: 7, delivery: {} });
    expect(c.take()).toEqual([]);
    expect(worker.jobs().filter((m) => m.type === 'cancel')).toHaveLength(1);
  });

  it('hands on results, errors and empty results in arrival order', () => {
    const { client: c, worker } = client();
    c.request('a', terrainJob(1));
    c.request('b', terrainJob(2));
    c.request('c', { type: 'chunk', request: { chunk: 3 } });
    worker.reply({ type: 'chunk', id: 3 });
    worker.reply({ type: 'error', id: 1, message: 'bad tile' });
    worker.reply({ type: 'terrain', id: 2, delivery: { n: 2 } });
    expect(c.take()).toEqual([
      { key: 'c', job: { type: 'chunk', request: { chunk: 3 } }, delivery: undefined },
      { key: 'a', job: terrainJob(1), error: 'bad tile' },
      { key: 'b', job: terrainJob(2), delivery: { n: 2 } },
    ]);
  });

  it('is ready after "ready" until it breaks', () => {
    const { client: c, worker } = client();
    expect(c.ready).toBe(false);
    worker.reply({ type: 'ready' });
    expect([c.ready, c.failed]).toEqual([true, false]);
    c.dispose();
    expect([c.ready, c.failed, worker.terminated]).toEqual([false, true, 1]);
    c.request('t', terrainJob());
    expect(worker.jobs()).toEqual([]);
  });

  it.each([
    ['"failed"', (worker) => worker.reply({ type: 'failed', message: 'not a world file: too short for a header' }), 'not a world file: too short for a header'],
    ['an error event', (worker) => worker.error({ message: 'SyntaxError: bad module', preventDefault() {} }), 'SyntaxError: bad module'],
    ['an error event without text', (worker) => worker.error({}), 'the build worker failed'],
  ])('%s fails the client once, with one warning', (_, failIt, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { client: c, worker } = client();
    c.request('t', terrainJob());
    failIt(worker);
    failIt(worker);
    worker.reply({ type: 'terrain', id: 1, delivery: {} });
    c.request('u', terrainJob(1));
    expect(warn.mock.calls).toEqual([[`build worker: ${text} — building on the main thread`]]);
    expect([c.failed, c.ready, c.outstanding, c.has('t'), worker.terminated]).toEqual([true, false, 0, false, 1]);
    expect(worker.jobs()).toEqual([{ type: 'terrain', id: 1, request: terrainJob().request }]);
    expect(c.take()).toEqual([]);
  });
});

describe('job keys and warnings', () => {
  it.each([
    ['terrain', { kind: 'mid', tile_x: -1, tile_z: 2 }, 'terrain:mid:-1:2'],
    ['cover', { kind: 'near', tile_x: 0, tile_z: 3, level: 'high', raster: true }, 'cover:near:0:3:high:raster'],
    ['cover', { kind: 'near', tile_x: 0, tile_z: 3, level: 'low', raster: false }, 'cover:near:0:3:low:plain'],
    ['chunk', { chunk: 4097, detail: 'rich' }, 'chunk:4097:rich'],
    ['chunk', { chunk: 2, detail: 'plain', drawUnseen: true }, 'chunk:2:plain:all'],
    ['distant-trees', { tile_x: 1, tile_z: 1, mids: [{ kind: 'mid', tile_x: 2, tile_z: 2 }, { kind: 'mid', tile_x: 3, tile_z: 2 }] }, 'distant:far:1:1|mid:2:2,mid:3:2'],
    ['distant-trees', { tile_x: 1, tile_z: 1, mids: [] }, 'distant:far:1:1|'],
    ['pavement', { chunk_x: 3, chunk_z: -4, tile: 0 }, 'pavement:3:-4'],
    ['pavement', { chunk_x: 3, chunk_z: -4, tile: 2 }, 'pavement:3:-4:2'],
    ['paving-textures', { size: 256 }, 'paving-textures:256'],
    ['skyline', { vernacular: 'brick' }, 'skyline'],
  ])('%s %o is asked for as %s', (type, request, key) => {
    expect(jobKey(type, request)).toBe(key);
  });

  it('words the per-job fallbacks', () => {
    expect(fallbackWarnings.terrain('near:0:0')).toBe('build worker: terrain near:0:0 failed (no tile) — building it here');
    expect(fallbackWarnings.cover('near:0:0', 'boom')).toBe('build worker: ground cover for near:0:0 failed (boom) — building it here');
    expect(fallbackWarnings.chunk(3)).toBe('build worker: building chunk 3 failed (no builder) — building it here');
    expect(fallbackWarnings.distant('distant:far:0:0|')).toBe('build worker: distant trees distant:far:0:0| failed (none) — packing them here');
    expect([fallbackWarnings.skyline(), fallbackWarnings.skyline('boom')]).toEqual([null, 'build worker: the skyline group failed (boom) — building it here']);
    expect(fallbackWarnings.start('no workers')).toBe('build worker: could not start (no workers) — building on the main thread');
  });
});
