import { describe, expect, it } from 'vitest';
import { BuildScheduler } from '../../../../src/world/build/scheduler.js';
import { serveBuildWorker } from '../../../../src/world/build/worker.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { transferList } from '../../../../src/world/build/messages.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { minimalWorld, writeWorld } from '../../../ksw/writer.js';
import { fakeClock, fakePort, fakePump, testRegistry } from '../../../support/build-doubles.js';

const worldBytes = () =>
  writeWorld(minimalWorld({
    terrain: [
      { kind: 'near', cells: 1, spacing_m: 10, tile_x: 0, tile_z: 0, heights: [1, 2, 3, 4] },
      { kind: 'near', cells: 1, spacing_m: 10, tile_x: 0, tile_z: 0, heights: [9, 9, 9, 9] },
    ],
    cover: [{ kind: 'near', tile_x: 3, tile_z: 4, cell_m: 5, classes: [1] }, { kind: 'near', tile_x: 3, tile_z: 4, cell_m: 5, classes: [2] }],
    distant_trees: [{ kind: 'far', tile_x: 1, tile_z: 2, span_m: 1000, trees: [] }],
    pavements: [{ chunk_x: 5, chunk_z: 6, points: [], indices: [] }, { chunk_x: 5, chunk_z: 6, tile: 2, points: [], indices: [] }],
    landmarks: [{ name: 'tower' }],
  }));

function scheduled({ unitMs = 5, finaliseMs = 0 } = {}) {
  const clock = fakeClock();
  const pump = fakePump();
  const port = fakePort();
  const { registry, made } = testRegistry(clock, { unitMs, finaliseMs });
  const context = new WorkerWorld(parse_world(worldBytes(), { pregrade: false }), registry);
  const scheduler = new BuildScheduler({ context, registry, post: port.postMessage, schedule: pump.schedule, now: clock.now });
  const send = (...jobs) => {
    for (const job of jobs) {
      if (job.type === 'cancel') scheduler.cancel(job.id);
      else scheduler.enqueue(job);
      scheduler.pump();
    }
  };
  return { clock, pump, port, scheduler, context, send, made };
}

const terrain = (id) => ({ type: 'terrain', id, request: { kind: 'near', tile_x: 0, tile_z: 0, finer: [] } });
const chunk = (id, units, extra = {}) => ({ type: 'chunk', id, request: { chunk: units, detail: 'rich', vernacular: 'brick', ...extra } });

describe('BuildScheduler', () => {
  it('serves terrain before a chunk that was posted first', () => {
    const { pump, port, send } = scheduled();
    send(chunk(1, 2), terrain(2));
    pump.drain();
    expect(port.types()).toEqual(['terrain 2', 'chunk 1']);
    expect(port.posted[0].delivery.positions).toEqual(new Float32Array([1, 2, 3, 4]));
  });

  it('serves a terrain job between two slices of a chunk', () => {
    const { pump, port, send } = scheduled({ unitMs: 25 });
    send(chunk(1, 3));
    pump.step();
    send(terrain(2));
    pump.drain();
    expect(port.types()).toEqual(['terrain 2', 'chunk 1']);
  });

  it('serves the queues in their order: terrain, warm-ups, distant, cover, pavement, skyline, chunks', () => {
    const { pump, port, send, scheduler, made } = scheduled();
    send(
      chunk(1, 1),
      { type: 'skyline', id: 2, request: {} },
      { type: 'paving-textures', id: 3, request: { size: 64 } },
      { type: 'pavement', id: 4, request: { chunk_x: 5 } },
      { type: 'cover', id: 5, request: { tile_x: 3 } },
      { type: 'distant-trees', id: 6, request: { tile_x: 1 } },
      terrain(7),
    );
    scheduler.warm({ wayEdges: true });
    pump.drain();
    expect(port.types()).toEqual(['terrain 7', 'distant-trees 6', 'cover 5', 'paving-textures 3', 'pavement 4', 'error 2', 'chunk 1']);
    expect(made[0]).toBe('way edges');
  });

  it.each([
    ['5 ms units all fit one slice', 5, 1],
    ['15 ms units fit two to a slice', 15, 2],
    ['25 ms units take a slice each', 25, 3],
  ])('a three-unit chunk: %s', (_, unitMs, steps) => {
    const { pump, port, send } = scheduled({ unitMs, finaliseMs: 7 });
    send(chunk(1, 3));
    pump.drain();
    expect(pump.steps).toBe(steps);
    expect(port.posted).toEqual([{ type: 'chunk', id: 1, delivery: { meshes: [{ material: 0, positions: new Float32Array(9) }], log: { buildings: 3, finaliseMs: 7 } } }]);
    expect(port.transfers[0]).toEqual([port.posted[0].delivery.meshes[0].positions.buffer]);
  });

  it('cancelling the chunk in flight answers "cancelled" and starts the next chunk', () => {
    const { pump, port, send } = scheduled({ unitMs: 25 });
    send(chunk(1, 3), chunk(2, 1));
    pump.step();
    send({ type: 'cancel', id: 1 });
    pump.drain();
    expect(port.types()).toEqual(['cancelled 1', 'chunk 2']);
  });

  it.each([
    ['a queued job', [terrain(1), chunk(2, 1)], 1, ['cancelled 1', 'chunk 2']],
    ['a queued chunk behind another', [chunk(1, 1), chunk(2, 1)], 2, ['cancelled 2', 'chunk 1']],
    ['an unknown id, without reply', [terrain(1)], 9, ['terrain 1']],
  ])('cancel of %s', (_, jobs, id, replies) => {
    const { pump, port, send } = scheduled();
    send(...jobs, { type: 'cancel', id });
    pump.drain();
    expect(port.types()).toEqual(replies);
  });

  it('gives no reply to a cancel for a finished job', () => {
    const { pump, port, send } = scheduled();
    send(terrain(1));
    pump.drain();
    send({ type: 'cancel', id: 1 });
    pump.drain();
    expect(port.types()).toEqual(['terrain 1']);
  });

  it('answers a throwing job with "error" once and carries on', () => {
    const { pump, port, send } = scheduled();
    send({ type: 'skyline', id: 1, request: {} }, terrain(2));
    pump.drain();
    expect(port.posted).toEqual([
      { type: 'terrain', id: 2, delivery: { positions: new Float32Array([1, 2, 3, 4]) } },
      { type: 'error', id: 1, message: 'no towers to raise' },
    ]);
  });

  it('drops a chunk whose slice throws, without retrying it', () => {
    const { pump, port, send, context } = scheduled({ unitMs: 25 });
    send(chunk(1, 3), chunk(2, 1));
    pump.step();
    const builder = context.chunkBuilder('brick', 'rich');
    const advance = builder.advance;
    builder.advance = () => {
      builder.advance = advance;
      throw new TypeError('a wall without ends');
    };
    pump.drain();
    expect(port.posted).toEqual([{ type: 'error', id: 1, message: 'a wall without ends' }, expect.objectContaining({ type: 'chunk', id: 2 })]);
  });

  it.each([
    ['an unknown vernacular', { vernacular: 'adobe' }],
    ['no vernacular', { vernacular: undefined }],
  ])('answers a chunk of %s without delivery', (_, extra) => {
    const { pump, port, send } = scheduled();
    send(chunk(1, 3, extra));
    pump.drain();
    expect(port.posted).toEqual([{ type: 'chunk', id: 1 }]);
  });

  it('queues a job of any other type as a chunk and answers under that type', () => {
    const { pump, port, send } = scheduled();
    send({ type: 'quay', id: 1, request: { chunk: 1, detail: 'plain', vernacular: 'brick' } }, terrain(2));
    pump.drain();
    expect(port.types()).toEqual(['terrain 2', 'quay 1']);
  });

  it('answers a job with nothing to build without delivery', () => {
    const { pump, port, send } = scheduled();
    send({ type: 'terrain', id: 1, request: { kind: 'mid', tile_x: 8, tile_z: 8 } });
    pump.drain();
    expect(port.posted).toEqual([{ type: 'terrain', id: 1 }]);
  });

  it('serves a long queue in order around a cancel', () => {
    const { pump, port, send } = scheduled();
    const jobs = Array.from({ length: 3000 }, (_, i) => terrain(i + 1));
    send(...jobs);
    for (let i = 0; i < 1500; i++) pump.step();
    send({ type: 'cancel', id: 2500 }, { type: 'cancel', id: 1000 });
    pump.drain();
    const replies = port.types();
    expect(replies.slice(1499, 1502)).toEqual(['terrain 1500', 'cancelled 2500', 'terrain 1501']);
    expect(replies.filter((r) => r.startsWith('terrain')).map((r) => Number(r.split(' ')[1]))).toEqual(jobs.map((j) => j.id).filter((id) => id !== 2500));
  });

  it('keeps one pump waiting at a time and none when idle', () => {
    const { pump, send, scheduler } = scheduled();
    scheduler.pump();
    expect(pump.waiting).toHaveLength(0);
    send(terrain(1), terrain(2), terrain(3));
    expect(pump.waiting).toHaveLength(1);
    pump.drain();
    expect(pump.steps).toBe(3);
  });

  it('ignores a warm-up that throws', () => {
    const { pump, port, send, scheduler } = scheduled();
    scheduler.warm({ vernacular: 'brick', detail: 'rich', wayEdges: true });
    scheduler.context.registry.provide('wayEdgeIndex', () => {
      throw new Error('no ways');
    });
    send(chunk(1, 1));
    pump.drain();
    expect(port.types()).toEqual(['chunk 1']);
  });
});

describe('WorkerWorld', () => {
  const clock = fakeClock();
  const { registry, made } = testRegistry(clock);
  const context = new WorkerWorld(parse_world(worldBytes(), { pregrade: false }), registry);

  it('looks tiles up by key, keeping the first of a key', () => {
    expect(context.tile('near', 0, 0).heights).toEqual(new Float32Array([1, 2, 3, 4]));
    expect(context.cover('near', 3, 4).classes).toEqual(new Uint8Array([1]));
    expect(context.tile('far', 0, 0)).toBeUndefined();
    expect(context.distantTrees(1, 2).tile_x).toBe(1);
    expect([context.pavement(5, 6).tile, context.pavement(5, 6, 2).tile, context.pavement(5, 7)]).toEqual([undefined, 2, undefined]);
  });

  it('makes one chunk builder per vernacular and draw-unseen, setting detail and flat widths per request', () => {
    const a = context.chunkBuilderFor({ vernacular: 'brick', detail: 'plain', flatWidths: { terrace: 6 } });
    const b = context.chunkBuilderFor({ vernacular: 'brick', detail: 'rich' });
    const all = context.chunkBuilderFor({ vernacular: 'brick', detail: 'rich', drawUnseen: true });
    const notAll = context.chunkBuilderFor({ vernacular: 'brick', detail: 'rich', drawUnseen: 'yes' });
    expect(b).toBe(a);
    expect(notAll).toBe(a);
    expect(all).not.toBe(a);
    expect([a.detail, a.flatWidths]).toEqual(['rich', { terrace: 5 }]);
    expect(made.map(({ pack, drawUnseen, landmarks }) => [pack.key, drawUnseen, landmarks])).toEqual([
      ['brick', false, [{ name: 'tower' }]],
      ['brick', true, [{ name: 'tower' }]],
    ]);
    expect(context.chunkBuilder('adobe', 'rich')).toBeNull();
  });

  it('builds the way-edge index once', () => {
    context.wayEdgeIndex();
    context.wayEdgeIndex();
    expect(made.filter((m) => m === 'way edges')).toHaveLength(1);
  });

  it('says so when a part is not in this build', () => {
    expect(() => context.quayStep()).toThrow('this build has no quayStep');
  });
});

describe('serveBuildWorker', () => {
  function worker() {
    const clock = fakeClock();
    const pump = fakePump();
    const port = fakePort();
    const { registry } = testRegistry(clock);
    serveBuildWorker(port, { registry, schedule: pump.schedule, now: clock.now });
    return { pump, port };
  }

  it('keeps jobs that come before "init" and serves them after "ready", in order', () => {
    const { pump, port } = worker();
    port.send({ type: 'holdings' });
    port.send({ type: 'cover', id: 1, request: { tile_x: 3 } });
    port.send({ type: 'cover', id: 2, request: { tile_x: 4 } });
    port.send({ type: 'cancel', id: 2 });
    port.send({ type: 'cover', id: 3, request: { tile_x: 5 } });
    pump.drain();
    expect(port.posted).toEqual([]);
    port.send({ type: 'init', file: worldBytes() });
    port.send({ type: 'holdings' });
    pump.drain();
    expect(port.types()).toEqual(['ready', 'cancelled 2', 'cover 1', 'cover 3']);
  });

  it('answers a file that does not parse with "failed" and never serves what it kept', () => {
    const { pump, port } = worker();
    port.send(terrain(1));
    port.send({ type: 'init', file: new Uint8Array(7) });
    port.send(terrain(2));
    port.send({ type: 'init', file: worldBytes() });
    pump.drain();
    expect(port.posted).toEqual([{ type: 'failed', message: 'not a world file: too short for a header' }]);
  });

  it('queues the warm-ups it is given', () => {
    const clock = fakeClock();
    const pump = fakePump();
    const port = fakePort();
    const { registry, made } = testRegistry(clock);
    serveBuildWorker(port, { registry, schedule: pump.schedule, now: clock.now });
    port.send({ type: 'init', file: worldBytes(), warm: { wayEdges: true, vernacular: 'brick', detail: 'plain' } });
    pump.drain();
    expect(made.map((m) => (m === 'way edges' ? m : m.detail))).toEqual(['way edges', 'plain']);
  });
});

describe('transferList', () => {
  const shared = new Float32Array(8);
  it.each([
    ['two arrays over one buffer move it once', { a: shared.subarray(0, 4), b: [shared.subarray(4)] }, [shared.buffer]],
    ['nested lists and objects', { meshes: [{ p: new Float32Array(1) }, { p: new Uint16Array(1) }] }, 2],
    ['a shared buffer stays', { a: new Float32Array(new SharedArrayBuffer(8)) }, []],
    ['a bare ArrayBuffer is no array', { a: new ArrayBuffer(8), n: 3, s: 'x' }, []],
    ['nothing', undefined, []],
  ])('%s', (_, value, expected) => {
    const list = transferList(value);
    if (typeof expected === 'number') expect(list).toHaveLength(expected);
    else expect(list).toEqual(expected);
  });
});
