// The music player's live graph on the engine's music handle: level, sweep, echo and risers, and
// the players that sound a rendered loop stem by stem or a song section by section.

import { ECHO, riserVoice } from './instruments.js';
import { MIX } from './mix.js';
import { LoopRender, SectionRender, echoChain, isKickStem, offlineContextClass } from './render.js';

const REST_HZ = 20000;
const STEM_TAU_S = MIX.stem_fade_s / 3;
const LEVEL_TAU_S = MIX.level_fade_s / 3;
const FILTER_TAU_S = MIX.filter_fade_s / 3;
const FADE_OUT_TAU_S = 0.01;

// Offline renders with the page's constructor; without one they never finish and the music stays silent.
export function offlineRenderer(global = globalThis) {
  const Ctor = offlineContextClass(global);
  const never = () => new Promise(() => {});
  if (!Ctor) return { loop: never, section: never };
  return {
    loop: (tune, rate) => LoopRender.render(Ctor, tune, rate),
    section: (tune, section, loop, rate) => SectionRender.render(Ctor, tune, section, loop, rate),
  };
}

function disconnectAll(nodes) {
  for (const node of nodes) {
    try {
      node.disconnect();
    } catch {
      // Already apart.
    }
  }
}

function stopAll(sources) {
  for (const source of sources) {
    try {
      source.stop();
    } catch {
      // Never started or already stopped.
    }
  }
}

// An output gain that fades to silence at a time and can be brought back.
function fadingOutput(ctx, into) {
  const output = ctx.createGain();
  output.gain.value = 1;
  output.connect(into);
  return {
    node: output,
    fadeOut(at) {
      output.gain.setTargetAtTime(0, Math.max(at, ctx.currentTime), FADE_OUT_TAU_S);
    },
    restore() {
      output.gain.cancelScheduledValues(ctx.currentTime);
      output.gain.setValueAtTime(1, ctx.currentTime);
    },
  };
}

export function liveMusicGraph(handle) {
  const ctx = handle.context;
  const level = ctx.createGain();
  level.gain.value = 0;
  level.connect(handle.destination);
  const sweep = ctx.createBiquadFilter();
  sweep.type = 'lowpass';
  sweep.frequency.value = REST_HZ;
  sweep.connect(level);
  const { send: echoSend, delay: echoDelay } = echoChain(ctx, sweep, 0.5);

  return {
    now: () => ctx.currentTime,
    rate: ctx.sampleRate,
    level: {
      approach(target, from) {
        level.gain.setTargetAtTime(target, Math.max(from, ctx.currentTime), LEVEL_TAU_S);
      },
      cancel() {
        const now = ctx.currentTime;
        const value = level.gain.value;
        level.gain.cancelScheduledValues(now);
        level.gain.setValueAtTime(value, now);
      },
      fadeToSilence(over) {
        const now = ctx.currentTime;
        const value = level.gain.value;
        level.gain.cancelScheduledValues(now);
        level.gain.setValueAtTime(value, now);
        level.gain.linearRampToValueAtTime(0, now + over);
      },
    },
    sweep: {
      rest() {
        const now = ctx.currentTime;
        sweep.frequency.cancelScheduledValues(now);
        sweep.frequency.setValueAtTime(REST_HZ, now);
      },
      fall(a, b) {
        const f = sweep.frequency;
        f.cancelScheduledValues(a);
        f.setValueAtTime(REST_HZ, a);
        f.exponentialRampToValueAtTime(MIX.sweep_to_hz, b);
        f.setValueAtTime(REST_HZ, b + 0.001);
      },
    },
    riser(a, d) {
      const gain = ctx.createGain();
      gain.gain.value = 1;
      gain.connect(level);
      handle.voice(riserVoice(d), a, gain);
      return {
        silence() {
          gain.gain.cancelScheduledValues(ctx.currentTime);
          gain.gain.setValueAtTime(0, ctx.currentTime);
        },
      };
    },

    loop(tune, buffer, t0, { targets, cutoffs }) {
      const out = fadingOutput(ctx, sweep);
      const pump = ctx.createGain();
      pump.gain.value = 1;
      pump.connect(out.node);
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
      const splitter = ctx.createChannelSplitter(buffer.numberOfChannels);
      source.connect(splitter);
      const nodes = [out.node, pump, source, splitter];
      const stems = [];
      let kick = 0;
      tune.stems.forEach((stem, i) => {
        const gain = ctx.createGain();
        gain.gain.value = targets[i];
        splitter.connect(gain, i);
        nodes.push(gain);
        let end = gain;
        let filter = null;
        if (stem.filter) {
          filter = ctx.createBiquadFilter();
          filter.type = 'lowpass';
          filter.Q.value = MIX.filter_q[stem.filter];
          filter.frequency.value = cutoffs[stem.filter];
          gain.connect(filter);
          end = filter;
          nodes.push(filter);
        }
        end.connect(stem.pumped ? pump : out.node);
        if (stem.delay) {
          const send = ctx.createGain();
          send.gain.value = stem.delay;
          end.connect(send);
          send.connect(echoSend);
          nodes.push(send);
        }
        let gate = null;
        if (isKickStem(stem)) {
          // The gate lets this kick's ducking through only while the kick is heard.
          gate = ctx.createGain();
          gate.gain.value = targets[i] > 0 ? 1 : 0;
          splitter.connect(gate, tune.stems.length + kick);
          gate.connect(pump.gain);
          nodes.push(gate);
          kick += 1;
        }
        stems.push({ stem, gain, filter, gate });
      });
      echoDelay.delayTime.setValueAtTime((60 / tune.bpm) * ECHO.beats, Math.max(t0, ctx.currentTime));
      source.start(Math.max(t0, ctx.currentTime));
      return {
        setStem(i, target, at) {
          const { gain, gate } = stems[i];
          gain.gain.setTargetAtTime(target, at, STEM_TAU_S);
          gate?.gain.setValueAtTime(target > 0 ? 1 : 0, at);
        },
        setCutoffs(hz, at) {
          for (const { stem, filter } of stems) if (filter) filter.frequency.setTargetAtTime(hz[stem.filter], at, FILTER_TAU_S);
        },
        fadeOut: out.fadeOut,
        restore: out.restore,
        free() {
          stopAll([source]);
          disconnectAll(nodes);
        },
      };
    },

    song() {
      const out = fadingOutput(ctx, sweep);
      const sources = [];
      return {
        queue(buffer, at) {
          const source = ctx.createBufferSource();
          source.buffer = buffer;
          source.connect(out.node);
          source.start(Math.max(at, ctx.currentTime));
          sources.push(source);
          source.onended = () => {
            source.disconnect();
            sources.splice(sources.indexOf(source), 1);
          };
          return source;
        },
        fadeOut: out.fadeOut,
        restore: out.restore,
        free() {
          stopAll(sources);
          disconnectAll([...sources, out.node]);
        },
      };
    },
  };
}
