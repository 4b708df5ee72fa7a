// The layers video, decoded frame by frame with WebCodecs from byte ranges of the layers file: two
// pictures side by side, read only a block of samples at a time.

import { RangeRefused, readRange as readBytes } from '../core/byteRange.js';

export const LAYERS = Object.freeze({
  probeBytes: 262144,
  blockSamples: 60,
  decodeAhead: 12,
  prefetchAhead: 90,
  framesBehind: 3,
  blocksBehind: 1,
  maxQueue: 16,
  toleranceS: 0.00005,
  reseekBehind: 40,
  reseekAhead: 60,
});

export class LayerVideoError extends Error {}

// One range of the file as bytes.
async function readRange(fetch, url, from, to) {
  try {
    return await readBytes(fetch, url, from, to);
  } catch (error) {
    if (error instanceof RangeRefused) throw new LayerVideoError(`the layer video ${error.message}`);
    throw error;
  }
}

// Feeds the file's start into the demultiplexer until it has read the movie header.
async function probe(fetch, url, demuxer) {
  let from = 0;
  for (;;) {
    const bytes = await readRange(fetch, url, from, from + LAYERS.probeBytes - 1);
    if (bytes.byteLength > 0) demuxer.append(bytes, from);
    if (demuxer.ready || demuxer.failed || bytes.byteLength < LAYERS.probeBytes) return;
    from += bytes.byteLength;
  }
}

const codecsHere = () =>
  typeof globalThis.VideoDecoder === 'function' && typeof globalThis.EncodedVideoChunk === 'function'
    ? { VideoDecoder: globalThis.VideoDecoder, EncodedVideoChunk: globalThis.EncodedVideoChunk }
    : null;

// Answers a LayerVideo, or null when the file holds none this page can use; throws a
// LayerVideoError when a read is refused.
// layerSize: { width_px, height_px }; createDemuxer() → { append(bytes, at), ready, failed, movie() }.
export async function loadLayerVideo({ url, layerSize, fetch = globalThis.fetch.bind(globalThis), createDemuxer, codecs = codecsHere() }) {
  if (codecs === null) return null;
  const demuxer = await createDemuxer();
  await probe(fetch, url, demuxer);
  if (demuxer.failed || !demuxer.ready) return null;
  const movie = demuxer.movie();
  if (!movie || !Array.isArray(movie.samples) || movie.samples.length === 0) return null;
  if (movie.codedWidth !== 2 * layerSize?.width_px || movie.codedHeight !== layerSize?.height_px) return null;
  const config = { codec: movie.codec, codedWidth: movie.codedWidth, codedHeight: movie.codedHeight, description: movie.description, optimizeForLatency: true };
  const support = await codecs.VideoDecoder.isConfigSupported(config).catch(() => null);
  if (support?.supported !== true) return null;
  return new LayerVideo({ url, fetch, config, samples: movie.samples, codecs });
}

export class LayerVideo {
  #url;
  #fetch;
  #config;
  #codecs;
  #samples;
  #times;
  #byMicros = new Map();
  #blocks = new Map(); // block index → Uint8Array, or null while it is being read
  #frames = new Map(); // sample index → VideoFrame
  #decoder = null;
  #next = 0;
  #closed = false;
  #generation = 0;

  constructor({ url, fetch, config, samples, codecs }) {
    this.#url = url;
    this.#fetch = fetch;
    this.#config = config;
    this.#codecs = codecs;
    this.#samples = samples.map((s) => ({ offset: s.offset, size: s.size, time: s.cts / s.timescale, duration: s.duration / s.timescale, key: s.is_sync === true }));
    this.#times = this.#samples.map((s) => s.time);
    this.#samples.forEach((s, i) => this.#byMicros.set(Math.round(s.time * 1e6), i));
    this.#openDecoder();
  }

  get url() {
    return this.#url;
  }

  // For checks: how much of the file is held now.
  get held() {
    let bytes = 0;
    for (const block of this.#blocks.values()) bytes += block?.byteLength ?? 0;
    return { bytes, blocks: this.#blocks.size, frames: this.#frames.size, queue: this.#decoder?.decodeQueueSize ?? 0 };
  }

  renew(url) {
    this.#url = url;
  }

  #openDecoder() {
    const generation = ++this.#generation;
    this.#decoder = new this.#codecs.VideoDecoder({
      output: (frame) => {
        const index = this.#byMicros.get(frame.timestamp);
        if (this.#closed || generation !== this.#generation || index === undefined || this.#frames.has(index)) frame.close();
        else this.#frames.set(index, frame);
      },
      error: () => {},
    });
    this.#decoder.configure(this.#config);
  }

  #restartAt(i) {
    this.#dropFrames(() => true);
    try {
      this.#decoder.close();
    } catch {
      // Already closed by an error of its own.
    }
    this.#openDecoder();
    let key = i;
    while (key > 0 && !this.#samples[key].key) key -= 1;
    this.#next = key;
  }

  #dropFrames(which) {
    for (const [index, frame] of this.#frames) {
      if (which(index)) {
        frame.close();
        this.#frames.delete(index);
      }
    }
  }

  // The sample shown at time t, or -1.
  sampleAt(t) {
    const n = this.#samples.length;
    const last = this.#samples[n - 1];
    if (t + LAYERS.toleranceS < this.#times[0] || t >= last.time + last.duration - LAYERS.toleranceS) return -1;
    let low = 0;
    let high = n - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.#times[mid] <= t + LAYERS.toleranceS) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  #fetchBlock(b) {
    if (this.#blocks.has(b)) return;
    const first = this.#samples[b * LAYERS.blockSamples];
    const last = this.#samples[Math.min(this.#samples.length, (b + 1) * LAYERS.blockSamples) - 1];
    this.#blocks.set(b, null);
    // A block is file data: one that lands after a decoder restart is still good.
    readRange(this.#fetch, this.#url, first.offset, last.offset + last.size - 1).then(
      (bytes) => {
        if (this.#closed || this.#blocks.get(b) !== null) return;
        this.#blocks.set(b, new Uint8Array(bytes));
      },
      () => {
        if (this.#blocks.get(b) === null) this.#blocks.delete(b);
      },
    );
  }

  // The decoded picture pair for footage time t, or null (drawn without layers then).
  frameAt(t) {
    if (this.#closed) return null;
    const i = this.sampleAt(t);
    if (i < 0) return null;
    const per = LAYERS.blockSamples;
    if (i < this.#next - LAYERS.reseekBehind || i > this.#next + LAYERS.reseekAhead) this.#restartAt(i);
    const wantedBlock = Math.floor(i / per);
    const lastBlock = Math.floor(Math.min(this.#samples.length - 1, i + LAYERS.prefetchAhead) / per);
    for (let b = Math.floor(this.#next / per); b <= lastBlock; b += 1) this.#fetchBlock(b);
    const keepFrom = Math.min(wantedBlock, Math.floor(this.#next / per)) - LAYERS.blocksBehind;
    for (const b of [...this.#blocks.keys()]) if (b < keepFrom) this.#blocks.delete(b);
    while (this.#next <= i + LAYERS.decodeAhead && this.#next < this.#samples.length && this.#decoder.decodeQueueSize < LAYERS.maxQueue) {
      const block = this.#blocks.get(Math.floor(this.#next / per));
      if (!block) break;
      const sample = this.#samples[this.#next];
      const start = sample.offset - this.#samples[Math.floor(this.#next / per) * per].offset;
      this.#decoder.decode(
        new this.#codecs.EncodedVideoChunk({
          type: sample.key ? 'key' : 'delta',
          timestamp: Math.round(sample.time * 1e6),
          duration: Math.round(sample.duration * 1e6),
          data: block.subarray(start, start + sample.size),
        }),
      );
      this.#next += 1;
    }
    this.#dropFrames((index) => index < i - LAYERS.framesBehind);
    return this.#frames.get(i) ?? null;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#dropFrames(() => true);
    this.#blocks.clear();
    try {
      this.#decoder.close();
    } catch {
      // Already closed.
    }
  }
}

// Holds the view's layer video across its load: a load ending after close is closed, one ending
// after a renewal starts with the newest address.
export function createLayerSlot(load) {
  let video = null;
  let closed = false;
  let url = null;
  return {
    async open(first) {
      url = first;
      let loaded = null;
      try {
        loaded = await load(first);
      } catch {
        loaded = null;
      }
      if (loaded === null) return null;
      if (closed) {
        loaded.close();
        return null;
      }
      if (url !== first) loaded.renew(url);
      video = loaded;
      return video;
    },
    get video() {
      return video;
    },
    renew(fresh) {
      url = fresh;
      video?.renew(fresh);
    },
    close() {
      closed = true;
      video?.close();
      video = null;
    },
  };
}
