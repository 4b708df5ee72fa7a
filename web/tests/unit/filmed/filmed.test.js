import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCameraTimeline } from '../../../src/filmed/cameraTimeline.js';
import { createDrawPacer } from '../../../src/filmed/drawPacer.js';
import { NO_ENGINE, chooseEngine, isAppleWebKit, isHlsUrl, isLocalUrl, readVariants } from '../../../src/filmed/engine.js';
import { NOT_BUFFERED, bufferedAhead, createPhases, nextPhase } from '../../../src/filmed/phases.js';
import { chooseLevel } from '../../../src/filmed/quality.js';
import { startRenewal } from '../../../src/filmed/renewal.js';
import { syncStep } from '../../../src/filmed/sync.js';
import { UrlResigner } from '../../../src/filmed/urlResigner.js';

// 10 m/s from t=2 to t=12, standing still from 12 to 14, then 5 m/s to 16.
const track = [
  { t_s: 2, distance_m: 0 },
  { t_s: 12, distance_m: 100 },
  { t_s: 14, distance_m: 100 },
  { t_s: 16, distance_m: 110 },
];
const timeline = createCameraTimeline(track);

describe('camera timeline', () => {
  it('clamps at both ends and interpolates between', () => {
    expect(timeline.timeAtDistance(-3)).toBe(2);
    expect(timeline.timeAtDistance(500)).toBe(16);
    expect(timeline.timeAtDistance(50)).toBe(7);
    expect(timeline.timeAtDistance(105)).toBe(15);
    expect(timeline.distanceAtTime(0)).toBe(0);
    expect(timeline.distanceAtTime(99)).toBe(110);
    expect(timeline.distanceAtTime(4.5)).toBe(25);
    expect(timeline.distanceAtTime(13)).toBe(100);
  });

  it('films the rider from 5 m behind', () => {
    expect(timeline.targetTime(0)).toBe(2);
    expect(timeline.targetTime(55)).toBe(timeline.timeAtDistance(50));
  });

  it('takes the filmer speed over two seconds, clipped at the ends', () => {
    expect(timeline.filmerSpeedAt(2)).toBe(10); // [start, t + 1]
    expect(timeline.filmerSpeedAt(7)).toBe(10);
    expect(timeline.filmerSpeedAt(13)).toBe(0); // over the stop
    expect(timeline.filmerSpeedAt(16)).toBe(5);
    const still = createCameraTimeline([{ t_s: 3, distance_m: 0 }]);
    expect(still.filmerSpeedAt(3)).toBe(0); // b ≤ a
    expect(still.timeAtDistance(10)).toBe(3);
  });
});

describe('engine choice', () => {
  const chrome = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36';
  const webkitGtk = 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';

  it.each([
    // nativeHls, hlsJs, appleWebKit, local → engine
    [true, true, true, false, 'native'],
    [true, true, true, true, 'hls.js'],
    [true, false, true, true, 'native'],
    [true, true, false, false, 'hls.js'],
    [false, true, true, false, 'hls.js'],
    [true, false, false, false, 'native'],
    [false, false, true, true, null],
    [false, false, false, false, null],
  ])('native %s, hls.js %s, AppleWebKit %s, local %s → %s', (nativeHls, hlsJs, appleWebKit, local, engine) => {
    expect(chooseEngine({ nativeHls, hlsJs, appleWebKit, local })).toBe(engine);
  });

  it('reads the two probed agents: both take hls.js', () => {
    expect(isAppleWebKit(chrome)).toBe(false);
    expect(isAppleWebKit(webkitGtk)).toBe(true);
    // Chromium answers native HLS, WebKitGTK answers "" for it.
    expect(chooseEngine({ nativeHls: true, hlsJs: true, appleWebKit: isAppleWebKit(chrome), local: false })).toBe('hls.js');
    expect(chooseEngine({ nativeHls: false, hlsJs: true, appleWebKit: isAppleWebKit(webkitGtk), local: true })).toBe('hls.js');
    expect(NO_ENGINE).toBe('this webview can play neither native HLS nor Media Source Extensions');
  });

  it('tells HLS by the path alone, and local files by their scheme', () => {
    expect(isHlsUrl('https://h/a.m3u8?s')).toBe(true);
    expect(isHlsUrl('https://h/a.mp4?x=.m3u8')).toBe(false);
    expect(isLocalUrl('asset://localhost/%2Fdata%2Fv.m3u8')).toBe(true);
    expect(isLocalUrl('http://asset.localhost/data/v.m3u8')).toBe(true);
    expect(isLocalUrl('https://asset.localhost/data/v.m3u8')).toBe(false);
  });

  it('reads a master playlist for the native engine', () => {
    const text = '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\n\n# note\n360/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nnosize.m3u8\n';
    expect(readVariants(text, 'https://h/r/hls/master.m3u8?t=1')).toEqual([{ height: 360, url: 'https://h/r/hls/360/index.m3u8' }]);
  });
});

describe('quality filter', () => {
  it.each([
    [[2160, 1440, 720], 1440, 1],
    [[2160, 1440, 720], 1080, 2],
    [[2160, 1440], 480, 1],
    [[720, 1080, 720], 900, 0],
    [[720, 720], 480, 0],
    [[2160, 1440, 720], 'auto', null],
    [[], 1080, null],
  ])('levels %j at %s → %s', (heights, quality, index) => {
    expect(chooseLevel(heights, quality)).toBe(index);
  });
});

describe('re-signing', () => {
  it('moves requests under the old signed prefix to the new one', () => {
    const resigner = new UrlResigner('https://v.test/tokA/r/x/hls/master.m3u8');
    expect(resigner.sign('https://v.test/tokA/r/x/hls/720/seg1.ts')).toBe('https://v.test/tokA/r/x/hls/720/seg1.ts');
    resigner.renew('https://v.test/tokB/r/x/hls/master.m3u8');
    expect(resigner.sign('https://v.test/tokA/r/x/hls/720/seg1.ts')).toBe('https://v.test/tokB/r/x/hls/720/seg1.ts');
    expect(resigner.sign('https://other.test/tokA/r/x/hls/720/seg1.ts')).toBe('https://other.test/tokA/r/x/hls/720/seg1.ts');
    // A second renewal also reaches addresses already signed by the first.
    resigner.renew('https://v.test/tokC/r/x/hls/master.m3u8');
    expect(resigner.sign('https://v.test/tokB/r/x/hls/720/seg2.ts')).toBe('https://v.test/tokC/r/x/hls/720/seg2.ts');
    expect(resigner.sign('https://v.test/tokA/r/x/hls/720/seg3.ts')).toBe('https://v.test/tokC/r/x/hls/720/seg3.ts');
  });

  it('leaves query signatures alone: they share no tail', () => {
    const resigner = new UrlResigner('https://v.test/r/x/hls/master.m3u8?sig=aaa');
    resigner.renew('https://v.test/r/x/hls/master.m3u8?sig=bbb');
    expect(resigner.sign('https://v.test/r/x/hls/720/seg1.ts?sig=aaa')).toBe('https://v.test/r/x/hls/720/seg1.ts?sig=aaa');
  });
});

describe('playback phases', () => {
  it('follows the table', () => {
    const loading = { name: 'loading' };
    const step = (phase, ...events) => events.reduce(nextPhase, phase).name;
    expect(step(loading, { type: 'buffered', ahead: 1.99 })).toBe('loading');
    expect(step(loading, { type: 'buffered', ahead: 2 })).toBe('playing');
    expect(step(loading, { type: 'waiting' }, { type: 'error', fatal: false, detail: 'x' })).toBe('loading');
    expect(nextPhase(loading, { type: 'error', fatal: true, detail: 'boom' })).toEqual({ name: 'failed', detail: 'boom' });
    expect(nextPhase(loading, { type: 'loadTimeout' })).toEqual({ name: 'failed', detail: NOT_BUFFERED });
    const playing = { name: 'playing' };
    expect(step(playing, { type: 'waiting' })).toBe('buffering');
    expect(step(playing, { type: 'error', fatal: true, detail: 'x' })).toBe('buffering');
    expect(step(playing, { type: 'loadTimeout' })).toBe('playing');
    expect(step(playing, { type: 'waiting' }, { type: 'buffered', ahead: 0.49 })).toBe('buffering');
    expect(step(playing, { type: 'waiting' }, { type: 'buffered', ahead: 0.5 })).toBe('playing');
    const failed = { name: 'failed', detail: 'gone' };
    for (const event of [{ type: 'buffered', ahead: 9 }, { type: 'waiting' }, { type: 'loadTimeout' }]) expect(nextPhase(failed, event)).toBe(failed);
  });

  it('counts a range from 0.05 s before its start', () => {
    expect(bufferedAhead([[0, 3]], 1)).toBe(2);
    expect(bufferedAhead([[0.05, 3]], 0)).toBeCloseTo(2.95);
    expect(bufferedAhead([[0.067, 3]], 0)).toBe(0);
    expect(bufferedAhead([[0, 1], [2, 6]], 1.96)).toBe(4);
    expect(bufferedAhead({ length: 1, start: () => 0, end: () => 4 }, 4)).toBe(0);
  });

  describe('with the load limit', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('fails once after 30 s without 2 s buffered', () => {
      const onFailed = vi.fn();
      const onReady = vi.fn();
      const phases = createPhases({ onReady, onFailed });
      phases.send({ type: 'buffered', ahead: 1 });
      vi.advanceTimersByTime(29999);
      expect(onFailed).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(onFailed).toHaveBeenCalledExactlyOnceWith(NOT_BUFFERED);
      phases.send({ type: 'error', fatal: true, detail: 'later' });
      phases.send({ type: 'buffered', ahead: 5 });
      expect(onFailed).toHaveBeenCalledTimes(1);
      expect(onReady).not.toHaveBeenCalled();
      expect(phases.phase).toBe('failed');
    });

    it('reports ready once and clears the limit', () => {
      const onFailed = vi.fn();
      const onReady = vi.fn();
      const phases = createPhases({ onReady, onFailed });
      phases.send({ type: 'buffered', ahead: 2.5 });
      phases.send({ type: 'waiting' });
      phases.send({ type: 'buffered', ahead: 1 });
      vi.advanceTimersByTime(60000);
      expect(onReady).toHaveBeenCalledExactlyOnceWith(true);
      expect(onFailed).not.toHaveBeenCalled();
      expect(phases.phase).toBe('playing');
    });
  });
});

describe('sync at each live snapshot', () => {
  // A filmer at a steady 10 m/s from t=0, and one standing still.
  const steady = createCameraTimeline([{ t_s: 0, distance_m: 0 }, { t_s: 100, distance_m: 1000 }]);
  const standing = createCameraTimeline([{ t_s: 0, distance_m: 0 }, { t_s: 10, distance_m: 0 }, { t_s: 20, distance_m: 0.0001 }]);
  const at = (distance_m, speed_ms) => ({ self_id: 7, riders: [{ id: 3, distance_m: 0, speed_ms: 9 }, { id: 7, distance_m, speed_ms }] });
  const video = (shown, more = {}) => ({ shown, rate: 1, paused: false, ended: false, hasMetadata: true, ...more });

  it('pauses a slow rider, and seeks when far off', () => {
    expect(syncStep(at(105, 0.05), steady, video(10))).toEqual({ seekTo: null, pause: true, rate: null, play: false });
    expect(syncStep(at(135, 0.05), steady, video(10))).toMatchObject({ seekTo: 13, pause: true });
    expect(syncStep(at(135, 10), steady, video(10))).toEqual({ seekTo: 13, pause: false, rate: null, play: false });
  });

  it('catches up a lag at the filmer speed', () => {
    const step = syncStep(at(110, 10), steady, video(10));
    expect(step.seekTo).toBeNull();
    expect(step.rate).toBeCloseTo(1.125);
    expect(syncStep(at(110, 10), steady, video(10, { paused: true })).play).toBe(true);
    expect(syncStep(at(110, 10), steady, video(10, { paused: true, ended: true })).play).toBe(false);
    // The lag correction is limited to ±20 %.
    expect(syncStep(at(114, 10), steady, video(9.95)).rate).toBeCloseTo(1.2);
  });

  it('divides by 0.5 m/s when the filmer stands still, up to 4', () => {
    expect(syncStep(at(5, 1), standing, video(0)).rate).toBeCloseTo(2);
    expect(syncStep(at(5, 12), standing, video(0)).rate).toBe(4);
    expect(syncStep(at(5, 0.2), steady, video(0)).rate).toBe(0.0625);
  });

  it('keeps a rate that changes by 0.005 or less, and skips without the rider or metadata', () => {
    expect(syncStep(at(105, 10.04), steady, video(10)).rate).toBeNull();
    expect(syncStep(at(105, 10), steady, video(10, { hasMetadata: false }))).toBeNull();
    expect(syncStep({ self_id: 1, riders: [] }, steady, video(10))).toBeNull();
  });
});

describe('renewal', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('retries a failed call every 30 s and schedules the next from the fresh answer', async () => {
    const calls = [];
    const answers = [() => Promise.reject(new Error('busy')), () => Promise.resolve(null), () => Promise.resolve({ video_url: 'https://v/tokB/m.m3u8', layers_url: 'https://v/tokB/l.mp4', renew_in_s: 100 })];
    const renew = vi.fn(() => {
      calls.push(Date.now());
      return answers.shift()?.() ?? new Promise(() => {});
    });
    const apply = vi.fn();
    const start = Date.now();
    const renewal = startRenewal({ renewInS: 700, renew, apply });
    await vi.advanceTimersByTimeAsync(699999);
    expect(renew).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(30000);
    await vi.advanceTimersByTimeAsync(30000);
    expect(calls.map((t) => (t - start) / 1000)).toEqual([700, 730, 760]);
    expect(apply).toHaveBeenCalledExactlyOnceWith(expect.objectContaining({ video_url: 'https://v/tokB/m.m3u8' }));
    await vi.advanceTimersByTimeAsync(100000);
    expect(calls.map((t) => (t - start) / 1000)).toEqual([700, 730, 760, 860]);
    renewal.stop();
    await vi.advanceTimersByTimeAsync(1000000);
    expect(renew).toHaveBeenCalledTimes(4);
  });

  it('does nothing without a renewal function', async () => {
    const apply = vi.fn();
    startRenewal({ renewInS: 5, renew: undefined, apply });
    await vi.advanceTimersByTimeAsync(60000);
    expect(apply).not.toHaveBeenCalled();
  });
});

describe('draw pacing', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A draw that moves the fake clock on by its cost, noting what it drew and when it began.
  const drawing = (drawn, costMs) => (label) => () => {
    drawn.push([label, Date.now()]);
    vi.advanceTimersByTime(costMs);
  };

  it('draws every offered frame while drawing is cheap', () => {
    const drawn = [];
    const draw = drawing(drawn, 2);
    const pacer = createDrawPacer({ now: () => Date.now() });
    for (let i = 0; i < 5; i++) {
      pacer.offer(draw(i));
      vi.advanceTimersByTime(16);
    }
    expect(drawn.map(([label]) => label)).toEqual([0, 1, 2, 3, 4]);
  });

  it('after a slow draw waits twice its cost, then draws only the latest frame offered meanwhile', () => {
    const drawn = [];
    const draw = drawing(drawn, 300);
    const start = Date.now();
    const pacer = createDrawPacer({ now: () => Date.now() });
    pacer.offer(draw('a'));
    for (const label of ['b', 'c', 'd']) {
      pacer.offer(draw(label));
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(300);
    expect(drawn.map(([label, at]) => [label, at - start])).toEqual([['a', 0], ['d', 900]]);
    // The wait holds until the held draw has run: a frame offered during it is held in turn.
    pacer.offer(draw('e'));
    vi.advanceTimersByTime(2000);
    expect(drawn.map(([label, at]) => [label, at - start])).toEqual([['a', 0], ['d', 900], ['e', 1800]]);
  });

  it('drops what it holds when stopped, and a draw that throws still sets the wait', () => {
    const drawn = [];
    const pacer = createDrawPacer({ now: () => Date.now() });
    const failing = () => {
      vi.advanceTimersByTime(50);
      throw new Error('context lost');
    };
    expect(() => pacer.offer(failing)).toThrow('context lost');
    pacer.offer(drawing(drawn, 1)('held'));
    pacer.stop();
    vi.advanceTimersByTime(1000);
    pacer.offer(drawing(drawn, 1)('late'));
    expect(drawn).toEqual([]);
  });
});
