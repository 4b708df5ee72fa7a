import { describe, expect, it } from 'vitest';
import { SoundEngine, volumeGain } from '../../../src/sound/engine.js';

// A recording audio context: params keep their scheduled events, sources their start times.
function fakeAudio({ worklet = Promise.resolve() } = {}) {
  const made = [];
  const param = (value) => {
    const p = { value, events: [] };
    for (const method of ['setValueAtTime', 'linearRampToValueAtTime', 'exponentialRampToValueAtTime', 'setTargetAtTime', 'cancelScheduledValues']) {
      p[method] = (...args) => p.events.push([method, ...args]);
    }
    return p;
  };
  class Context {
    currentTime = 2;
    sampleRate = 100;
    state = 'suspended';
    destination = { kind: 'destination' };
    audioWorklet = { addModule: () => worklet };
    calls = [];
    constructor() {
      made.push(this);
    }
    node(kind, extra = {}) {
      return { kind, connect() {}, disconnect() {}, start: (...a) => (extra.started = a), stop() {}, ...extra };
    }
    resume() {
      this.calls.push('resume');
      this.state = 'running';
      return Promise.resolve();
    }
    suspend() {
      this.calls.push('suspend');
      this.state = 'suspended';
      return Promise.resolve();
    }
    createDynamicsCompressor() {
      return this.node('compressor', Object.fromEntries(['threshold', 'knee', 'ratio', 'attack', 'release'].map((k) => [k, param(0)])));
    }
    createGain() {
      const g = this.node('gain', { gain: param(1) });
      (this.gains ??= []).push(g);
      return g;
    }
    createAnalyser() {
      return this.node('analyser', { getFloatTimeDomainData() {} });
    }
    createBuffer(channels, length) {
      const data = new Float32Array(length);
      return { length, getChannelData: () => data };
    }
    createOscillator() {
      const o = this.node('oscillator', { frequency: param(440) });
      o.start = (...a) => (o.started = a);
      (this.sources ??= []).push(o);
      return o;
    }
    createBufferSource() {
      const s = this.node('source');
      s.start = (...a) => (s.started = a);
      (this.sources ??= []).push(s);
      return s;
    }
    createBiquadFilter() {
      return this.node('biquad', { frequency: param(350), Q: param(1) });
    }
  }
  return { Context, made };
}

const engineOver = (audio, global = { setInterval() {} }) => new SoundEngine({ AudioContextClass: audio.Context, random: () => 0.5, global });

describe('the sound engine', () => {
  it.each([
    [0.5, 0.25],
    [0.8, 0.64],
    [0.7, 0.49],
    [1.5, 1],
    [-0.2, 0],
    [Number.NaN, 0],
    ['0.5', 0],
    [undefined, 0],
  ])('turns volume %s into gain %s', (v, g) => {
    expect(volumeGain(v)).toBeCloseTo(g, 12);
  });

  it('builds nothing before wake, sets known volumes at once, then glides later changes', () => {
    const audio = fakeAudio();
    const engine = engineOver(audio);
    engine.setVolumes({ masterVolume: 0.5, musicVolume: 0.7, effectsVolume: 0.8 });
    engine.play('Thock');
    expect([audio.made.length, engine.effects()]).toEqual([0, undefined]);
    engine.wake();
    const [ctx] = audio.made;
    const gains = engine.gains();
    expect([gains.master, gains.music, gains.effects].map((g) => g.toFixed(9))).toEqual(['0.250000000', '0.490000000', '0.640000000']);
    expect(ctx.calls).toEqual(['resume']);
    engine.setVolumes({ masterVolume: 1, musicVolume: 0, effectsVolume: 0.5 });
    const [master, music, effects] = ctx.gains;
    expect([master, music, effects].map((g) => g.gain.events.at(-1))).toEqual([
      ['setTargetAtTime', 1, 2, 0.03],
      ['setTargetAtTime', 0, 2, 0.03],
      ['setTargetAtTime', 0.25, 2, 0.03],
    ]);
    engine.wake();
    expect(audio.made).toHaveLength(1);
  });

  it('starts a voice never before now, and hands the music handle to early and late listeners', () => {
    const audio = fakeAudio();
    const engine = engineOver(audio);
    const handles = [];
    engine.onStart((h) => handles.push(h));
    engine.wake();
    engine.onStart((h) => handles.push(h));
    expect(handles).toHaveLength(2);
    expect(handles[0]).toBe(handles[1]);
    const ctx = audio.made[0];
    const startsOf = (options) => {
      ctx.sources = [];
      engine.play('Ruler tick', options);
      return ctx.sources.map((s) => s.started[0]);
    };
    expect(startsOf({ at: 1 })).toEqual([2]);
    expect(startsOf({ after_s: 0.3 })).toEqual([2.3]);
    expect(startsOf({ at: 5, after_s: 0.3 })).toEqual([5]);
    expect(startsOf({ after_s: -1 })).toEqual([2]);
  });

  it('falls silent hidden outside a ride and comes back when shown; hidden while riding changes nothing', () => {
    const audio = fakeAudio();
    const engine = engineOver(audio);
    engine.wake();
    const ctx = audio.made[0];
    engine.pageHidden(true, true);
    expect(engine.effects()).toBeDefined();
    engine.pageHidden(true, false);
    expect(ctx.state).toBe('suspended');
    expect(engine.effects()).toBeUndefined();
    engine.wake();
    expect(ctx.state).toBe('suspended');
    engine.pageHidden(false, false);
    expect(ctx.state).toBe('running');
    expect(engine.effects()).toMatchObject({ context: ctx });
  });

  it('stays silent without an audio context, and under the meter waits for its worklet, loaded or failed', async () => {
    const none = new SoundEngine({ global: {} });
    none.wake();
    none.play('Thock');
    expect(none.effects()).toBeUndefined();

    for (const fails of [false, true]) {
      const worklet = fails ? Promise.reject(new Error('blocked')) : Promise.resolve();
      worklet.catch(() => {});
      const audio = fakeAudio({ worklet });
      const global = { __dovozudiAudioTap: true, setInterval() {}, AudioWorkletNode: undefined };
      const engine = engineOver(audio, global);
      engine.wake();
      const ctx = audio.made[0];
      engine.wake();
      expect(ctx.state).toBe('suspended');
      await worklet.catch(() => {});
      await new Promise((r) => setTimeout(r, 0));
      expect(ctx.state).toBe('running');
      engine.play('Chime');
      expect(global.__dovozudiAudio.played).toEqual(['Chime']);
    }
  });
});
