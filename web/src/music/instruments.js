// The instruments of the music: the synth voices pitched stems play, and the drum kit, whose
// entries are one-shot voices played like any effect.

const BAR_AT_88 = (60 / 88) * 4;

const osc = (wave, semitones = 0, detune_cents = 0) => ({ wave, semitones, detune_cents });
const synth = (name, oscillators, gain, attack_s, hold_of_note, release_s, release, extra = {}) =>
  ({ name, oscillators, gain, attack_s, hold_of_note, release_s, release, ...extra });
const lowpass = (hz, to_hz, sweep_s, q) => ({ filter: { type: 'lowpass', hz, to_hz, sweep_s, q } });

// Freezes a record and everything in it; accessors (a lazily built song) are left unread.
export function frozen(value) {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    for (const d of Object.values(Object.getOwnPropertyDescriptors(value))) if ('value' in d) frozen(d.value);
    Object.freeze(value);
  }
  return value;
}

export const SYNTH_VOICES = frozen({
  pad: synth('Pad', [osc('sawtooth', 0, -11), osc('sawtooth'), osc('sawtooth', 0, 9)], 0.035, 0.35, 1, 0.3, 'linear'),
  dark_pad: synth('Dark pad', [osc('triangle', 0, -8), osc('triangle', -12, 6), osc('sawtooth', 0, 4)], 0.05, 0.6, 1, 0.5, 'linear'),
  gate_pad: synth('Gated pad', [osc('sawtooth', 0, -12), osc('sawtooth', 0, 10)], 0.045, 0.006, 0.7, 0.05, 'linear'),
  pluck: synth('Pluck', [osc('square', 0, -5), osc('triangle', 12, 5)], 0.06, 0.003, 0, 0.32, 'exp'),
  arp: synth('Arp', [osc('square')], 0.07, 0.002, 0, 0.19, 'exp'),
  bright_arp: synth('Bright arp', [osc('triangle'), osc('square', 12, 3)], 0.06, 0.002, 0, 0.15, 'exp'),
  bass: synth('Bass', [osc('sawtooth', 0, 6), osc('square', -12)], 0.28, 0.005, 0, 0.23, 'exp', lowpass(1800, 220, 0.17, 6)),
  roll_bass: synth('Rolling bass', [osc('sawtooth', 0, -4), osc('sawtooth', 0, 5)], 0.2, 0.003, 0, 0.11, 'exp', lowpass(1400, 260, 0.09, 7)),
  lead: synth('Lead', [osc('sawtooth', 0, -14), osc('sawtooth'), osc('sawtooth', 0, 13)], 0.03, 0.01, 0.8, 0.4, 'exp'),
  bright_lead: synth('Bright lead', [osc('square'), osc('sawtooth', 0, 9), osc('sawtooth', 12, -7)], 0.026, 0.006, 0.75, 0.3, 'exp'),
  supersaw: synth('Supersaw', [-24, -15, -7, 0, 8, 16, 25].map((ct) => osc('sawtooth', 0, ct)).concat(osc('sawtooth', 12, 4)), 0.016, 0.01, 0.85, 0.35, 'exp'),
  acid_bass: synth('Acid bass', [osc('sawtooth')], 0.2, 0.003, 0.6, 0.08, 'exp', lowpass(2600, 240, 0.14, 15)),
  stab: synth('Stab', [osc('triangle'), osc('square', 0, 4), osc('triangle', 12, -3)], 0.05, 0.002, 0.15, 0.35, 'exp', lowpass(5000, 1400, 0.25, 1)),
  organ_stab: synth('Organ stab', [osc('square'), osc('sine', 12), osc('sine', 19)], 0.04, 0.003, 0.3, 0.12, 'exp', {
    filter: { type: 'bandpass', hz: 1800, to_hz: 900, sweep_s: 0.1, q: 2 },
  }),
  pluck_lead: synth('Pluck lead', [osc('sine'), osc('square', 12, 6)], 0.045, 0.002, 0.1, 0.45, 'exp', lowpass(4200, 900, 0.3, 2)),
  warm_bass: synth('Warm bass', [osc('triangle'), osc('sawtooth', 0, 7)], 0.24, 0.004, 0.5, 0.12, 'exp', lowpass(900, 350, 0.15, 3)),
  reese: synth('Reese', [osc('sawtooth', 0, -18), osc('sawtooth', 0, 18), osc('sine', -12)], 0.13, 0.01, 0.9, 0.1, 'exp', lowpass(700, 420, 0.4, 4)),
  warm_pad: synth('Warm pad', [osc('sawtooth', 0, -9), osc('sawtooth', 0, 7), osc('sine', 12)], 0.04, 0.5, 1, 0.6, 'linear'),
  mallet: synth('Mallet', [osc('sine'), osc('sine', 24), osc('triangle', 12, 2)], 0.07, 0.002, 0, 0.28, 'exp'),
  saw_bass: synth('Saw bass', [osc('sawtooth', 0, -10), osc('sawtooth', 0, 10), osc('square', -12)], 0.16, 0.003, 0.5, 0.09, 'exp', lowpass(3200, 500, 0.12, 5)),
  swell_pad: synth('Swell pad', [osc('triangle', 0, -4), osc('triangle', 0, 4)], 0.05, 0.45 * BAR_AT_88, 0, 0.7 * BAR_AT_88, 'linear', lowpass(900, 900, 1, 1)),
  glass_bell: synth('Glass bell', [osc('sine')], 0.035, 0.004, 0, 1.396, 'exp', { fm: { ratio: 3.5, index: 0.6, decay_s: 1.2 } }),
  thump: synth('Thump', [osc('sine')], 0.22, 0.01, 0, 0.39, 'exp', { glide: { semitones: -12, over_s: 0.25 } }),
  air: synth('Air', [osc('sine')], 0.025, 0.3 * BAR_AT_88, 0, 0.8 * BAR_AT_88, 'linear'),
});

const tone = (wave, hz, to_hz, dur_s, gain, attack_s, at_s = 0) => ({ kind: 'tone', wave, hz, ...(to_hz ? { to_hz } : {}), at_s, dur_s, gain, attack_s });
const noise = (filter, hz, to_hz, q, dur_s, gain, attack_s, at_s = 0) => ({ kind: 'noise', filter, hz, ...(to_hz ? { to_hz } : {}), q, at_s, dur_s, gain, attack_s });
const drum = (name, layers) => ({ name, pitch_jitter: 0, layers });

export const DRUM_KIT = frozen({
  35: drum('Impact', [tone('sine', 90, 32, 1.2, 0.7, 0.002), noise('lowpass', 2500, 120, 0.6, 1.5, 0.18, 0.002)]),
  36: drum('Kick', [tone('sine', 150, 42, 0.4, 0.9, 0.002), noise('bandpass', 4000, null, 1, 0.008, 0.2, 0.001)]),
  37: drum('Rim', [tone('square', 1700, null, 0.03, 0.07, 0.001), noise('bandpass', 5000, null, 2, 0.015, 0.12, 0.001)]),
  38: drum('Snare', [tone('triangle', 240, 170, 0.08, 0.3, 0.001), noise('bandpass', 3200, null, 0.8, 0.16, 0.32, 0.001)]),
  39: drum('Clap', [
    noise('bandpass', 1400, null, 1.2, 0.02, 0.35, 0.001, 0),
    noise('bandpass', 1400, null, 1.2, 0.02, 0.35, 0.001, 0.009),
    noise('bandpass', 1400, null, 1.2, 0.18, 0.35, 0.001, 0.018),
  ]),
  42: drum('Closed hat', [noise('highpass', 8000, null, 0.7, 0.035, 0.1, 0.001)]),
  46: drum('Open hat', [noise('highpass', 6500, null, 0.7, 0.18, 0.14, 0.001)]),
  49: drum('Crash', [noise('highpass', 5000, null, 0.5, 1.8, 0.16, 0.002), noise('bandpass', 3000, null, 0.6, 0.6, 0.08, 0.002)]),
});

// Shared with the live player.
export const PUMP = Object.freeze({ depth: 0.35, delay_s: 0.02, recover_tau_s: 0.07 });
export const ECHO = Object.freeze({ beats: 0.75, feedback: 0.33, wet: 0.28, lowpass_hz: 3500 });
export const RISER = Object.freeze({ filter: 'bandpass', hz: 300, to_hz: 7000, q: 3, gain: 0.22, swell_of: 0.85 });
export const FILTER_Q = Object.freeze({ pad: 0.7, arp: 3 });
export const FULL_CUTOFF_HZ = Object.freeze({ pad: 2600, arp: 4200 });

// The riser as a one-shot voice of length d seconds.
export function riserVoice(d) {
  return {
    name: 'Riser',
    pitch_jitter: 0,
    layers: [{ kind: 'noise', filter: RISER.filter, hz: RISER.hz, to_hz: RISER.to_hz, q: RISER.q, at_s: 0, dur_s: d, gain: RISER.gain, attack_s: RISER.swell_of * d }],
  };
}
