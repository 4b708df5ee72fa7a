// The page's one audio graph: a compressor before the output, the master gain, the music and
// effects buses and the shared noise buffer, built on the first gesture.

import { LevelMeter } from './level-meter.js';
import { playVoice, voiceNamed } from './voices.js';

const GLIDE_TAU_S = 0.03;
const NOISE_S = 2;

// A volume becomes the gain v² after clamping; anything but a number is 0.
export function volumeGain(v) {
  if (typeof v !== 'number' || Number.isNaN(v)) return 0;
  const clamped = Math.min(1, Math.max(0, v));
  return clamped * clamped;
}

const quietly = (call) => {
  try {
    const running = call();
    if (running && typeof running.then === 'function') running.then(undefined, () => {});
  } catch {
    // The platform may refuse; the next gesture tries again.
  }
};

export class SoundEngine {
  #global;
  #random;
  #AudioContextClass;
  #graph = null;
  #unavailable = false;
  #volumes = null;
  #listeners = [];
  #handle = null;
  #hiddenMark = false;
  #meter = null;

  constructor({ AudioContextClass, random = Math.random, global = globalThis } = {}) {
    this.#global = global;
    this.#random = random;
    this.#AudioContextClass = AudioContextClass;
  }

  wake() {
    if (!this.#graph && !this.#build()) return;
    this.#resume();
  }

  setVolumes({ masterVolume, musicVolume, effectsVolume }) {
    this.#volumes = { masterVolume, musicVolume, effectsVolume };
    if (!this.#graph) return;
    const { ctx, master, music, effects } = this.#graph;
    const now = ctx.currentTime;
    for (const [node, v] of [[master, masterVolume], [music, musicVolume], [effects, effectsVolume]]) {
      node.gain.cancelScheduledValues(now);
      node.gain.setTargetAtTime(volumeGain(v), now, GLIDE_TAU_S);
    }
  }

  // voice: an EffectVoice or a voice's name. Options: pitch, at, after_s, gain.
  play(voice, { pitch = 1, at, after_s = 0, gain = 1 } = {}) {
    const chosen = voiceNamed(voice);
    if (!chosen || !this.#graph || this.#hiddenMark) return;
    const { ctx, effects, noise } = this.#graph;
    const now = ctx.currentTime;
    const wanted = Number.isFinite(at) ? at : now + (Number.isFinite(after_s) ? after_s : 0);
    playVoice(ctx, chosen, { start: Math.max(now, wanted), destination: effects, noise, pitch, gain, random: this.#random });
    this.#meter?.played(chosen.name);
  }

  effects() {
    if (!this.#graph || this.#hiddenMark) return undefined;
    const { ctx, effects, noise } = this.#graph;
    return { context: ctx, effects, noise };
  }

  pageHidden(hidden, riding) {
    if (hidden && !riding) {
      this.#hiddenMark = true;
      if (this.#graph) quietly(() => this.#graph.ctx.suspend());
    } else if (!hidden && this.#hiddenMark) {
      this.#hiddenMark = false;
      this.#resume();
    }
  }

  onStart(listener) {
    if (this.#handle) listener(this.#handle);
    else this.#listeners.push(listener);
  }

  #resume() {
    const graph = this.#graph;
    if (!graph || this.#hiddenMark || this.#meter?.loading) return;
    if (graph.ctx.state !== 'running') quietly(() => graph.ctx.resume());
  }

  #build() {
    if (this.#unavailable) return false;
    const g = this.#global;
    const Context = this.#AudioContextClass ?? g.AudioContext ?? g.webkitAudioContext;
    if (typeof Context !== 'function') {
      this.#unavailable = true;
      return false;
    }
    quietly(() => {
      if (g.navigator?.audioSession) g.navigator.audioSession.type = 'ambient';
    });
    const ctx = new Context();
    const compressor = ctx.createDynamicsCompressor();
    compressor.threshold.value = -6;
    compressor.knee.value = 6;
    compressor.ratio.value = 8;
    compressor.attack.value = 0.003;
    compressor.release.value = 0.2;
    compressor.connect(ctx.destination);
    const master = ctx.createGain();
    master.connect(compressor);
    const music = ctx.createGain();
    const effects = ctx.createGain();
    if (g.__dovozudiAudioTap === true) {
      quietly(() => ctx.suspend());
      this.#meter = new LevelMeter(ctx, { buses: { music, effects }, into: master, global: g, onLoaded: () => this.#resume() });
    } else {
      music.connect(master);
      effects.connect(master);
    }
    const noise = ctx.createBuffer(1, Math.round(NOISE_S * ctx.sampleRate), ctx.sampleRate);
    const samples = noise.getChannelData(0);
    for (let i = 0; i < samples.length; i += 1) samples[i] = this.#random() * 2 - 1;
    this.#graph = { ctx, compressor, master, music, effects, noise };
    if (this.#volumes) {
      master.gain.value = volumeGain(this.#volumes.masterVolume);
      music.gain.value = volumeGain(this.#volumes.musicVolume);
      effects.gain.value = volumeGain(this.#volumes.effectsVolume);
    }
    this.#handle = Object.freeze({
      context: ctx,
      destination: music,
      noise,
      voice: (voice, start, destination, gain = 1) =>
        playVoice(ctx, voice, { start, destination, noise, pitch: 1, gain, random: this.#random }),
    });
    for (const listener of this.#listeners.splice(0)) listener(this.#handle);
    return true;
  }

  // For tests and diagnostics: the gains now.
  gains() {
    if (!this.#graph) return null;
    const { master, music, effects } = this.#graph;
    return { master: master.gain.value, music: music.gain.value, effects: effects.gain.value };
  }
}
