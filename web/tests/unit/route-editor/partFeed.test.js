import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, describe, expect, it, vi } from 'vitest';
import { FEED, endsNow, nextWork, planSegments, segmentAt } from '../../../src/route-editor/partSegments.js';
import { PartFeed, partSources, readHeader } from '../../../src/route-editor/partFeed.js';
import { PartPlayer } from '../../../src/route-editor/partPlayer.js';
import { createMp4Fragmenter } from '../../../src/filmed/mp4boxDeps.js';

// Samples at 30 fps (timescale 15360), a sync sample every `gop` samples; each 1,000 bytes with
// 50 bytes of another track between them, as a plain MP4 interleaves its tracks.
function samples(count, gop) {
  return Array.from({ length: count }, (_, i) => ({ offset: 100 + 1050 * i, size: 1000, cts: 512 * i, duration: 512, timescale: 15360, is_sync: i % gop === 0 }));
}

describe('segments of a part', () => {
  it.each([
    ['a sync sample each second: one segment a second', samples(90, 30), [[0, 29, 0], [30, 59, 1], [60, 89, 2]]],
    ['one sync sample in 6 s: cut every 2 s, all decoding from the first', samples(180, 180), [[0, 59, 0], [60, 119, 0], [120, 179, 0]]],
    ['half-second GOPs: joined to at least a second', samples(60, 15), [[0, 29, 0], [30, 59, 1]]],
    ['a sync sample 0.5 s into the second segment: the third decodes from the second', samples(180, 1000).map((s, i) => ({ ...s, is_sync: i === 0 || i === 75 })), [[0, 59, 0], [60, 119, 0], [120, 179, 1]]],
  ])('%s', (_, list, want) => {
    const segments = planSegments(list);
    expect(segments.map((s) => [s.first, s.last, s.key])).toEqual(want);
    const first = segments[0];
    const second = segments[1];
    expect([first.start_s, first.end_s, second.start_s]).toEqual([0, (512 * (first.last + 1)) / 15360, (512 * second.first) / 15360]);
    // The byte range covers the segment's samples and the other track between them, nothing after.
    expect([first.from, first.to]).toEqual([100, 100 + 1050 * first.last + 999]);
  });

  it('has no segments for no samples', () => {
    expect(planSegments([])).toEqual([]);
    expect(nextWork({ segments: [], held: new Set(), last: null, time: 0 })).toBeNull();
    expect(endsNow({ segments: [], held: new Set(), time: 0 })).toBe(false);
  });

  const segments = planSegments(samples(900, 30)); // 30 s, a segment a second
  it.each([
    [0, 0],
    [0.99, 0],
    [1, 1],
    [17.5, 17],
    [29.99, 29],
    [45, 29],
    [-1, 0],
  ])('%d s is in segment %d', (time, index) => {
    expect(segmentAt(segments, time)).toBe(index);
  });
});

// Runs the buffer's work until there is none, as the feed does; the work done.
function settle(state, segments, time, rate = 1) {
  const done = [];
  for (let n = 0; n < 200; n += 1) {
    const work = nextWork({ segments, held: state.held, last: state.last, time, rate });
    if (work === null) return done;
    done.push(work);
    if (work.remove) for (const i of work.remove.segments) state.held.delete(i);
    else {
      // Each append must decode: its segment starts at a sync sample or follows the last one.
      expect(segments[work.append].key === work.append || state.last === work.append - 1).toBe(true);
      state.held.add(work.append);
      state.last = work.append;
    }
  }
  throw new Error('the buffer work never settles');
}

describe('the buffer window', () => {
  const gops = planSegments(samples(1800, 30)); // 60 s, a segment a second
  const long = planSegments(samples(1800, 300)); // a sync sample every 10 s

  it('appends from the playhead to 6 s ahead, and at four times the speed 24 s ahead', () => {
    const state = { held: new Set(), last: null };
    expect(settle(state, gops, 0)).toEqual([0, 1, 2, 3, 4, 5].map((append) => ({ append })));
    const fast = { held: new Set(), last: null };
    settle(fast, gops, 0, 16);
    expect(Math.max(...fast.held)).toBe(FEED.aheadS * 4 - 1);
  });

  it('removes what is far behind while playing on, so the buffer stays bounded', () => {
    const state = { held: new Set(), last: null };
    let most = 0;
    for (let time = 0; time < 60; time += 0.5) {
      settle(state, gops, time);
      most = Math.max(most, state.held.size);
      for (const i of state.held) expect(gops[i].end_s).toBeGreaterThanOrEqual(time - FEED.behindS);
    }
    expect(most).toBeLessThanOrEqual(FEED.behindS + FEED.aheadS + 2);
  });

  it('a seek into a GOP appends from its sync sample on, in order', () => {
    const state = { held: new Set([0, 1, 2]), last: 2 };
    const work = settle(state, long, 25.5);
    // Far behind first, then the GOP of 20–30 s from 20 s: segment 10 is cut at 2 s, so 20 s is segment 10.
    expect(work[0]).toEqual({ remove: { from_s: 0, to_s: 6, segments: [0, 1, 2] } });
    expect(work.slice(1).map((w) => w.append)).toEqual([10, 11, 12, 13, 14, 15]);
  });

  it('after a seek back, appends its run again in order before a held segment that does not start at a sync sample', () => {
    // Held around 40 s; a seek back to 31 s, inside the GOP from 30 s (segments 15–19).
    const state = { held: new Set([15, 16, 17, 20, 21]), last: 21 };
    const work = settle(state, long, 35.5);
    expect(work.filter((w) => w.append !== undefined).map((w) => w.append)).toEqual([15, 16, 17, 18, 19]);
  });

  it('removes what is far ahead after a seek back', () => {
    const state = { held: new Set([40, 41, 42]), last: 42 };
    const work = settle(state, gops, 2);
    expect(work[0]).toEqual({ remove: { from_s: 40, to_s: 43, segments: [40, 41, 42] } });
  });

  it.each([
    ['the end held, the playhead in the last segment', new Set([58, 59]), 59.5, true],
    ['the end held, the playhead in the one before', new Set([58, 59]), 58.2, true],
    ['the end held, the playhead further back', new Set([56, 57, 58, 59]), 56.5, false],
    ['the end not held', new Set([58]), 58.5, false],
  ])('ends the stream: %s', (_, held, time, ends) => {
    expect(endsNow({ segments: gops, held, time })).toBe(ends);
  });
});

// A range server over bytes: 206 with the range, or the status given.
function server(bytes, { status = 206 } = {}) {
  const asked = [];
  const fetch = async (url, init) => {
    const [, from, to] = /bytes=(\d+)-(\d+)/.exec(init.headers.Range).map(Number);
    asked.push([from, to]);
    const body = bytes.subarray(from, Math.min(bytes.length, to + 1));
    const copy = body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
    return { ok: status < 300, status, arrayBuffer: async () => copy };
  };
  return { fetch, asked };
}

describe('fragmenting a plain MP4 read by ranges', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'part-feed-'));
  afterAll(() => fs.rmSync(scratch, { recursive: true, force: true }));
  // 3 s of H.264 with B-frames and a sync sample each 0.5 s, and a sound track, the movie header last.
  const source = path.join(scratch, 'part.mp4');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30:duration=3', '-f', 'lavfi', '-i', 'sine=duration=3',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '2', '-g', '15', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source]);
  const bytes = new Uint8Array(fs.readFileSync(source));

  it('reads the header past the media data, and writes the video track alone as segments that play', async () => {
    const { fetch, asked } = server(bytes);
    const fragmenter = await createMp4Fragmenter();
    await readHeader({ fetch, url: 'asset://localhost/part.mp4', fragmenter });
    // The file's start and its end: the media data between is skipped.
    expect(asked.reduce((sum, [from, to]) => sum + Math.min(to, bytes.length - 1) - from + 1, 0)).toBeLessThan(bytes.length / 2);
    const video = fragmenter.video();
    expect(video.codec).toMatch(/^avc1\./);
    expect(video.samples).toHaveLength(90);
    expect(video.duration_s).toBeCloseTo(3, 1);
    const segments = planSegments(video.samples);
    expect(segments.map((s) => s.key)).toEqual([0, 1, 2]);
    const pieces = [fragmenter.init()];
    for (const segment of segments) {
      const range = bytes.slice(segment.from, segment.to + 1).buffer;
      pieces.push(fragmenter.fragment(segment.first, segment.last, (i) => range.slice(video.samples[i].offset - segment.from, video.samples[i].offset - segment.from + video.samples[i].size)));
    }
    const out = path.join(scratch, 'fed.mp4');
    fs.writeFileSync(out, Buffer.concat(pieces.map((p) => Buffer.from(p))));
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=codec_type,nb_read_frames', '-of', 'json', out], { encoding: 'utf8' }));
    expect(probe.streams).toEqual([{ codec_type: 'video', nb_read_frames: '90' }]);
  });

  it.each([
    ['the movie header cut short', () => bytes.slice(0, bytes.length - 400)],
    ['no movie header at all', () => bytes.slice(0, 40000)],
    ['not an MP4', () => new Uint8Array(5000).fill(7)],
    ['an empty file', () => new Uint8Array(0)],
  ])('refuses %s with a clear error', async (_, broken) => {
    const { fetch } = server(broken());
    await expect(readHeader({ fetch, url: 'u', fragmenter: await createMp4Fragmenter() })).rejects.toThrow('the part has no movie header this page can read');
  });

  it('says what the asset scheme answered when it refuses a range', async () => {
    const { fetch } = server(bytes, { status: 404 });
    await expect(readHeader({ fetch, url: 'u', fragmenter: await createMp4Fragmenter() })).rejects.toThrow('answered 404');
  });
});

// A media element that keeps its listeners; an error is fired by the test.
function mediaElement() {
  const element = new EventTarget();
  Object.assign(element, { src: '', currentTime: 0, playbackRate: 1, paused: true, error: null, dataset: {}, muted: false });
  element.play = () => {
    element.paused = false;
    return Promise.resolve();
  };
  element.pause = () => (element.paused = true);
  return element;
}

describe('the part sources', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('play from src, and feed through Media Source Extensions once an element refuses it as unsupported', () => {
    vi.stubGlobal('MediaSource', function MediaSource() {});
    const fed = [];
    const Feed = function Feed(element, url) {
      fed.push(url);
      this.close = () => fed.push(`closed ${url}`);
    };
    const attach = partSources({ Feed });
    const [a, b] = [mediaElement(), mediaElement()];
    attach(a, 'asset://localhost/a');
    attach(b, 'asset://localhost/b');
    expect([a.src, b.src, a.dataset.part, fed]).toEqual(['asset://localhost/a', 'asset://localhost/b', 'asset://localhost/a', []]);
    // A network failure is not one a feed mends.
    b.error = { code: 2 };
    b.dispatchEvent(new Event('error'));
    expect(fed).toEqual([]);
    a.error = { code: 4 };
    a.dispatchEvent(new Event('error'));
    expect(fed).toEqual(['asset://localhost/a']);
    // From then on a part is fed at once.
    const source = attach(b, 'asset://localhost/c');
    expect(fed).toEqual(['asset://localhost/a', 'asset://localhost/c']);
    source.close();
    expect(fed.at(-1)).toBe('closed asset://localhost/c');
  });

  it('stay on src where there is no MediaSource', () => {
    const Feed = vi.fn();
    const element = mediaElement();
    partSources({ Feed })(element, 'asset://localhost/a');
    element.error = { code: 4 };
    element.dispatchEvent(new Event('error'));
    expect(Feed).not.toHaveBeenCalled();
  });
});

describe('the part player over a source that changes an element under it', () => {
  it('asks the element\'s last seek and play again, and ignores a part it no longer holds', () => {
    const reloads = [];
    const attach = (element, url, reloaded) => {
      element.src = url;
      reloads.push([url, reloaded]);
      return { close() {} };
    };
    const [a, b] = [mediaElement(), mediaElement()];
    const seeks = [];
    Object.defineProperty(a, 'currentTime', { get: () => seeks.at(-1) ?? 0, set: (t) => seeks.push(t) });
    const player = new PartPlayer([a, b], [{ url: 'a', duration_s: 6 }, { url: 'b', duration_s: 6 }, { url: 'c', duration_s: 6 }], { attach });
    player.seek(2);
    player.seek(3); // waits for the first seek, which the failed element never completes
    player.play();
    a.paused = true;
    reloads[0][1]();
    expect(seeks).toEqual([2, 3]);
    expect(a.paused).toBe(false);
    // Element 0 now holds part 3: a late reload of part 1 changes nothing.
    player.seek(13);
    const count = seeks.length;
    reloads[0][1]();
    expect(seeks.length).toBe(count);
  });
});

// A MediaSource whose buffer takes appends at once; the test fails the element when it likes.
class FakeSource extends EventTarget {
  static made = [];
  readyState = 'closed';
  duration = NaN;
  constructor() {
    super();
    FakeSource.made.push(this);
  }
  static isTypeSupported = () => true;
  addSourceBuffer() {
    const buffer = new EventTarget();
    buffer.appended = [];
    buffer.updating = false;
    buffer.appendBuffer = (bytes) => {
      buffer.appended.push(bytes.byteLength);
      setTimeout(() => buffer.dispatchEvent(new Event('updateend')));
    };
    buffer.remove = () => setTimeout(() => buffer.dispatchEvent(new Event('updateend')));
    this.buffer = buffer;
    return buffer;
  }
  endOfStream() {
    this.readyState = 'ended';
  }
}

describe('the feed of one element', () => {
  afterEach(() => vi.unstubAllGlobals());

  // A fragmenter over 3 s of one-second segments of 1,000-byte samples.
  const fragmenter = () => ({
    ready: false,
    failed: false,
    append(bytes, at) {
      this.ready = true;
      return at + bytes.byteLength;
    },
    video: () => ({ codec: 'avc1.42c032', duration_s: 3, samples: samples(90, 30) }),
    init: () => new ArrayBuffer(10),
    fragment: (first, last) => new ArrayBuffer(last - first + 1),
  });

  async function feedWithFailures(failures) {
    FakeSource.made = [];
    vi.stubGlobal('MediaSource', FakeSource);
    vi.stubGlobal('URL', { createObjectURL: () => `blob:${FakeSource.made.length}`, revokeObjectURL: () => {} });
    const element = mediaElement();
    const ready = [];
    const { fetch } = server(new Uint8Array(200000));
    const feed = new PartFeed(element, 'asset://localhost/a', { fetch, createFragmenter: async () => fragmenter(), onReady: () => ready.push(element.src) });
    for (let attempt = 0; attempt <= failures; attempt += 1) {
      await vi.waitFor(() => expect(FakeSource.made.length).toBe(attempt + 1));
      const source = FakeSource.made[attempt];
      source.readyState = 'open';
      source.dispatchEvent(new Event('sourceopen'));
      await vi.waitFor(() => expect(source.buffer?.appended).toEqual([10]));
      element.dispatchEvent(new Event('loadedmetadata'));
      await vi.waitFor(() => expect(ready).toHaveLength(attempt + 1));
      if (attempt < failures) {
        element.error = { code: 4, message: 'Failed to push buffer' };
        element.dispatchEvent(new Event('error'));
        element.error = null;
      }
    }
    return { element, ready, feed };
  }

  it('appends the header, then the segments around the playhead once the element has the metadata', async () => {
    const { element, ready, feed } = await feedWithFailures(0);
    await vi.waitFor(() => expect(feed.held.segments).toEqual([0, 1, 2]));
    expect(FakeSource.made[0].buffer.appended).toEqual([10, 30, 30, 30]);
    expect(FakeSource.made[0].duration).toBe(3);
    expect(ready).toEqual(['blob:1']);
    // At the last segments, the stream is marked ended.
    element.currentTime = 2.2;
    element.dispatchEvent(new Event('timeupdate'));
    await vi.waitFor(() => expect(FakeSource.made[0].readyState).toBe('ended'));
    feed.close();
  });

  it('makes a fresh MediaSource when the element fails while fed, and gives up after the last attempt', async () => {
    const { element, ready, feed } = await feedWithFailures(2);
    await vi.waitFor(() => expect(feed.held).toEqual({ segments: [0, 1, 2], attempts: 3 }));
    expect(ready).toEqual(['blob:1', 'blob:2', 'blob:3']);
    expect(element.dataset.feedFailure).toBeUndefined();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    element.error = { code: 3, message: 'Failed to push buffer' };
    element.dispatchEvent(new Event('error'));
    expect(element.dataset.feedFailure).toBe('the element failed: Failed to push buffer');
    expect(FakeSource.made).toHaveLength(FEED.attempts);
  });
});
