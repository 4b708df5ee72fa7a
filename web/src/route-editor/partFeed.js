// A part's video played through Media Source Extensions, for engines that refuse a plain `src` on
// the asset scheme (WebKitGTK answers such a <video> with MEDIA_ERR_SRC_NOT_SUPPORTED, though it
// fetches the same address by ranges). The file is fragmented in the page: its movie header is read
// by ranges, then segments around the playhead are read, fragmented and appended as it needs them;
// only the video track is fed.

import { readRange } from '../core/byteRange.js';
import { FEED, endsNow, nextWork, planSegments } from './partSegments.js';

const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

// Reads the movie header: the fragmenter says which offset it wants next (past each mdat).
export async function readHeader({ fetch, url, fragmenter, step = FEED.headerStep, reads = FEED.headerReads, signal }) {
  let at = 0;
  for (let n = 0; n < reads && !fragmenter.ready; n += 1) {
    const bytes = await readRange(fetch, url, at, at + step - 1, { signal });
    if (bytes.byteLength === 0) break;
    const next = fragmenter.append(bytes, at);
    if (fragmenter.failed) break;
    at = Number.isFinite(next) && next > at ? next : at + bytes.byteLength;
  }
  if (!fragmenter.ready) throw new Error('the part has no movie header this page can read');
}

// One media element fed from one part's file. onReady() runs each time the element holds the part's
// metadata, so that seeks and play asked before can be asked again. An element that fails while
// fed is given a fresh MediaSource, up to FEED.attempts times: WebKitGTK has failed a new element
// at its first segment ("Failed to push buffer", after a seek to the time it was at, which the part
// player no longer asks), while the same bytes played on a fresh one.
export class PartFeed {
  #element;
  #url;
  #fetch;
  #createFragmenter;
  #onReady;
  #movie = null; // { type, duration_s, init, samples, segments }
  #fragmenter = null;
  #attempt = null; // { source, buffer, objectUrl, held, last, busy, stops }
  #attempts = 0;
  #closed = false;
  #abort = new AbortController();
  failure = null;

  constructor(element, url, { fetch = globalThis.fetch.bind(globalThis), createFragmenter, onReady = () => {} }) {
    this.#element = element;
    this.#url = url;
    this.#fetch = fetch;
    this.#createFragmenter = createFragmenter;
    this.#onReady = onReady;
    this.#start().catch((error) => this.#fail(error));
  }

  get url() {
    return this.#url;
  }

  // For checks: the segments appended, and how many MediaSources were made.
  get held() {
    return { segments: [...(this.#attempt?.held ?? [])].sort((a, b) => a - b), attempts: this.#attempts };
  }

  // The movie header, read and planned once for every attempt.
  async #readMovie() {
    const fragmenter = await this.#createFragmenter();
    await readHeader({ fetch: this.#fetch, url: this.#url, fragmenter, signal: this.#abort.signal });
    const video = fragmenter.video();
    if (!video) throw new Error('the part has no video track');
    const type = `video/mp4; codecs="${video.codec}"`;
    if (!MediaSource.isTypeSupported(type)) throw new Error(`this engine does not play ${type}`);
    this.#fragmenter = fragmenter;
    return { type, duration_s: video.duration_s, init: fragmenter.init(), samples: video.samples, segments: planSegments(video.samples) };
  }

  async #start() {
    this.#attempts += 1;
    this.#mark('feedAttempts', String(this.#attempts));
    const attempt = { source: new MediaSource(), buffer: null, objectUrl: null, held: new Set(), last: null, busy: false, stops: [] };
    this.#attempt = attempt;
    const listen = (target, name, handler) => {
      target.addEventListener(name, handler);
      attempt.stops.push(() => target.removeEventListener(name, handler));
    };
    const opened = new Promise((resolve) => listen(attempt.source, 'sourceopen', resolve));
    const metadata = new Promise((resolve) => listen(this.#element, 'loadedmetadata', resolve));
    listen(this.#element, 'error', () => this.#failed(attempt));
    attempt.objectUrl = URL.createObjectURL(attempt.source);
    this.#element.src = attempt.objectUrl;
    this.#movie ??= await this.#readMovie();
    await opened;
    if (this.#attempt !== attempt) return;
    attempt.buffer = attempt.source.addSourceBuffer(this.#movie.type);
    attempt.source.duration = this.#movie.duration_s;
    await this.#append(attempt, this.#movie.init);
    // Media only once the element has taken the header in.
    await metadata;
    if (this.#attempt !== attempt) return;
    for (const name of ['seeking', 'timeupdate', 'waiting', 'ratechange']) listen(this.#element, name, () => this.#pump(attempt));
    this.#onReady();
    this.#pump(attempt);
  }

  #failed(attempt) {
    if (this.#closed || this.#attempt !== attempt) return;
    this.#end(attempt);
    if (this.#attempts >= FEED.attempts) {
      this.#fail(new Error(`the element failed: ${this.#element.error?.message || this.#element.error?.code}`));
      return;
    }
    this.#start().catch((error) => this.#fail(error));
  }

  #end(attempt) {
    for (const stop of attempt.stops) stop();
    if (attempt.objectUrl) URL.revokeObjectURL(attempt.objectUrl);
    if (this.#attempt === attempt) this.#attempt = null;
  }

  #updated(buffer) {
    return new Promise((resolve, reject) => {
      const done = () => {
        buffer.removeEventListener('updateend', done);
        buffer.removeEventListener('error', failed);
        resolve();
      };
      const failed = () => {
        buffer.removeEventListener('updateend', done);
        buffer.removeEventListener('error', failed);
        reject(new Error('the engine refused a segment'));
      };
      buffer.addEventListener('updateend', done);
      buffer.addEventListener('error', failed);
    });
  }

  async #append(attempt, bytes) {
    const updated = this.#updated(attempt.buffer);
    attempt.buffer.appendBuffer(bytes);
    await updated;
  }

  async #remove(attempt, from, to) {
    const updated = this.#updated(attempt.buffer);
    attempt.buffer.remove(from, to);
    await updated;
  }

  // Reads one segment's bytes and appends them as a fragment.
  async #appendSegment(attempt, index) {
    const { segments, samples } = this.#movie;
    const segment = segments[index];
    const bytes = await readRange(this.#fetch, this.#url, segment.from, segment.to, { signal: this.#abort.signal });
    if (this.#attempt !== attempt) return;
    const fragment = this.#fragmenter.fragment(segment.first, segment.last, (i) => {
      const at = samples[i].offset - segment.from;
      return bytes.slice(at, at + samples[i].size);
    });
    try {
      await this.#append(attempt, fragment);
    } catch (error) {
      // A full buffer: keep only this segment's neighbourhood and try once more.
      if (error?.name !== 'QuotaExceededError') throw error;
      for (const i of [...attempt.held]) {
        await this.#remove(attempt, segments[i].start_s, segments[i].end_s);
        attempt.held.delete(i);
      }
      await this.#append(attempt, fragment);
    }
    attempt.held.add(index);
    attempt.last = index;
  }

  async #pump(attempt) {
    if (attempt.busy || this.#attempt !== attempt) return;
    attempt.busy = true;
    const { segments } = this.#movie;
    try {
      for (;;) {
        if (this.#attempt !== attempt) return;
        const time = this.#element.currentTime;
        const work = nextWork({ segments, held: attempt.held, last: attempt.last, time, rate: this.#element.playbackRate });
        if (work === null) break;
        if (work.remove) {
          await this.#remove(attempt, work.remove.from_s, work.remove.to_s);
          for (const i of work.remove.segments) attempt.held.delete(i);
        } else await this.#appendSegment(attempt, work.append);
      }
      // Near the end: marked ended, so the element ends at the part's end rather than waiting.
      const time = this.#element.currentTime;
      if (endsNow({ segments, held: attempt.held, time }) && attempt.source.readyState === 'open' && !attempt.buffer.updating) attempt.source.endOfStream();
    } catch (error) {
      // An element failing under an append is mended by its error handler.
      if (this.#attempt === attempt && !this.#element.error) this.#fail(error);
    } finally {
      attempt.busy = false;
    }
  }

  #fail(error) {
    if (this.#closed || error?.name === 'AbortError') return;
    this.failure = String(error?.message ?? error);
    this.#mark('feedFailure', this.failure);
    console.warn(`the trim player could not feed ${this.#url}: ${this.failure}`);
  }

  // What the element shows of its feed, for checks in the real window.
  #mark(name, value) {
    if (this.#element.dataset) this.#element.dataset[name] = value;
  }

  close() {
    this.#closed = true;
    this.#abort.abort();
    if (this.#attempt) this.#end(this.#attempt);
  }
}

// Whether an element's failure is one feeding the part through Media Source Extensions mends.
export function feedMends(element) {
  return element.error?.code === MEDIA_ERR_SRC_NOT_SUPPORTED && typeof globalThis.MediaSource === 'function';
}

// The part player's source: a plain src first; once an element refuses it as unsupported, that
// part and every later one are fed through Media Source Extensions. → { close() }
export function partSources({ createFragmenter, fetch, Feed = PartFeed } = {}) {
  let plainRefused = false;
  return function attach(element, url, reloaded) {
    let feed = null;
    // The part's own address, whatever the element's src becomes.
    element.dataset.part = url;
    const startFeed = () => {
      feed = new Feed(element, url, { fetch, createFragmenter, onReady: reloaded });
    };
    const refused = () => {
      if (feed || !feedMends(element)) return;
      plainRefused = true;
      startFeed();
    };
    if (plainRefused && typeof globalThis.MediaSource === 'function') {
      startFeed();
      return { close: () => feed.close(), get feed() { return feed; } };
    }
    element.addEventListener('error', refused);
    element.src = url;
    return {
      close() {
        element.removeEventListener('error', refused);
        feed?.close();
      },
      get feed() {
        return feed;
      },
    };
  };
}
