import { describe, expect, it } from 'vitest';
import { LAYERS, createLayerSlot, loadLayerVideo } from '../../../src/filmed/layerVideo.js';

const SIZE = { width_px: 160, height_px: 96 };

// A file of n samples of 100 bytes each after a 1000-byte header, a key frame every 30.
function movieOf(n, more = {}) {
  const samples = Array.from({ length: n }, (_, i) => ({ offset: 1000 + i * 100, size: 100, cts: i * 1000, duration: 1000, timescale: 30000, is_sync: i % 30 === 0 }));
  return { codec: 'avc1.4d400c', codedWidth: 320, codedHeight: 96, description: new Uint8Array([1]), samples, ...more };
}

// The range reads, answered by `answer(from, to)` → { status, bytes } (bytes: length or ArrayBuffer).
function scriptedFetch(answer = (from, to) => ({ status: 206, bytes: to - from + 1 })) {
  const reads = [];
  const pending = [];
  const fetch = (url, { headers }) => {
    const [from, to] = headers.Range.replace('bytes=', '').split('-').map(Number);
    reads.push({ url, from, to });
    const { status, bytes } = answer(from, to);
    const body = typeof bytes === 'number' ? new ArrayBuffer(bytes) : bytes;
    const reply = { ok: status >= 200 && status < 300, status, arrayBuffer: async () => body };
    if (control.eager) return Promise.resolve(reply);
    return new Promise((resolve) => pending.push(() => resolve(reply)));
  };
  const control = {
    eager: false,
    fetch,
    reads,
    // Answers every read waiting now, and lets their results land.
    async flush() {
      while (pending.length > 0) pending.shift()();
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    },
  };
  return control;
}

// Answers reads at once.
const eagerFetch = (answer) => Object.assign(scriptedFetch(answer), { eager: true });

function demuxerAfter(appends, movie) {
  const seen = [];
  return {
    seen,
    create: () => ({
      append(bytes, at) {
        seen.push({ length: bytes.byteLength, at });
      },
      get ready() {
        return seen.length >= appends;
      },
      failed: false,
      movie: () => movie,
    }),
  };
}

// A decoder that gives back each chunk as a frame when told to, with counts kept.
function scriptedCodecs({ supported = true } = {}) {
  const decoders = [];
  class VideoDecoder {
    static isConfigSupported = async (config) => ({ supported, config });
    constructor({ output }) {
      this.output = output;
      this.queue = [];
      this.chunks = [];
      this.closed = false;
      decoders.push(this);
    }
    get decodeQueueSize() {
      return this.queue.length;
    }
    configure(config) {
      this.config = config;
    }
    decode(chunk) {
      this.queue.push(chunk);
      this.chunks.push(chunk);
    }
    // Decodes up to n queued chunks.
    run(n = Infinity) {
      while (n-- > 0 && this.queue.length > 0) {
        const chunk = this.queue.shift();
        const frame = { timestamp: chunk.timestamp, closed: false, close() { this.closed = true; } };
        frames.push(frame);
        this.output(frame);
      }
    }
    close() {
      this.closed = true;
    }
  }
  class EncodedVideoChunk {
    constructor(init) {
      Object.assign(this, init);
    }
  }
  const frames = [];
  return { VideoDecoder, EncodedVideoChunk, decoders, frames };
}

describe('layer video load', () => {
  it('reads 256 KiB ranges until the movie header, and takes a 200 cut to its range', async () => {
    const whole = new Uint8Array(LAYERS.probeBytes * 3).map((_, i) => i % 251);
    const io = eagerFetch((from, to) => (from === 0 ? { status: 206, bytes: to - from + 1 } : { status: 200, bytes: whole.buffer }));
    const demuxer = demuxerAfter(2, movieOf(10));
    const codecs = scriptedCodecs();
    const video = await loadLayerVideo({ url: 'https://v/l.mp4', layerSize: SIZE, fetch: io.fetch, createDemuxer: demuxer.create, codecs });
    expect(video).not.toBeNull();
    expect(io.reads.map(({ from, to }) => [from, to])).toEqual([
      [0, 262143],
      [262144, 524287],
    ]);
    expect(demuxer.seen).toEqual([
      { length: 262144, at: 0 },
      { length: 262144, at: 262144 },
    ]);
    expect(codecs.decoders[0].config).toMatchObject({ codec: 'avc1.4d400c', codedWidth: 320, codedHeight: 96, optimizeForLatency: true });
  });

  it('stops at a short read and gives no layers without a header', async () => {
    const io = eagerFetch(() => ({ status: 206, bytes: 5000 }));
    const video = await loadLayerVideo({ url: 'u', layerSize: SIZE, fetch: io.fetch, createDemuxer: demuxerAfter(9, movieOf(10)).create, codecs: scriptedCodecs() });
    expect(video).toBeNull();
    expect(io.reads).toHaveLength(1);
  });

  it('fails a refused read in its own words', async () => {
    const io = eagerFetch(() => ({ status: 404, bytes: 0 }));
    await expect(loadLayerVideo({ url: 'u', layerSize: SIZE, fetch: io.fetch, createDemuxer: demuxerAfter(1, movieOf(10)).create, codecs: scriptedCodecs() })).rejects.toThrow('the layer video answered 404');
  });

  it.each([
    ['a coded size that is not two pictures wide', movieOf(10, { codedWidth: 160 }), {}],
    ['1920 × 1080 for a 1920 × 1080 layer size', movieOf(10, { codedWidth: 1920, codedHeight: 1080 }), { width_px: 1920, height_px: 1080 }],
    ['no samples', movieOf(0), {}],
    ['no track', null, {}],
    ['a configuration the decoder refuses', movieOf(10), {}, false],
  ])('gives no layers for %s', async (_name, movie, size, supported = true) => {
    const io = eagerFetch();
    const layerSize = size.width_px ? size : SIZE;
    expect(await loadLayerVideo({ url: 'u', layerSize, fetch: io.fetch, createDemuxer: demuxerAfter(1, movie).create, codecs: scriptedCodecs({ supported }) })).toBeNull();
  });

  it('gives no layers without WebCodecs', async () => {
    expect(await loadLayerVideo({ url: 'u', layerSize: SIZE, fetch: () => { throw new Error('no read expected'); }, createDemuxer: () => null, codecs: null })).toBeNull();
  });
});

async function openVideo(n = 400) {
  const io = eagerFetch();
  const codecs = scriptedCodecs();
  const video = await loadLayerVideo({ url: 'https://v/tokA/l.mp4', layerSize: SIZE, fetch: io.fetch, createDemuxer: demuxerAfter(1, movieOf(n)).create, codecs });
  io.eager = false;
  io.reads.length = 0;
  return { video, io, codecs, decoder: () => codecs.decoders.at(-1) };
}

const at = (i) => (i * 1000) / 30000;

describe('layer video frames', () => {
  it('reads 60-sample blocks as one range each, up to 90 samples ahead, and decodes 12 ahead', async () => {
    const { video, io, decoder } = await openVideo();
    expect(video.frameAt(at(0))).toBeNull();
    // Blocks 0 and 1 (samples 0..90).
    expect(io.reads.map(({ from, to }) => [from, to])).toEqual([
      [1000, 1000 + 60 * 100 - 1],
      [1000 + 60 * 100, 1000 + 120 * 100 - 1],
    ]);
    await io.flush();
    video.frameAt(at(0));
    expect(decoder().chunks.map((c) => c.type)).toEqual(['key', ...Array(12).fill('delta')]);
    expect(decoder().chunks[1].data.byteLength).toBe(100);
    decoder().run();
    expect(video.frameAt(at(0))?.timestamp).toBe(0);
    expect(video.frameAt(at(1) + 0.00004)?.timestamp).toBe(Math.round(at(1) * 1e6));
  });

  it('keeps the decoder queue at 16 and closes frames 3 behind', async () => {
    const { video, io, decoder, codecs } = await openVideo();
    video.frameAt(at(0));
    await io.flush();
    // A slow decoder: nothing comes out while the wanted frame moves on.
    for (let i = 0; i <= 40; i += 1) video.frameAt(at(i));
    expect(decoder().decodeQueueSize).toBe(16);
    decoder().run();
    for (let i = 0; i <= 40; i += 1) video.frameAt(at(i));
    decoder().run();
    video.frameAt(at(40));
    decoder().run();
    expect(video.frameAt(at(40))?.timestamp).toBe(Math.round(at(40) * 1e6));
    const open = codecs.frames.filter((f) => !f.closed).map((f) => Math.round((f.timestamp * 30) / 1e6));
    expect(Math.min(...open)).toBe(37);
    // The blocks held: one behind the wanted one and those up to 90 samples ahead.
    await io.flush();
    for (let i = 41; i <= 200; i += 1) video.frameAt(at(i));
    await io.flush();
    expect(video.held.blocks).toBeLessThanOrEqual(3);
  });

  it('resets to the key frame before a jump past 60 samples', async () => {
    const { video, io, codecs } = await openVideo();
    video.frameAt(at(0));
    await io.flush();
    video.frameAt(at(0));
    video.frameAt(at(100));
    expect(codecs.decoders).toHaveLength(2);
    expect(codecs.decoders[0].closed).toBe(true);
    await io.flush();
    video.frameAt(at(100));
    expect(codecs.decoders[1].chunks[0]).toMatchObject({ type: 'key', timestamp: Math.round(at(90) * 1e6) });
    // Past the end there is no frame and nothing read.
    io.reads.length = 0;
    expect(video.frameAt(at(400))).toBeNull();
    expect(video.frameAt(-1)).toBeNull();
    expect(io.reads).toHaveLength(0);
  });

  it('reads later blocks from the renewed address and drops a failed read', async () => {
    let refuse = true;
    const io = eagerFetch((from, to) => (refuse && from > 0 ? { status: 403, bytes: 0 } : { status: 206, bytes: to - from + 1 }));
    const codecs = scriptedCodecs();
    const video = await loadLayerVideo({ url: 'https://v/tokA/l.mp4', layerSize: SIZE, fetch: io.fetch, createDemuxer: demuxerAfter(1, movieOf(400)).create, codecs });
    io.eager = false;
    io.reads.length = 0;
    video.frameAt(at(0));
    await io.flush();
    refuse = false;
    video.renew('https://v/tokB/l.mp4');
    video.frameAt(at(0));
    expect(io.reads.map((r) => r.url)).toEqual(['https://v/tokA/l.mp4', 'https://v/tokA/l.mp4', 'https://v/tokB/l.mp4', 'https://v/tokB/l.mp4']);
  });
});

describe('layer slot', () => {
  const fakeVideo = () => ({ closed: false, urls: [], close() { this.closed = true; }, renew(url) { this.urls.push(url); } });

  it('closes a load that ends after close', async () => {
    let finish;
    const slot = createLayerSlot(() => new Promise((resolve) => (finish = resolve)));
    const opening = slot.open('a');
    slot.close();
    const video = fakeVideo();
    finish(video);
    expect(await opening).toBeNull();
    expect(video.closed).toBe(true);
  });

  it('starts a late load with the newest address, and takes a failed load as none', async () => {
    let finish;
    const slot = createLayerSlot(() => new Promise((resolve) => (finish = resolve)));
    const opening = slot.open('tokA');
    slot.renew('tokB');
    slot.renew('tokC');
    const video = fakeVideo();
    finish(video);
    expect(await opening).toBe(video);
    expect(video.urls).toEqual(['tokC']);
    const broken = createLayerSlot(async () => {
      throw new Error('the layer video answered 404');
    });
    expect(await broken.open('x')).toBeNull();
  });
});
