// Pre-rendering in an offline audio context: a tune's loop with one channel per stem (plus a pump
// envelope per kick stem), and a song section mixed down to one channel.

import { DRUM, STEPS_PER_BAR } from './compose.js';
import { DRUM_KIT, ECHO, FILTER_Q, FULL_CUTOFF_HZ, PUMP, SYNTH_VOICES, riserVoice } from './instruments.js';
import { playVoice } from '../sound/voices.js';

const NOISE_S = 2;
const SECTION_TAIL_S = 3;
const TAIL_PAD_S = 2;
const FLOOR = 0.0001;
const STOP_AFTER_S = 0.02;
const MAX_DELAY_S = 2;
const SUM_STOP_BEFORE_END_S = 0.1;

export const stepOf = (bpm) => 60 / bpm / 4;

// The page's offline context constructor, standard or prefixed, or nothing.
export function offlineContextClass(global = globalThis) {
  const Ctor = global.OfflineAudioContext ?? global.webkitOfflineAudioContext;
  return typeof Ctor === 'function' ? Ctor : null;
}

export const isKickStem = (stem) => stem.voice === 'drums' && stem.notes.some((n) => n.midi === DRUM.kick);
export const kickStems = (tune) => tune.stems.filter(isKickStem);

function noiseBuffer(ctx, rate, random) {
  const buffer = ctx.createBuffer(1, Math.round(NOISE_S * rate), rate);
  const samples = buffer.getChannelData(0);
  for (let i = 0; i < samples.length; i += 1) samples[i] = random() * 2 - 1;
  return buffer;
}

// Where several nodes feed a delay or a filter, they meet on the offset of a constant source that
// plays from..until, not on a node's input: WebKit never frees an offline context, nor the render
// it made, where a delay or a filter is fed by a node of several inputs, or by a source still
// playing at the render's end. Answers the offset to connect to.
function paramSum(ctx, into, from, until) {
  const sum = ctx.createConstantSource();
  sum.offset.value = 0;
  sum.connect(into);
  sum.start(from);
  sum.stop(until);
  return sum.offset;
}

// Sums of an offline render end just before it does.
const sumsUntil = (ctx) => Math.max(0, ctx.length / ctx.sampleRate - SUM_STOP_BEFORE_END_S);

// One note of a synth voice, from t, the step being s seconds.
export function synthNote(ctx, destination, voice, { midi, len, vel }, t, s) {
  const peak = voice.gain * (vel ?? 1);
  const env = ctx.createGain();
  env.gain.setValueAtTime(0, t);
  env.gain.linearRampToValueAtTime(peak, t + voice.attack_s);
  const hold = Math.max(t + voice.attack_s, t + len * s * voice.hold_of_note);
  const end = hold + voice.release_s;
  env.gain.setValueAtTime(peak, hold);
  if (voice.release === 'linear') env.gain.linearRampToValueAtTime(0, end);
  else env.gain.exponentialRampToValueAtTime(FLOOR, end);
  env.connect(destination);
  let input = env;
  if (voice.filter) {
    const f = ctx.createBiquadFilter();
    f.type = voice.filter.type;
    f.Q.value = voice.filter.q;
    f.frequency.setValueAtTime(voice.filter.hz, t);
    f.frequency.exponentialRampToValueAtTime(voice.filter.to_hz, t + voice.filter.sweep_s);
    f.connect(env);
    input = paramSum(ctx, f, t, end + STOP_AFTER_S);
  }
  for (const o of voice.oscillators) {
    const f0 = 440 * 2 ** ((midi + o.semitones - 69) / 12);
    const osc = ctx.createOscillator();
    osc.type = o.wave;
    osc.frequency.setValueAtTime(f0, t);
    osc.detune.value = o.detune_cents;
    if (voice.glide) osc.frequency.exponentialRampToValueAtTime(f0 * 2 ** (voice.glide.semitones / 12), t + voice.glide.over_s);
    if (voice.fm) {
      const mod = ctx.createOscillator();
      mod.type = 'sine';
      mod.frequency.setValueAtTime(f0 * voice.fm.ratio, t);
      const depth = ctx.createGain();
      depth.gain.setValueAtTime(f0 * voice.fm.index, t);
      depth.gain.exponentialRampToValueAtTime(1, t + voice.fm.decay_s);
      mod.connect(depth);
      depth.connect(osc.frequency);
      mod.start(t);
      mod.stop(end + STOP_AFTER_S);
    }
    osc.connect(input);
    osc.start(t);
    osc.stop(end + STOP_AFTER_S);
  }
}

// Every note of a stem into destination; unknown drum numbers and voices are skipped.
function renderStem(ctx, destination, stem, timeOf, s, noise, random) {
  if (stem.voice === 'drums') {
    for (const n of stem.notes) {
      const kit = DRUM_KIT[n.midi];
      if (kit) playVoice(ctx, kit, { start: timeOf(n.at), destination, noise, pitch: 1, gain: n.vel ?? 1, random });
    }
    return;
  }
  const voice = SYNTH_VOICES[stem.voice];
  if (!voice) return;
  for (const n of stem.notes) synthNote(ctx, destination, voice, n, timeOf(n.at), s);
}

// The ducking envelope of one kick stem: a dip to depth − 1 on every kick, recovering towards 0.
function pumpEnvelope(ctx, times) {
  const source = ctx.createConstantSource();
  source.offset.value = 0;
  for (const w of times) {
    source.offset.setValueAtTime(PUMP.depth - 1, w);
    source.offset.setTargetAtTime(0, w + PUMP.delay_s, PUMP.recover_tau_s);
  }
  source.start(0);
  return source;
}

export const LoopRender = {
  // Frames of one loop, and of the tail folded back onto its start.
  frames(tune, rate) {
    const s = stepOf(tune.bpm);
    return Math.round(STEPS_PER_BAR * tune.bars * s * rate);
  },
  tailFrames(tune, rate) {
    const s = stepOf(tune.bpm);
    const n = STEPS_PER_BAR * tune.bars;
    const frames = this.frames(tune, rate);
    const loopS = frames / rate;
    let latest = loopS;
    for (const stem of tune.stems) {
      const voice = stem.voice === 'drums' ? null : SYNTH_VOICES[stem.voice];
      if (!voice) continue;
      for (const note of stem.notes) {
        latest = Math.max(latest, (note.at % n) * s + note.len * s * voice.hold_of_note + voice.attack_s + voice.release_s);
      }
    }
    return Math.min(frames, Math.ceil((latest - loopS + TAIL_PAD_S) * rate));
  },

  // Resolves to a buffer of (stems + kick stems) channels, exactly one loop long.
  async render(OfflineContext, tune, rate, random = Math.random) {
    const s = stepOf(tune.bpm);
    const n = STEPS_PER_BAR * tune.bars;
    const frames = this.frames(tune, rate);
    const tail = this.tailFrames(tune, rate);
    const kicks = kickStems(tune);
    const channels = tune.stems.length + kicks.length;
    const ctx = new OfflineContext(channels, frames + tail, rate);
    const noise = noiseBuffer(ctx, rate, random);
    const merger = ctx.createChannelMerger(channels);
    merger.connect(ctx.destination);
    const timeOf = (at) => (at % n) * s;
    tune.stems.forEach((stem, i) => {
      const bus = ctx.createGain();
      bus.connect(merger, 0, i);
      renderStem(ctx, bus, stem, timeOf, s, noise, random);
    });
    kicks.forEach((stem, j) => {
      const times = [...new Set(stem.notes.filter((x) => x.midi === DRUM.kick).map((x) => timeOf(x.at)))].sort((a, b) => a - b);
      pumpEnvelope(ctx, times).connect(merger, 0, tune.stems.length + j);
    });
    const rendered = await ctx.startRendering();
    return fold(ctx, rendered, frames, tail);
  },
};

// Tails past the loop's end wrap onto its start, so the loop repeats without a seam.
function fold(ctx, rendered, frames, tail) {
  const out = ctx.createBuffer(rendered.numberOfChannels, frames, rendered.sampleRate);
  for (let c = 0; c < rendered.numberOfChannels; c += 1) {
    const from = rendered.getChannelData(c);
    const to = out.getChannelData(c);
    to.set(from.subarray(0, frames));
    for (let i = 0; i < tail; i += 1) to[i] += from[frames + i];
  }
  return out;
}

export const SectionRender = {
  frames(tune, section, rate) {
    return Math.ceil((section.bars * STEPS_PER_BAR * stepOf(tune.bpm) + SECTION_TAIL_S) * rate);
  },

  // Resolves to one channel holding the section's mix and its tails.
  async render(OfflineContext, tune, section, loop, rate, random = Math.random) {
    const s = stepOf(tune.bpm);
    const bar = STEPS_PER_BAR * s;
    const length = section.bars * bar;
    const ctx = new OfflineContext(1, this.frames(tune, section, rate), rate);
    const noise = noiseBuffer(ctx, rate, random);
    const until = sumsUntil(ctx);
    let out = ctx.destination;
    if (section.sweep) {
      const sweep = ctx.createBiquadFilter();
      sweep.type = 'lowpass';
      sweep.frequency.setValueAtTime(section.sweep.from_hz, 0);
      sweep.frequency.exponentialRampToValueAtTime(section.sweep.to_hz, length);
      sweep.connect(ctx.destination);
      out = paramSum(ctx, sweep, 0, until);
    }
    // Made once a stem sends to it: its nine trips cost about what the rest of a section does.
    let echo = null;
    const echoSend = () => (echo ??= echoTaps(ctx, out, (60 / tune.bpm) * ECHO.beats).send);
    const pump = gainOf(ctx, 1);
    pump.connect(out);
    const source = ctx.createBufferSource();
    source.buffer = loop;
    source.loop = true;
    const splitter = ctx.createChannelSplitter(loop.numberOfChannels);
    source.connect(splitter);
    source.start(0);
    source.stop(length);
    const kicks = kickStems(tune);
    const chain = (stem) => {
      const gain = gainOf(ctx, stem.gain);
      let end = gain;
      if (stem.filter) {
        const lp = ctx.createBiquadFilter();
        lp.type = 'lowpass';
        lp.frequency.value = FULL_CUTOFF_HZ[stem.filter];
        lp.Q.value = FILTER_Q[stem.filter];
        gain.connect(paramSum(ctx, lp, 0, until));
        end = lp;
      }
      end.connect(stem.pumped ? pump : out);
      if (stem.delay) {
        const send = gainOf(ctx, stem.delay);
        end.connect(send);
        send.connect(echoSend());
      }
      return gain;
    };
    tune.stems.forEach((stem, i) => {
      if (!section.plays.includes(stem.name)) return;
      splitter.connect(chain(stem), i);
      const j = kicks.indexOf(stem);
      if (j >= 0) splitter.connect(pump.gain, tune.stems.length + j);
    });
    for (const stem of section.stems) {
      if (section.plays.includes(stem.name)) continue;
      renderStem(ctx, chain(stem), stem, (at) => at * s, s, noise, random);
    }
    if (section.riser_bars) {
      const w = Math.min(section.bars, section.riser_bars) * bar;
      playVoice(ctx, riserVoice(w), { start: length - w, destination: out, noise, pitch: 1, gain: 1, random });
    }
    return ctx.startRendering();
  },
};

// One trip round the echo: the delay into its lowpass, the same in the live loop and the taps.
function echoTrip(ctx, delaySeconds) {
  const delay = ctx.createDelay(MAX_DELAY_S);
  delay.delayTime.value = delaySeconds;
  const lp = ctx.createBiquadFilter();
  lp.type = 'lowpass';
  lp.frequency.value = ECHO.lowpass_hz;
  delay.connect(lp);
  return { delay, lp };
}

function gainOf(ctx, value) {
  const gain = ctx.createGain();
  gain.gain.value = value;
  return gain;
}

// Send → delay ⇄ lowpass → feedback, and the wet level into out; answers the send and the delay.
export function echoChain(ctx, out, delaySeconds) {
  const send = ctx.createGain();
  const { delay, lp } = echoTrip(ctx, delaySeconds);
  const feedback = gainOf(ctx, ECHO.feedback);
  const wet = gainOf(ctx, ECHO.wet);
  send.connect(delay);
  lp.connect(feedback);
  feedback.connect(delay);
  lp.connect(wet);
  wet.connect(out);
  return { send, delay };
}

// How many trips round the echo's loop an offline render sounds: the first one left out lies
// feedback^trips below the first, at most `residue` (−80 dB).
export function echoTrips(feedback, residue = 1e-4) {
  if (!(feedback > 0 && feedback < 1)) return 1;
  return Math.max(1, Math.ceil(Math.log(residue) / Math.log(feedback)));
}

const ECHO_TRIPS = echoTrips(ECHO.feedback);

// The echo of echoChain for offline renders, its loop unrolled into taps: each tap one more trip
// through the delay and the lowpass, a feedback gain down. WebKit never frees an offline context
// whose graph holds a loop, nor the render it made, so the page kept every section the music
// rendered; the live graph, made once, keeps its loop. Answers what to connect a send to: the
// stems' sends meet on a sum.
export function echoTaps(ctx, out, delaySeconds) {
  const wet = gainOf(ctx, ECHO.wet);
  wet.connect(out);
  const until = sumsUntil(ctx);
  let send = null;
  let into = null;
  for (let trip = 1; trip <= ECHO_TRIPS; trip += 1) {
    const { delay, lp } = echoTrip(ctx, delaySeconds);
    if (into) into.connect(delay);
    else send = paramSum(ctx, delay, 0, until);
    lp.connect(wet);
    if (trip < ECHO_TRIPS) {
      into = gainOf(ctx, ECHO.feedback);
      lp.connect(into);
    }
  }
  return { send };
}
