import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QUALITY_PRESETS } from '../../../src/core/graphics.js';
import { correctionPlan, showLoweredToast, startGraphicsCorrection } from '../../../src/core/graphics-correction.js';
import { createUsageTracker } from '../../../src/frame/usage.js';
import { createScreenWarp } from '../../../src/frame/warp.js';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] }));
afterEach(() => vi.useRealTimers());

describe('the screen warp', () => {
  function warpOn(screen, reduced = false) {
    const state = { screen };
    const stage = { leave: vi.fn(), arrive: vi.fn(), settle: vi.fn() };
    const play = vi.fn();
    const warp = createScreenWarp({ currentScreen: () => state.screen, play, stage, reducedMotion: () => reduced });
    return { state, stage, play, warp, go: (to) => () => (state.screen = to) };
  }

  it('changes half-way through, settles at 1050 ms and drops a second warped change meanwhile', () => {
    const w = warpOn('hub');
    w.warp('roads', w.go('roads'));
    expect([w.play.mock.calls, w.stage.leave.mock.calls.length, w.state.screen]).toEqual([[['Warp']], 1, 'hub']);
    w.warp('workouts', w.go('workouts'));
    vi.advanceTimersByTime(479);
    expect(w.state.screen).toBe('hub');
    vi.advanceTimersByTime(1);
    expect([w.state.screen, w.stage.arrive.mock.calls.length]).toEqual(['roads', 1]);
    vi.advanceTimersByTime(570);
    expect([w.stage.settle.mock.calls.length, w.play.mock.calls.length]).toEqual([1, 1]);
    w.warp('ride', w.go('ride'));
    expect(w.play.mock.calls.length).toBe(2);
  });

  it('runs an unlisted change at once, and under reduced motion plays the sound and changes at once', () => {
    const w = warpOn('hub');
    w.warp('settings', w.go('settings'));
    expect([w.state.screen, w.play.mock.calls.length]).toEqual(['settings', 0]);
    const r = warpOn('hub', true);
    r.warp('roads', r.go('roads'));
    expect([r.state.screen, r.play.mock.calls.length, r.stage.leave.mock.calls.length]).toEqual(['roads', 1, 0]);
  });

  it('does not change a screen that moved on during the warp', () => {
    const w = warpOn('hub');
    w.warp('ride', w.go('ride'));
    w.state.screen = 'update';
    vi.advanceTimersByTime(1050);
    expect(w.state.screen).toBe('update');
  });
});

describe('the usage tracker', () => {
  function tracker() {
    const sent = [];
    const visibility = { state: false, listeners: [], hidden: () => visibility.state, onChange: (l) => (visibility.listeners.push(l), () => {}) };
    const t = createUsageTracker({ visibility, send: (r) => sent.push(r) });
    t.start();
    return { t, sent, visibility };
  }

  it('reports one setting-changed per burst after 1 s of quiet, with the last value', () => {
    const { t, sent } = tracker();
    t.settingsChanged([{ setting: 'difficulty', was: '0.5', now: '0.55', value: 55 }]);
    vi.advanceTimersByTime(900);
    t.settingsChanged([{ setting: 'difficulty', was: '0.55', now: '0.6', value: 60 }, { setting: 'weather', was: '"clear"', now: '"cloudy"', value: 'cloudy' }]);
    vi.advanceTimersByTime(999);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent.map((r) => r.data)).toEqual([{ setting: 'difficulty', value: 60 }, { setting: 'weather', value: 'cloudy' }]);
    expect(sent[0]).toMatchObject({ name: 'setting-changed', title: 'Dovozudi' });
  });

  it('reports nothing for a setting back where its burst began, and flushes the rest on quitting', () => {
    const { t, sent } = tracker();
    t.settingsChanged([{ setting: 'showDraft', was: 'false', now: 'true', value: 'on' }]);
    t.settingsChanged([{ setting: 'showDraft', was: 'true', now: 'false', value: 'off' }]);
    t.settingsChanged([{ setting: 'ftpW', was: '150', now: '200' }]);
    t.quitting();
    expect(sent.map((r) => r.data)).toEqual([{ setting: 'ftpW' }]);
    vi.advanceTimersByTime(5000);
    expect(sent.length).toBe(1);
  });

  it('reports a view once per change, the top surface first, and a view shown while hidden once visible', () => {
    const { t, sent, visibility } = tracker();
    t.show('/hub');
    t.show('/hub');
    const surface = t.surface('/settings/riding');
    surface.rename('/settings/sound');
    t.show('/rides');
    surface.remove();
    visibility.state = true;
    t.show('/kit');
    visibility.state = false;
    visibility.listeners.forEach((l) => l());
    expect(sent.map((r) => r.url)).toEqual(['/hub', '/settings/riding', '/settings/sound', '/rides', '/kit']);
  });
});

const BALANCED = { detail: { ...QUALITY_PRESETS.balanced }, resolution: '100' };

describe('the automatic graphics lowering', () => {
  function attempt({ graphics = BALANCED, chosen = false, fps = 20, gapMs = 100, hideAt = null, endAt = null, throwIn = null } = {}) {
    const applied = [];
    const toasts = [];
    const logs = [];
    const state = { ended: false, hidden: false, listeners: [] };
    const visibility = {
      hidden: () => state.hidden,
      onChange: (l) => {
        state.listeners.push(l);
        return () => (state.listeners = state.listeners.filter((x) => x !== l));
      },
    };
    let lastCall = null;
    const frames = () => {
      if (throwIn === 'frames') throw new Error('no canvas');
      const now = performance.now();
      const since = lastCall === null ? 0 : (now - lastCall) / 1000;
      lastCall = now;
      return { frames: Math.round(since * fps), maxGapMs: gapMs };
    };
    const host = {
      graphics: () => ({ ...graphics, chosen }),
      apply: (step) => applied.push(step),
      rideEnded: () => state.ended,
    };
    const run = startGraphicsCorrection({
      frames,
      host,
      onApplied: (step) => toasts.push(step),
      visibility,
      plan: () => ({ allowed: true, delayMs: 10_000, windowMs: 20_000 }),
      log: (line) => logs.push(line),
    });
    if (hideAt !== null) {
      vi.advanceTimersByTime(hideAt);
      state.hidden = true;
      state.listeners.forEach((l) => l());
      state.hidden = false;
      state.listeners.forEach((l) => l());
      vi.advanceTimersByTime(30_000 - hideAt);
    } else if (endAt !== null) {
      vi.advanceTimersByTime(endAt);
      state.ended = true;
      vi.advanceTimersByTime(30_000 - endAt);
    } else {
      vi.advanceTimersByTime(30_000);
    }
    return { applied, toasts, logs, run, listeners: state.listeners };
  }

  it('20 fps lowers balanced at 100 to balanced at 75 and shows the notice', () => {
    const { applied, toasts, listeners } = attempt();
    expect(applied).toEqual([{ detail: { ...QUALITY_PRESETS.balanced }, resolution: '75' }]);
    expect(toasts.length).toBe(1);
    expect(listeners).toEqual([]);
  });

  it('keeps a near view distance when lowering', () => {
    const { applied } = attempt({ graphics: { detail: { ...QUALITY_PRESETS.balanced, viewDistance: 'near' }, resolution: '100' } });
    expect(applied[0].detail.viewDistance).toBe('near');
    expect(applied[0].resolution).toBe('75');
  });

  it.each([
    ['25 fps', { fps: 25 }],
    ['a 1.2 s stall', { gapMs: 1200 }],
    ['a hidden page', { hideAt: 15_000 }],
    ['a ride that ended', { endAt: 25_000 }],
    ['chosen graphics', { chosen: true }],
    ['the lightest graphics', { graphics: { detail: { ...QUALITY_PRESETS.lightest }, resolution: '50' } }],
    ['graphics off the ladder', { graphics: { detail: { ...QUALITY_PRESETS.balanced, minimap: 'off' }, resolution: '100' } }],
  ])('%s changes nothing', (_, options) => {
    const { applied, toasts } = attempt(options);
    expect([applied, toasts]).toEqual([[], []]);
  });

  it('a failing step is logged and changes nothing; stop cancels a pending attempt', () => {
    const { applied, logs } = attempt({ throwIn: 'frames' });
    expect(applied).toEqual([]);
    expect(logs).toEqual(['graphics correction: opening the window failed, nothing changed']);
    const host = { graphics: () => ({ ...BALANCED, chosen: false }), apply: vi.fn(), rideEnded: () => false };
    const { stop } = startGraphicsCorrection({ frames: () => ({ frames: 1, maxGapMs: 0 }), host, plan: () => ({ allowed: true, delayMs: 10, windowMs: 10 }) });
    stop();
    vi.advanceTimersByTime(100);
    expect(host.apply).not.toHaveBeenCalled();
  });

  it('follows the automation override', () => {
    expect(correctionPlan({ navigator: { webdriver: true } })).toMatchObject({ allowed: false, delayMs: 10_000, windowMs: 20_000 });
    expect(correctionPlan({ navigator: { webdriver: false } }).allowed).toBe(true);
    expect(correctionPlan({ navigator: { webdriver: true }, __dovozudiGraphics: { correction: true, correctionTiming: { delayMs: 5, windowMs: 50 } } })).toEqual({ allowed: true, delayMs: 5, windowMs: 50 });
    expect(correctionPlan({ navigator: {}, __dovozudiGraphics: { correction: 'yes', correctionTiming: { delayMs: '5' } } })).toEqual({ allowed: true, delayMs: 10_000, windowMs: 20_000 });
  });

  it('the notice waits for a tour caption, at most 30 s', () => {
    const shown = [];
    let caption = true;
    showLoweredToast({ captionShowing: () => caption, show: (text) => shown.push(text) });
    vi.advanceTimersByTime(2000);
    expect(shown).toEqual([]);
    caption = false;
    vi.advanceTimersByTime(500);
    expect(shown.length).toBe(1);
    const late = [];
    showLoweredToast({ captionShowing: () => true, show: (text) => late.push(text) });
    vi.advanceTimersByTime(29_999);
    expect(late).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(late.length).toBe(1);
  });
});
