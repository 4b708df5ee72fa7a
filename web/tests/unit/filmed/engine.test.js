import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NO_ENGINE, startEngine } from '../../../src/filmed/engine.js';

// Just enough of a <video> for the engines: a source, a position and its events.
class FakeVideo extends EventTarget {
  src = '';
  currentTime = 0;
  paused = true;
  error = null;
  constructor(canPlayHls = '') {
    super();
    this.canPlayHls = canPlayHls;
  }
  get currentSrc() {
    return this.src;
  }
  canPlayType(type) {
    return type === 'application/vnd.apple.mpegurl' ? this.canPlayHls : '';
  }
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  metadata() {
    this.dispatchEvent(new Event('loadedmetadata'));
  }
}

const safari = 'Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const MASTER = 'https://v.test/tokA/r/x/hls/master.m3u8';
const PLAYLIST = '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=3840x2160\n2160/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1280x720\n720/index.m3u8\n';
const reporter = () => {
  const errors = [];
  return { errors, error: (fatal, detail) => errors.push([fatal, detail]) };
};
const noHls = async () => ({ isSupported: () => false });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the plain engine', () => {
  it('seeks to the start after the metadata and keeps the position over a new source', async () => {
    const video = new FakeVideo();
    const engine = await startEngine({ video, url: 'https://v.test/a.mp4', startTime: 4, report: reporter(), loadHls: () => Promise.reject(new Error('not needed')) });
    expect(engine.name).toBe('plain');
    expect(video.src).toBe('https://v.test/a.mp4');
    video.metadata();
    expect(video.currentTime).toBe(4);
    video.currentTime = 12.5;
    video.paused = false;
    engine.renew('https://v.test/b.mp4');
    expect(video.src).toBe('https://v.test/b.mp4');
    video.currentTime = 0;
    video.metadata();
    expect(video.currentTime).toBe(12.5);
  });
});

describe('the native engine', () => {
  it('plays the variant the quality picks, and re-signs it on renewal', async () => {
    const video = new FakeVideo('maybe');
    const fetch = vi.fn(async () => ({ ok: true, status: 200, text: async () => PLAYLIST }));
    const engine = await startEngine({ video, url: MASTER, quality: 1080, report: reporter(), loadHls: noHls, agent: safari, fetch });
    await settle();
    expect(engine.name).toBe('native');
    expect(video.src).toBe('https://v.test/tokA/r/x/hls/720/index.m3u8');
    expect(engine.currentHeight()).toBe(720);
    engine.renew('https://v.test/tokB/r/x/hls/master.m3u8');
    expect(video.src).toBe('https://v.test/tokB/r/x/hls/720/index.m3u8');
  });

  it('plays the master itself on "auto" and fails a refused playlist', async () => {
    const auto = new FakeVideo('probably');
    await startEngine({ video: auto, url: MASTER, quality: 'auto', report: reporter(), loadHls: noHls, agent: safari });
    expect(auto.src).toBe(MASTER);
    const video = new FakeVideo('maybe');
    const report = reporter();
    await startEngine({ video, url: MASTER, quality: 720, report, loadHls: noHls, agent: safari, fetch: async () => ({ ok: false, status: 403 }) });
    await settle();
    expect(report.errors).toEqual([[true, 'the playlist answered 403']]);
    video.error = { code: 4 };
    video.dispatchEvent(new Event('error'));
    expect(report.errors.at(-1)).toEqual([true, 'native HLS: media error 4']);
  });

  it('fails at once when nothing can play HLS', async () => {
    const report = reporter();
    expect(await startEngine({ video: new FakeVideo(''), url: MASTER, report, loadHls: noHls, agent: safari })).toBeNull();
    expect(report.errors).toEqual([[true, NO_ENGINE]]);
  });
});

describe('the hls.js engine', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A stand-in of the library: it records what the engine sets and lets a test raise its events.
  function fakeHls() {
    const made = [];
    class Loader {
      load(context) {
        this.loaded = context.url;
      }
    }
    class Hls {
      static isSupported = () => true;
      static DefaultConfig = { loader: Loader };
      static Events = { MANIFEST_PARSED: 'parsed', ERROR: 'error' };
      static ErrorTypes = { MEDIA_ERROR: 'mediaError', NETWORK_ERROR: 'networkError' };
      constructor(config) {
        this.config = config;
        this.handlers = {};
        this.levels = [];
        this.currentLevel = -1;
        this.recovered = 0;
        this.starts = [];
        made.push(this);
      }
      on(name, handler) {
        this.handlers[name] = handler;
      }
      raise(name, data) {
        this.handlers[name](name, data);
      }
      loadSource(url) {
        this.source = url;
      }
      attachMedia(media) {
        this.media = media;
      }
      recoverMediaError() {
        this.recovered += 1;
      }
      startLoad(at) {
        this.starts.push(at);
      }
      destroy() {
        this.destroyed = true;
      }
    }
    return { Hls, made };
  }

  it('fixes the chosen level, re-signs requests and describes its errors', async () => {
    const { Hls, made } = fakeHls();
    const report = reporter();
    const video = new FakeVideo('maybe');
    const engine = await startEngine({ video, url: MASTER, quality: 1440, startTime: 3, report, loadHls: async () => Hls, agent: 'Chrome' });
    const hls = made[0];
    expect(engine.name).toBe('hls.js');
    expect(hls.config).toMatchObject({ startPosition: 3, capLevelToPlayerSize: false });
    hls.levels = [{ height: 2160 }, { height: 1440 }, { height: 720 }];
    hls.raise('parsed', { levels: hls.levels });
    expect(hls.currentLevel).toBe(1);
    expect(engine.currentHeight()).toBe(1440);

    engine.renew('https://v.test/tokB/r/x/hls/master.m3u8');
    const loader = new hls.config.loader();
    loader.load({ url: 'https://v.test/tokA/r/x/hls/1440/seg7.ts' });
    expect(loader.loaded).toBe('https://v.test/tokB/r/x/hls/1440/seg7.ts');

    hls.raise('error', { type: 'networkError', details: 'fragLoadError', fatal: false, response: { code: 503 } });
    hls.raise('error', { type: 'mediaError', details: 'bufferStalledError', fatal: true });
    video.currentTime = 8;
    hls.raise('error', { type: 'networkError', details: 'levelLoadError', fatal: true, response: { code: 0 } });
    expect(report.errors).toEqual([
      [false, 'networkError: fragLoadError (HTTP 503)'],
      [true, 'mediaError: bufferStalledError'],
      [true, 'networkError: levelLoadError'],
    ]);
    expect(hls.recovered).toBe(1);
    vi.advanceTimersByTime(2999);
    expect(hls.starts).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(hls.starts).toEqual([8]);
    engine.destroy();
    expect(hls.destroyed).toBe(true);
  });

  it('leaves the level to the library on "auto" and starts where it likes at 0', async () => {
    const { Hls, made } = fakeHls();
    await startEngine({ video: new FakeVideo(''), url: MASTER, quality: 'auto', startTime: 0, report: reporter(), loadHls: async () => Hls, agent: 'Chrome' });
    expect('startPosition' in made[0].config).toBe(false);
    made[0].raise('parsed', { levels: [{ height: 720 }] });
    expect(made[0].currentLevel).toBe(-1);
  });
});
