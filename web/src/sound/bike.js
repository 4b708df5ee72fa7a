// The rider's own bike, synthesised on the effects bus: the chain's whir while pedalling, a tick at
// each pedal stroke, the freehub clicking while coasting, and a clunk when the pedals bite again.

import avatarSettings from '../avatar/posing/data/avatar.json';

export const BIKE = Object.freeze({
  circumference_m: 2.105,
  points: 24,
  click_gain: 0.55,
  click_gain_per_ms: 0.45 / 8,
  timing_jitter: 0.03,
  links: 50,
  full_at_rpm: 90,
  power_point_deg: 70,
  min_speed_ms: 0.55,
  chain_gain: 0.015,
  ref_rpm: 90,
  max_gain: 0.018,
  push_peak_deg: 95,
  push_sharpness: 2,
  floor: 0.12,
  push_tau_s: 0.012,
  band_hz: 1600,
  band_hz_per_rpm: 12,
  q: 1.4,
  pulse_depth: 0.5,
  ease_out_s: 0.5,
  moving_ms: 0.1,
  tick_ms: 25,
  smoothing_s: 0.05,
  stale_s: 0.5,
  world_crank_s: 0.25,
  ahead_s: 0.1,
  max_rpm: 200,
});

const RAD = Math.PI / 180;

// The avatar's coast cadence, below which its legs stop: the freewheel starts at the same point.
export function coastRpm() {
  return avatarSettings.coast_rpm;
}

export function coastThreshold(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 60 ? value : null;
}

export const clickRate = (v) => (v / BIKE.circumference_m) * BIKE.points;
export const clickGain = (v) => Math.min(1, BIKE.click_gain + BIKE.click_gain_per_ms * v);
export const chainPulseRate = (c) => (c / 60) * BIKE.links;
export const chainGain = (c) => Math.min(BIKE.max_gain, (BIKE.chain_gain * c) / BIKE.ref_rpm);
export const chainBand = (c) => BIKE.band_hz + BIKE.band_hz_per_rpm * c;
export const strokeGain = (c) => Math.min(1, c / BIKE.full_at_rpm);

export function pushLevel(theta) {
  const wave = (1 + Math.cos(2 * (theta - BIKE.push_peak_deg * RAD))) / 2;
  return BIKE.floor + (1 - BIKE.floor) * wave ** BIKE.push_sharpness;
}

// Power points (70° and 250°) passed going forward from a to b; a jump of half a turn or more is no stroke.
export function strokesCrossed(a, b) {
  const d = b - a;
  if (!(Number.isFinite(d) && d > 0 && d < Math.PI)) return 0;
  const p = BIKE.power_point_deg * RAD;
  return Math.floor((b - p) / Math.PI) - Math.floor((a - p) / Math.PI);
}

const nonNegative = (x) => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? x : 0);
const quietly = (call) => {
  try {
    call();
  } catch {
    // A node that already stopped.
  }
};

export class BikeSounds {
  #engine;
  #now;
  #random;
  #timers;
  #readCoast;
  #enabled = { chain: true, stroke: true, freewheel: true };
  #playing = new Set();
  #following = false;
  #stopStream = null;
  #interval = null;
  #graph = null;
  #justBuilt = false;
  #threshold = null;
  #counts = { snapshots: 0, clicks: 0, strokes: 0, clunks: 0 };
  #theta = 0;
  #push = BIKE.floor;

  // engine: the sound engine; now: the page clock in seconds; coast: the avatar's coast cadence.
  constructor({ engine, now = () => performance.now() / 1000, random = Math.random, timers = globalThis, coast = coastRpm, global = globalThis }) {
    this.#engine = engine;
    this.#now = now;
    this.#random = random;
    this.#timers = timers;
    this.#readCoast = coast;
    this.#reset();
    if (global.__dovozudiAudioTap === true) global.__dovozudiBike = { state: () => this.state() };
  }

  #reset() {
    this.#playing.clear();
    this.had = false;
    this.coasting = false;
    this.lastAt = -Infinity;
    this.target = { v: 0, c: 0 };
    this.smooth = { v: 0, c: 0 };
    this.nextClick = 0;
    this.world = null;
    this.worldAt = -Infinity;
    this.lastTick = null;
  }

  // stream: { subscribe(handler) → stop }. Answers the function that stops following.
  follow(stream) {
    this.stopFollowing?.();
    this.#following = true;
    this.#stopStream = stream.subscribe((snapshot) => this.#snapshot(snapshot));
    this.#interval = this.#timers.setInterval(() => this.#tick(), BIKE.tick_ms);
    let stopped = false;
    const stop = () => {
      if (stopped) return;
      stopped = true;
      this.stopFollowing = null;
      this.#stop();
    };
    this.stopFollowing = stop;
    return stop;
  }

  setSounds({ chain, stroke, freewheel } = {}) {
    this.#enabled = { chain: chain === true, stroke: stroke === true, freewheel: freewheel === true };
    this.#reevaluate();
  }

  crank(theta) {
    if (!this.#following || !Number.isFinite(theta)) return;
    const previous = this.world;
    this.world = theta;
    this.worldAt = this.#now();
    this.#theta = theta;
    if (previous !== null) this.#strokes(strokesCrossed(previous, theta));
    this.#setPush(previous !== null && theta > previous ? pushLevel(theta) : BIKE.floor);
  }

  state() {
    return {
      ...this.#counts,
      speed_ms: this.target.v,
      cadence_rpm: this.target.c,
      playing: [...this.#playing],
      crank_rad: this.world,
      push: this.#push,
    };
  }

  #stop() {
    this.#following = false;
    quietly(() => this.#stopStream?.());
    this.#stopStream = null;
    this.#timers.clearInterval(this.#interval);
    this.#interval = null;
    const graph = this.#graph;
    this.#graph = null;
    if (graph) {
      const t = graph.ctx.currentTime;
      graph.level.gain.cancelScheduledValues(t);
      graph.level.gain.setTargetAtTime(0, t, 0.03);
      for (const source of [graph.source, graph.oscillator]) {
        source.onended = () => Object.values(graph).forEach((node) => node?.disconnect && quietly(() => node.disconnect()));
        quietly(() => source.stop(t + 0.3));
      }
    }
    this.#reset();
  }

  #snapshot(snapshot) {
    const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
    const rider = riders.find((r) => r && r.id === snapshot.self_id);
    if (!rider) return;
    this.#counts.snapshots += 1;
    this.lastAt = this.#now();
    const threshold = coastThreshold(this.#readCoast());
    if (threshold !== null) this.#threshold = threshold;
    const v = nonNegative(rider.speed_ms);
    const c = nonNegative(rider.cadence_rpm);
    this.target = { v, c };
    const resumes =
      this.#enabled.freewheel && this.#threshold !== null && this.coasting && c >= this.#threshold && v >= BIKE.min_speed_ms && this.#graph;
    if (this.had && resumes) {
      this.#engine.play('Engagement clunk');
      this.#counts.clunks += 1;
    }
    if (!this.had) this.smooth = { v, c };
    this.had = true;
    this.coasting = this.#coastsAt(c);
    this.#reevaluate();
  }

  #reevaluate() {
    this.#playing.clear();
    if (this.had && this.#threshold !== null && this.#now() - this.lastAt <= BIKE.stale_s) {
      const moving = this.target.v >= BIKE.moving_ms;
      if (moving && !this.coasting) {
        if (this.#enabled.chain) this.#playing.add('chain');
        if (this.#enabled.stroke) this.#playing.add('stroke');
      }
      if (moving && this.coasting && this.#enabled.freewheel) this.#playing.add('freewheel');
    }
    this.#chainGraph();
    this.#updateChain();
  }

  #chainGraph() {
    if (!this.#following) return null;
    const bus = this.#engine.effects();
    if (bus && (!this.#graph || this.#graph.ctx !== bus.context)) this.#graph = this.#buildGraph(bus);
    return this.#graph;
  }

  #buildGraph({ context: ctx, effects, noise }) {
    const t = ctx.currentTime;
    const source = ctx.createBufferSource();
    source.buffer = noise;
    source.loop = true;
    const band = ctx.createBiquadFilter();
    band.type = 'bandpass';
    band.frequency.value = BIKE.band_hz;
    band.Q.value = BIKE.q;
    const tremolo = ctx.createGain();
    tremolo.gain.value = 1 - BIKE.pulse_depth;
    const oscillator = ctx.createOscillator();
    oscillator.type = 'triangle';
    oscillator.frequency.value = 1;
    const depth = ctx.createGain();
    depth.gain.value = BIKE.pulse_depth;
    const push = ctx.createGain();
    push.gain.value = BIKE.floor;
    const level = ctx.createGain();
    level.gain.value = 0;
    source.connect(band);
    band.connect(tremolo);
    oscillator.connect(depth);
    depth.connect(tremolo.gain);
    tremolo.connect(push);
    push.connect(level);
    level.connect(effects);
    source.start(t, 1.2);
    oscillator.start(t);
    this.#justBuilt = true;
    return { ctx, source, band, tremolo, oscillator, depth, push, level };
  }

  #updateChain() {
    const graph = this.#graph;
    if (!graph) return;
    const tau = this.#justBuilt ? 0.005 : BIKE.smoothing_s;
    this.#justBuilt = false;
    const t = graph.ctx.currentTime;
    const { v, c } = this.target;
    const chain = this.#playing.has('chain');
    const easing = !chain && this.#enabled.chain && this.coasting && v > 0;
    graph.level.gain.setTargetAtTime(chain ? chainGain(c) : 0, t, easing ? BIKE.ease_out_s / 3 : tau);
    if (!this.coasting) {
      graph.oscillator.frequency.setTargetAtTime(Math.max(1, chainPulseRate(c)), t, tau);
      graph.band.frequency.setTargetAtTime(chainBand(c), t, tau);
    }
  }

  #tick() {
    if (this.had && this.#now() - this.lastAt > BIKE.stale_s && this.#playing.size > 0) this.#reevaluate();
    const graph = this.#chainGraph();
    if (!graph) return;
    const now = graph.ctx.currentTime;
    const dt = this.lastTick === null ? 0 : Math.max(0, now - this.lastTick);
    this.lastTick = now;
    const share = 1 - Math.exp(-dt / BIKE.smoothing_s);
    this.smooth = {
      v: this.smooth.v + (this.target.v - this.smooth.v) * share,
      c: this.smooth.c + (this.target.c - this.smooth.c) * share,
    };
    if (this.world === null || this.#now() - this.worldAt > BIKE.world_crank_s) {
      const c = this.smooth.c;
      const coasting = this.#coastsAt(c);
      const next = coasting ? this.#theta : this.#theta + (Math.min(Math.max(c, 0), BIKE.max_rpm) / 60) * dt * 2 * Math.PI;
      this.#strokes(strokesCrossed(this.#theta, next));
      this.#setPush(next > this.#theta ? pushLevel(next) : BIKE.floor);
      this.#theta = next;
    }
    const rate = this.#playing.has('freewheel') ? clickRate(this.smooth.v) : 0;
    if (rate > 0) {
      if (this.nextClick < now) this.nextClick = now + 0.01;
      const gain = clickGain(this.smooth.v);
      while (this.nextClick < now + BIKE.ahead_s) {
        this.#engine.play('Freehub click', { at: this.nextClick, gain });
        this.#counts.clicks += 1;
        this.nextClick += (1 / rate) * (1 + BIKE.timing_jitter * (this.#random() * 2 - 1));
      }
    } else {
      this.nextClick = 0;
    }
  }

  #coastsAt(c) {
    return this.#threshold === null || !(c >= this.#threshold);
  }

  #strokes(n) {
    if (n > 0 && this.#playing.has('stroke') && this.#graph) {
      this.#engine.play('Stroke tick', { gain: strokeGain(this.target.c) });
      this.#counts.strokes += n;
    }
  }

  #setPush(p) {
    this.#push = p;
    const graph = this.#graph;
    if (graph) graph.push.gain.setTargetAtTime(p, graph.ctx.currentTime, BIKE.push_tau_s);
  }
}
