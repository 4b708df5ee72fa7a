import { describe, expect, it } from 'vitest';
import { BikeSounds, coastRpm } from '../../../src/sound/bike.js';
import avatarSettings from '../../../src/avatar/posing/data/avatar.json';

// A recording stand-in for the few audio nodes the chain uses.
function fakeContext() {
  const param = (value) => ({ value, targets: [], setTargetAtTime(v, t, tau) { this.targets.push({ v, t, tau }); }, cancelScheduledValues() {} });
  const node = (extra) => ({ connected: [], connect(to) { this.connected.push(to); }, disconnect() { this.connected = []; }, ...extra });
  const ctx = {
    currentTime: 0,
    nodes: [],
    make(kind, extra) {
      const made = node({ kind, ...extra });
      ctx.nodes.push(made);
      return made;
    },
    createGain: () => ctx.make('gain', { gain: param(1) }),
    createBiquadFilter: () => ctx.make('biquad', { frequency: param(350), Q: param(1) }),
    createOscillator: () => ctx.make('oscillator', { frequency: param(440), start() {}, stop(t) { this.stoppedAt = t; } }),
    createBufferSource: () => ctx.make('source', { start() {}, stop(t) { this.stoppedAt = t; } }),
  };
  return ctx;
}

// A bike over a fake engine, a page clock and a manual 25 ms timer.
function rig({ coast = () => 20 } = {}) {
  const ctx = fakeContext();
  const bus = { kind: 'effects bus' };
  const played = [];
  const engine = { effects: () => ({ context: ctx, effects: bus, noise: {} }), play: (name, options = {}) => played.push({ name, ...options, now: ctx.currentTime }) };
  let page = 100;
  let tick = null;
  const timers = { setInterval: (fn) => (tick = fn), clearInterval: () => (tick = null) };
  const handlers = [];
  const stream = { subscribe: (h) => (handlers.push(h), () => handlers.splice(handlers.indexOf(h), 1)) };
  const bike = new BikeSounds({ engine, now: () => page, random: () => 0.5, timers, coast, global: {} });
  const r = {
    ctx, bike, played, bus,
    stop: bike.follow(stream),
    send(speed_ms, cadence_rpm) {
      handlers.forEach((h) => h({ self_id: 7, riders: [{ id: 3, speed_ms: 99, cadence_rpm: 99 }, { id: 7, speed_ms, cadence_rpm }] }));
    },
    // Runs the timer for ms, feeding a snapshot every feedMs when given one.
    run(ms, feed) {
      for (let t = 0; t < ms; t += 25) {
        if (feed && t % 100 === 0) r.send(...feed);
        page += 0.025;
        ctx.currentTime += 0.025;
        tick?.();
      }
    },
    named: (name) => played.filter((p) => p.name === name),
    level: () => ctx.nodes.find((n) => n.kind === 'gain' && n.connected.includes(bus)),
    lastTarget: (p) => p.targets.at(-1)?.v,
  };
  return r;
}

describe('bike sounds', () => {
  it.each([
    [9, 102.6, 1],
    [2, 22.8, 0.6625],
  ])('coasting at %s m/s clicks about %s times a second at gain %s', (speed, perSecond, gain) => {
    const r = rig();
    r.send(speed, 0);
    r.run(4000, [speed, 0]);
    const clicks = r.named('Freehub click');
    const inSecond = clicks.filter((c) => c.at >= 2 && c.at < 3).length;
    expect(Math.abs(inSecond - perSecond)).toBeLessThanOrEqual(1.5);
    expect(clicks.every((c) => Math.abs(c.gain - gain) < 1e-9)).toBe(true);
    // Each click lies ahead of the audio time it was placed at, by at most 0.1 s.
    expect(clicks.every((c) => c.at >= c.now && c.at < c.now + 0.1 + 1e-9)).toBe(true);
    expect(r.bike.state().clicks).toBe(clicks.length);
    expect(r.bike.state().playing).toEqual(['freewheel']);
  });

  it.each([
    [90, 0.015, 2680, 75],
    [120, 0.018, 3040, 100],
  ])('pedalling at %s rpm sets the chain to gain %s, band %s Hz, tremolo %s Hz', (rpm, gain, band, tremolo) => {
    const r = rig();
    r.send(8, rpm);
    r.run(100, [8, rpm]);
    const biquad = r.ctx.nodes.find((n) => n.kind === 'biquad');
    const oscillator = r.ctx.nodes.find((n) => n.kind === 'oscillator');
    expect(r.lastTarget(r.level().gain)).toBeCloseTo(gain, 9);
    expect(r.lastTarget(biquad.frequency)).toBeCloseTo(band, 6);
    expect(r.lastTarget(oscillator.frequency)).toBeCloseTo(tremolo, 6);
    expect(r.bike.state().playing).toEqual(['chain', 'stroke']);
  });

  it("coasts below the avatar's own coast cadence", () => {
    expect([coastRpm(), avatarSettings.coast_rpm]).toEqual([20, 20]);
  });

  it('plays nothing at 0.05 m/s, and nothing without a coast threshold', () => {
    for (const [coast, speed, rpm] of [[() => 20, 0.05, 0], [() => 20, 0.05, 90], [() => undefined, 9, 0], [() => 61, 8, 90], [() => NaN, 8, 90]]) {
      const r = rig({ coast });
      r.send(speed, rpm);
      r.run(1000, [speed, rpm]);
      expect(r.bike.state().playing).toEqual([]);
      expect(r.played).toEqual([]);
      expect(r.lastTarget(r.level().gain)).toBe(0);
    }
  });

  it.each([
    [0.4, 0],
    [0.6, 1],
  ])('resuming pedalling at %s m/s plays %s clunk', (speed, clunks) => {
    const r = rig();
    r.send(speed, 0);
    r.run(100);
    r.send(speed, 60);
    expect(r.named('Engagement clunk')).toHaveLength(clunks);
    expect(r.bike.state().clunks).toBe(clunks);
    r.send(speed, 60);
    expect(r.named('Engagement clunk')).toHaveLength(clunks);
  });

  it('falls silent 0.5 s after the last snapshot, and the stop lets the chain fade and end', () => {
    const r = rig();
    r.send(8, 90);
    r.run(300, [8, 90]);
    r.run(350);
    expect(r.bike.state().playing).toEqual(['chain', 'stroke']);
    r.run(100);
    expect(r.bike.state().playing).toEqual([]);
    expect(r.lastTarget(r.level().gain)).toBe(0);
    const level = r.level();
    r.stop();
    expect(level.gain.targets.at(-1)).toMatchObject({ v: 0, tau: 0.03 });
    const ends = r.ctx.nodes.filter((n) => n.stoppedAt !== undefined).map((n) => n.stoppedAt);
    expect(ends).toEqual([r.ctx.currentTime + 0.3, r.ctx.currentTime + 0.3]);
    const counted = r.bike.state();
    expect(counted).toMatchObject({ snapshots: 4, speed_ms: 0, cadence_rpm: 0, playing: [], crank_rad: null });
  });

  it('follows the world crank: a stroke per power point, none for a jump of half a turn, the cadence again after 0.25 s', () => {
    const r = rig();
    r.send(8, 60);
    r.run(25);
    const strokesOf = () => r.bike.state().strokes;
    const base = strokesOf();
    const deg = (d) => (d * Math.PI) / 180;
    r.bike.crank(deg(60));
    r.bike.crank(deg(80)); // passes 70°
    expect(strokesOf()).toBe(base + 1);
    expect(r.bike.state().push).toBeGreaterThan(0.12);
    r.bike.crank(deg(300)); // more than half a turn: no stroke
    expect(strokesOf()).toBe(base + 1);
    expect(r.bike.state().push).toBeCloseTo(0.12 + 0.88 * ((1 + Math.cos(2 * deg(300 - 95))) / 2) ** 2, 12);
    r.bike.crank(deg(200)); // backwards
    expect(strokesOf()).toBe(base + 1);
    expect(r.bike.state().push).toBe(0.12);
    // While the world reports, the own angle stands still.
    r.run(200, [8, 60]);
    expect(strokesOf()).toBe(base + 1);
    // 60 rpm from the cadence: two strokes a second once the world's angle is older than 0.25 s.
    r.run(3000, [8, 60]);
    expect(strokesOf() - base - 1).toBeGreaterThanOrEqual(5);
    expect(strokesOf() - base - 1).toBeLessThanOrEqual(6);
    expect(r.named('Stroke tick').every((t) => Math.abs(t.gain - 60 / 90) < 1e-9)).toBe(true);
  });

  it('plays strokes without whir when only the stroke is on, and counts snapshots with all off', () => {
    const r = rig();
    r.bike.setSounds({ chain: false, stroke: true, freewheel: true });
    r.send(8, 90);
    r.run(1000, [8, 90]);
    expect(r.bike.state().playing).toEqual(['stroke']);
    expect(r.named('Stroke tick').length).toBeGreaterThan(0);
    expect(r.level().gain.targets.every((t) => t.v === 0)).toBe(true);

    const off = rig();
    off.bike.setSounds({ chain: false, stroke: false, freewheel: false });
    off.send(9, 0);
    off.run(1000, [9, 0]);
    off.send(9, 90);
    off.run(1000, [9, 90]);
    expect(off.played).toEqual([]);
    expect(off.bike.state()).toMatchObject({ snapshots: 22, playing: [], clicks: 0, strokes: 0, clunks: 0 });
  });

  it('ignores a snapshot without the own rider, and the whir eases out slowly when pedalling stops', () => {
    const r = rig();
    r.send(8, 90);
    r.run(100, [8, 90]);
    r.bike.crank(1);
    const before = r.bike.state();
    for (const snap of [{ self_id: 5, riders: [{ id: 7, speed_ms: 1, cadence_rpm: 1 }] }, { self_id: 7 }, null]) {
      // The stream hands on whatever the core sent.
      r.bike.follow({ subscribe: (h) => (h(snap), () => {}) });
    }
    expect(r.bike.state().snapshots).toBe(before.snapshots);

    const e = rig();
    e.send(8, 90);
    e.run(100, [8, 90]);
    e.send(8, 0);
    expect(e.level().gain.targets.at(-1)).toMatchObject({ v: 0, tau: 0.5 / 3 });
  });
});
