// The one-shot voices of the effects bus as data, and the one player that sounds them on any
// audio context and destination, live or offline.

export const BELL = Object.freeze({ mod_ratio: 3.5, index: 1.2, attack_s: 0.004 });

const tone = (wave, hz, to_hz, at_s, dur_s, gain, attack_s) => ({ kind: 'tone', wave, hz, ...(to_hz ? { to_hz } : {}), at_s, dur_s, gain, attack_s });
const noise = (filter, hz, to_hz, q, at_s, dur_s, gain, attack_s, hz_jitter) => ({
  kind: 'noise', filter, hz, ...(to_hz ? { to_hz } : {}), q, ...(hz_jitter ? { hz_jitter } : {}), at_s, dur_s, gain, attack_s,
});
const bell = (hz, at_s, dur_s, gain) => ({ kind: 'bell', hz, at_s, dur_s, gain });
const later = (layers, by) => layers.map((layer) => ({ ...layer, at_s: layer.at_s + by }));
const voice = (name, pitch_jitter, layers) => Object.freeze({ name, pitch_jitter, layers: Object.freeze(layers.map(Object.freeze)) });

const bikeBellOnce = [noise('highpass', 5000, null, 1, 0, 0.008, 0.05, 0.001), bell(2350, 0, 1.1, 0.11), bell(3290, 0, 0.8, 0.04)];
const bikeBell = [
  ...bikeBellOnce,
  noise('highpass', 5000, null, 1, 0.17, 0.008, 0.05, 0.001),
  bell(2350, 0.17, 1.4, 0.1),
  bell(3290, 0.17, 1, 0.035),
];

const LIST = [
  voice('Soft tap', 0.04, [tone('sine', 880, 620, 0, 0.05, 0.14, 0.002), noise('bandpass', 2500, null, 1, 0, 0.01, 0.06, 0.001)]),
  voice('Thock', 0, [
    tone('triangle', 190, 85, 0, 0.12, 0.45, 0.002),
    noise('lowpass', 1800, null, 0.5, 0, 0.03, 0.3, 0.001),
    tone('sine', 1046.5, null, 0.03, 0.4, 0.025, 0.002),
    tone('sine', 1318.5, null, 0.042, 0.4, 0.025, 0.002),
    tone('sine', 1567.98, null, 0.054, 0.4, 0.025, 0.002),
  ]),
  voice('Chime', 0, [bell(1046.5, 0, 0.3, 0.1), bell(1568, 0.08, 0.5, 0.09), noise('bandpass', 5000, null, 1, 0, 0.01, 0.05, 0.001)]),
  voice('Ruler tick', 0, [tone('sine', 2400, null, 0, 0.025, 0.03, 0.001)]),
  voice('Warp', 0, [
    noise('bandpass', 300, 7000, 3, 0, 0.55, 0.22, 0.4),
    tone('sawtooth', 110, 880, 0, 0.5, 0.04, 0.4),
    tone('sine', 110, 55, 0.5, 0.35, 0.35, 0.002),
    noise('lowpass', 6000, 400, 0.5, 0.5, 0.7, 0.1, 0.001),
    bell(880, 0.52, 0.8, 0.05),
    bell(1318.5, 0.52, 0.9, 0.04),
  ]),
  voice('Freehub click', 0, [
    noise('bandpass', 4300, null, 6, 0, 0.006, 0.045, 0.001, 0.04),
    noise('highpass', 6000, null, 1, 0, 0.003, 0.022, 0.001),
  ]),
  voice('Stroke tick', 0, [noise('bandpass', 5200, null, 4, 0, 0.004, 0.006, 0.0005, 0.1)]),
  voice('Engagement clunk', 0, [noise('bandpass', 1800, null, 3, 0, 0.02, 0.05, 0.001), tone('sine', 240, 160, 0, 0.05, 0.035, 0.002)]),
  voice('Bike bell', 0.02, bikeBell),
  voice('Bike bell, once', 0.03, bikeBellOnce),
  voice('Rocket', 0.08, [noise('bandpass', 1200, 5500, 4, 0, 0.75, 0.08, 0.25), tone('sine', 1400, 2900, 0.05, 0.7, 0.02, 0.3)]),
  voice('Burst', 0.1, [
    tone('sine', 110, 42, 0, 0.55, 0.5, 0.002),
    noise('lowpass', 4500, 250, 0.6, 0, 1.2, 0.24, 0.002),
    noise('highpass', 2500, null, 0.7, 0, 0.06, 0.16, 0.001),
  ]),
  voice('Crackle', 0, [noise('highpass', 5500, null, 0.8, 0, 0.02, 0.05, 0.001, 0.3)]),
  voice('Clink', 0.3, [bell(3600, 0, 0.22, 0.03), noise('bandpass', 6000, null, 3, 0, 0.004, 0.03, 0.0005)]),
  voice('Card flip', 0.05, [
    noise('bandpass', 700, 4200, 1.6, 0, 0.16, 0.12, 0.09),
    noise('highpass', 3000, null, 0.8, 0.15, 0.02, 0.1, 0.001),
    tone('triangle', 320, 180, 0.15, 0.08, 0.12, 0.002),
  ]),
  voice('Club sting', 0, [bell(1046.5, 0, 0.45, 0.09), bell(1568, 0.1, 0.65, 0.08)]),
  voice('Pro sting', 0, [
    bell(1046.5, 0, 0.5, 0.08),
    bell(1318.5, 0.09, 0.6, 0.075),
    bell(2093, 0.18, 0.9, 0.07),
    tone('triangle', 523.25, null, 0.18, 0.8, 0.03, 0.03),
  ]),
  voice('Grand Tour sting', 0, [
    bell(1046.5, 0, 0.6, 0.08),
    bell(1318.5, 0.08, 0.7, 0.075),
    bell(1568, 0.16, 0.8, 0.07),
    bell(2093, 0.24, 1, 0.07),
    bell(2637, 0.32, 1.2, 0.06),
    tone('triangle', 523.25, null, 0.24, 1.2, 0.03, 0.03),
    tone('triangle', 659.25, null, 0.24, 1.2, 0.025, 0.03),
  ]),
  voice('Legend sting', 0, [
    bell(1046.5, 0, 0.6, 0.08),
    bell(1318.5, 0.07, 0.7, 0.075),
    bell(1568, 0.14, 0.8, 0.07),
    bell(2093, 0.21, 1, 0.07),
    bell(2637, 0.28, 1.2, 0.06),
    bell(3136, 0.35, 1.4, 0.05),
    tone('triangle', 523.25, null, 0.21, 1.8, 0.03, 0.03),
    tone('triangle', 659.25, null, 0.21, 1.8, 0.025, 0.03),
    tone('triangle', 783.99, null, 0.21, 1.8, 0.025, 0.03),
    ...later(bikeBell, 0.6),
  ]),
  voice('Foil shimmer', 0.06, [bell(3520, 0, 0.35, 0.018), bell(4186, 0.04, 0.4, 0.014), noise('highpass', 7000, null, 0.7, 0, 0.2, 0.012, 0.06)]),
  voice('Suit up', 0.03, [
    noise('bandpass', 1400, 300, 1.2, 0, 0.18, 0.11, 0.01),
    tone('sine', 220, 110, 0, 0.2, 0.25, 0.003),
    bell(1568, 0.08, 0.5, 0.05),
  ]),
];

export const VOICES = Object.freeze(Object.fromEntries(LIST.map((v) => [v.name, v])));

export function voiceNamed(voice) {
  return typeof voice === 'string' ? VOICES[voice] : voice;
}

const ENVELOPE_FLOOR = 0.0001;
const STOP_AFTER_S = 0.02;

// Plays every layer of a voice from start (context time) into destination; noise layers loop over
// the shared buffer from a random offset so that repeats differ.
export function playVoice(ctx, voice, { start, destination, noise: buffer, pitch = 1, gain = 1, random = Math.random }) {
  for (const layer of voice.layers) {
    const t0 = start + layer.at_s;
    const end = t0 + layer.dur_s;
    const stopAt = end + STOP_AFTER_S;
    const attack = layer.kind === 'bell' ? BELL.attack_s : layer.attack_s;
    const envelope = ctx.createGain();
    envelope.gain.setValueAtTime(0, t0);
    envelope.gain.linearRampToValueAtTime(layer.gain * gain, t0 + attack);
    envelope.gain.exponentialRampToValueAtTime(ENVELOPE_FLOOR, end);
    envelope.connect(destination);
    let last;
    if (layer.kind === 'tone') {
      const osc = ctx.createOscillator();
      osc.type = layer.wave;
      osc.frequency.setValueAtTime(layer.hz * pitch, t0);
      if (layer.to_hz) osc.frequency.exponentialRampToValueAtTime(layer.to_hz * pitch, t0 + 0.8 * layer.dur_s);
      osc.connect(envelope);
      osc.start(t0);
      osc.stop(stopAt);
      last = osc;
    } else if (layer.kind === 'noise') {
      if (!buffer) continue;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
      const filter = ctx.createBiquadFilter();
      filter.type = layer.filter;
      filter.Q.value = layer.q;
      const jitter = layer.hz_jitter ? (random() * 2 - 1) * layer.hz_jitter : 0;
      filter.frequency.setValueAtTime(layer.hz * (1 + jitter), t0);
      if (layer.to_hz) filter.frequency.exponentialRampToValueAtTime(layer.to_hz, end);
      source.connect(filter);
      filter.connect(envelope);
      source.start(t0, random() * 1.5);
      source.stop(stopAt);
      last = source;
    } else if (layer.kind === 'bell') {
      const f = layer.hz * pitch;
      const carrier = ctx.createOscillator();
      carrier.type = 'sine';
      carrier.frequency.setValueAtTime(f, t0);
      const modulator = ctx.createOscillator();
      modulator.type = 'sine';
      modulator.frequency.setValueAtTime(f * BELL.mod_ratio, t0);
      const depth = ctx.createGain();
      depth.gain.setValueAtTime(f * BELL.index, t0);
      depth.gain.exponentialRampToValueAtTime(1, end);
      modulator.connect(depth);
      depth.connect(carrier.frequency);
      carrier.connect(envelope);
      modulator.start(t0);
      carrier.start(t0);
      modulator.stop(stopAt);
      carrier.stop(stopAt);
      last = carrier;
    }
    // Nothing outlives its sound: the envelope leaves the bus once its source ends.
    if (last) last.onended = () => envelope.disconnect();
  }
}
