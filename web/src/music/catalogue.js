// The built-in tunes in catalogue order (the tune picker's order, the random draw's order and the
// settings' list of tune names), each written as composition rules over its harmony, and the
// onboarding tune.

import { arrange, checkPlays } from './arrange.js';
import { frozen } from './instruments.js';
import { DRUM, arpeggio, byStep, chordHits, chordLine, drums, heldChords, pattern, phrase, roots } from './compose.js';

const BARS = 8;
const { kick: KICK, clap: CLAP, rim: RIM, snare: SNARE, closedHat: CH, openHat: OH } = DRUM;

// The octave shift that centres a chord cycle on a pitch.
function octaveTo(chords, centre) {
  const tones = chords.flat();
  const mean = tones.reduce((a, b) => a + b, 0) / tones.length;
  return 12 * Math.round((centre - mean) / 12);
}

// Drum grooves: hats (open on the off-beats), claps (clap, rim or snare by step) and kick.
const openOnOffbeats = drums({ 2: OH, 6: OH, 10: OH, 14: OH }, CH);
const GROOVES = {
  house: { hats: ['.ox..ox..ox..ox.', openOnOffbeats], claps: ['....x.......x...', CLAP], kick: ['x...x...x...x...', KICK] },
  disco: { hats: ['o.xoo.xoo.xoo.xo', openOnOffbeats], claps: ['....x.......x...', CLAP], kick: ['x...x...x...x...', KICK] },
  techno: { hats: ['o.x.o.x.o.x.o.xo', openOnOffbeats], claps: ['....x..o....x..o', drums({ 4: CLAP, 12: CLAP }, RIM)], kick: ['x...x...x...x...', KICK] },
  rim: { hats: ['o.x.o.x.o.x.o.x.', openOnOffbeats], claps: ['..o.x..o..o.x.o.', drums({ 4: CLAP, 12: CLAP }, RIM)], kick: ['x...x...x...x...', KICK] },
  trance: { hats: ['ooxoooxoooxoooxo', openOnOffbeats], claps: ['....x.......x...', CLAP], kick: ['x...x...x...x...', KICK] },
  hard: { hats: ['ooxoooxoooxoooxo', openOnOffbeats], claps: ['....x.......x.o.', drums({ 4: CLAP, 12: CLAP }, SNARE)], kick: ['x...x...x...x...', KICK] },
  breaks: { hats: ['xoxoxoxoxoxoxoxo', () => CH], claps: ['....x.......x...', SNARE], kick: [['x.....x...x.....', 'x.....x..x......'], KICK] },
  garage: { hats: ['.ox.oox..ox.o.x.', openOnOffbeats], claps: ['....x.......x...', drums({ 4: CLAP }, SNARE)], kick: [['x......x..x.....', 'x.........x.....'], KICK] },
  downtempo: { hats: ['x.o.x.o.x.o.x.o.', () => CH], claps: ['....x.......x...', drums({ 4: RIM }, SNARE)], kick: [['x.........x.....', 'x......x..x.....'], KICK] },
};

// Lead lines as (step, length, chord tone) over four bars; the tune's chords give the pitches.
const LINES = {
  soaring: [[0, 12, 3], [12, 4, 4], [16, 16, 2], [32, 8, 3], [40, 8, 5], [48, 16, 4]],
  riff: [[0, 2, 0], [3, 2, 2], [6, 2, 3], [8, 4, 2], [14, 2, 1], [16, 2, 0], [19, 2, 2], [22, 2, 3], [24, 4, 4], [30, 2, 3], [32, 2, 0], [35, 2, 2], [38, 2, 3], [40, 4, 2], [46, 2, 1], [48, 6, 2], [56, 6, 1]],
  answer: [[0, 4, 4], [4, 4, 3], [8, 8, 2], [24, 2, 2], [26, 2, 3], [28, 4, 4], [32, 4, 5], [36, 4, 4], [40, 8, 3], [56, 4, 2], [60, 4, 1]],
  drift: [[0, 8, 2], [8, 4, 3], [12, 4, 1], [16, 16, 2], [32, 8, 4], [40, 4, 3], [44, 4, 2], [48, 16, 0]],
  funk: [[0, 3, 4], [3, 3, 3], [6, 2, 2], [10, 2, 3], [12, 4, 4], [16, 3, 2], [19, 3, 3], [22, 2, 4], [26, 6, 5], [32, 3, 4], [35, 3, 3], [38, 2, 2], [42, 2, 3], [44, 4, 2], [48, 8, 1], [58, 6, 0]],
  climb: [[0, 2, 3], [2, 2, 2], [4, 2, 3], [6, 2, 4], [8, 4, 5], [12, 4, 4], [16, 2, 3], [18, 2, 2], [20, 2, 3], [22, 2, 4], [24, 8, 3], [32, 2, 3], [34, 2, 2], [36, 2, 3], [38, 2, 4], [40, 4, 5], [44, 4, 6], [48, 16, 4]],
  hypnotic: [[0, 2, 2], [6, 2, 2], [12, 4, 3], [16, 2, 2], [22, 2, 2], [28, 4, 1], [32, 2, 2], [38, 2, 2], [44, 4, 3], [48, 8, 4], [56, 8, 2]],
  hook: [[0, 6, 2], [6, 2, 3], [8, 4, 4], [12, 4, 5], [16, 8, 4], [24, 8, 2], [32, 6, 0], [38, 2, 2], [40, 4, 3], [44, 4, 4], [48, 8, 3], [56, 8, 2]],
};

// The parts a tune can take, each a rule call over the harmony h = { chords, roots, order }.
const pad = {
  held: (h) => heldChords(BARS, h.chords, octaveTo(h.chords, 62)),
  hits: (hits, len = 1) => (h) => chordHits(BARS, h.chords, hits, len, octaveTo(h.chords, 62)),
};
const arp = {
  order: (hits, len = 1) => (h) => arpeggio(BARS, h.chords, hits, h.order, { shift: octaveTo(h.chords, 72), len }),
  hits: (hits, len = 1) => (h) => chordHits(BARS, h.chordsOfArp ?? h.chords, hits, len, h.chordsOfArp ? 0 : octaveTo(h.chords, 72)),
};
const bass = {
  roots: (hits, len = 1, jumps = {}) => (h) => pattern(BARS, hits, roots(h.roots, jumps), len),
  table: (hits, len = 1) => (h) => pattern(BARS, hits, byStep(h.rootsByStep), len),
};
const lead = (line) => (h) => phrase(BARS, 64, chordLine(h.chords, LINES[line], octaveTo(h.chords, 70)));

const stem = (name, enters, voice, gain, notes, extra = {}) => ({ name, enters, voice, gain, ...extra, notes });

function tune(def) {
  const { name, style, bpm, riser = 1, song = {}, voices, groove, parts } = def;
  // The parts read the harmony straight from the definition.
  const h = def;
  const g = GROOVES[groove];
  const [padVoice, padGain, padSend] = voices.pad;
  const [arpVoice, arpGain, arpSend] = voices.arp;
  const [bassVoice, bassGain] = voices.bass;
  const [leadVoice, leadGain, leadSend] = voices.lead;
  const send = (level) => (level === undefined ? {} : { delay: level });
  const stems = [
    stem('pad', 0, padVoice, padGain, parts.pad(h), { filter: 'pad', pumped: true, ...send(padSend) }),
    stem('arp', 0, arpVoice, arpGain, parts.arp(h), { filter: 'arp', pumped: true, ...send(arpSend) }),
    stem('bass', 1, bassVoice, bassGain, parts.bass(h), { pumped: true }),
    stem('hats', 2, 'drums', 1, pattern(BARS, ...(parts.hats ?? g.hats))),
    stem('claps', 2, 'drums', 1, pattern(BARS, ...(parts.claps ?? g.claps))),
    stem('kick', 3, 'drums', 1, pattern(BARS, ...(parts.kick ?? g.kick))),
    stem('lead', 'ride', leadVoice, leadGain, parts.lead(h), { ...send(leadSend) }),
  ];
  checkPlays(stems, song);
  // The song's sections are laid out when first asked for, so loading the page stays quick.
  let built = null;
  return Object.defineProperty({ name, style, bpm, bars: BARS, riser_bars: riser, stems }, 'song', {
    enumerable: true,
    get: () => (built ??= frozen(arrange(stems, BARS, song))),
  });
}

const x16 = 'xxxxxxxxxxxxxxxx';
const x8 = 'x.x.x.x.x.x.x.x.';

const DEFINITIONS = [
  {
    name: 'Lift', style: 'Uplifting house', bpm: 126,
    voices: { pad: ['pad', 0.9], arp: ['arp', 0.55, 1], bass: ['bass', 1], lead: ['lead', 1, 1] },
    chords: [[57, 60, 64], [53, 57, 60], [48, 52, 55], [55, 59, 62]], roots: [45, 41, 48, 43],
    order: [0, 1, 2, 1, 2, 0, 1, 2, 0, 2, 1, 0, 1, 2, 0, 2], groove: 'house',
    parts: {
      pad: pad.held, arp: arp.order(x16), bass: bass.roots('..x...x...x...x.', 2, { 14: 12 }),
      // A two-bar phrase every two bars, answered by its first bar alone.
      lead: (h) => phrase(BARS, 32, chordLine(h.chords, [[0, 4, 2], [4, 2, 3], [6, 6, 4], [12, 4, 3], [16, 6, 2], [22, 2, 1], [24, 8, 0]], octaveTo(h.chords, 70)), { secondCopyFirstBar: true }),
    },
  },
  {
    name: 'Drive', style: 'Dark rolling techno-house', bpm: 128, song: { introPlays: ['pad', 'bass', 'hats', 'kick'] },
    voices: { pad: ['dark_pad', 0.9], arp: ['arp', 0.5, 0.7], bass: ['roll_bass', 1], lead: ['lead', 1, 0.8] },
    chords: [[65, 68, 72], [65, 68, 73], [63, 68, 72], [63, 67, 70]], roots: [41, 37, 44, 39],
    order: [0, 1, 2, 3, 2, 1, 0, 2], groove: 'techno',
    parts: { pad: pad.held, arp: arp.order('x.xx.xx.x.xx.xx.'), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('hypnotic') },
  },
  {
    name: 'Shine', style: 'Bright melodic house, plucked chords', bpm: 120,
    voices: { pad: ['pluck', 0.85, 0.35], arp: ['bright_arp', 0.45, 0.6], bass: ['bass', 0.9], lead: ['bright_lead', 1, 0.7] },
    chords: [[62, 66, 69], [61, 64, 69], [62, 66, 71], [62, 67, 71]], roots: [50, 45, 47, 43],
    order: [0, 1, 2, 3, 4, 5, 4, 3, 0, 1, 2, 3, 4, 5, 4, 3], groove: 'house',
    parts: {
      pad: pad.hits('..x..x....x..x..', 2), arp: arp.order(x8),
      // Root offsets by eighth note.
      bass: (h) => pattern(BARS, x8, (bar, step) => h.roots[bar % 4] + [0, 0, 7, 0, 12, 0, 7, 0][step / 2], 2),
      lead: lead('hook'),
    },
  },
  {
    name: 'Surge', style: 'Gated-pad trance', bpm: 132, riser: 2, song: { build: 16, breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['gate_pad', 0.8], arp: ['arp', 0.5, 1], bass: ['bass', 1], lead: ['lead', 1.1, 1] },
    chords: [[64, 67, 71], [64, 67, 72], [62, 67, 71], [62, 66, 69]], roots: [40, 36, 43, 38],
    order: [0, 1, 2, 3, 2, 1, 0, 1, 0, 1, 2, 3, 4, 3, 2, 1], groove: 'trance',
    parts: { pad: pad.hits('xx.xx.xx.xx.xx.x'), arp: arp.order(x16), bass: bass.roots('..x...x...x...x.', 2), lead: lead('climb') },
  },
  {
    name: 'Cruise', style: 'Synthwave, warm and steady', bpm: 110, song: { introPlays: ['pad', 'bass', 'kick'] },
    voices: { pad: ['gate_pad', 0.75], arp: ['bright_arp', 0.45, 0.8], bass: ['warm_bass', 1], lead: ['bright_lead', 1, 0.9] },
    chords: [[62, 65, 69], [58, 62, 65], [60, 65, 69], [60, 64, 67]], roots: [38, 34, 41, 36],
    order: [0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 2, 1, 3], groove: 'breaks',
    parts: { pad: pad.hits('x.......x.......', 8), arp: arp.order(x16), bass: bass.roots(x8, 2, { 6: 12, 14: 12 }), lead: lead('soaring') },
  },
  {
    name: 'Glide', style: 'Melodic deep house', bpm: 118, song: { breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['warm_pad', 0.8], arp: ['pluck', 0.55, 0.6], bass: ['bass', 0.95], lead: ['pluck_lead', 1, 1] },
    chords: [[60, 63, 67, 70], [56, 60, 63, 67], [58, 62, 65, 68], [55, 58, 62, 65]], roots: [36, 32, 34, 31], groove: 'house',
    parts: { pad: pad.held, arp: arp.hits('..x...x...x..x..', 2), bass: bass.roots('x..x..x...x.....', 2, { 10: 12 }), lead: lead('drift') },
  },
  {
    name: 'Bounce', style: 'Disco house, piano stabs', bpm: 124, song: { introPlays: ['bass', 'hats', 'claps', 'kick'] },
    voices: { pad: ['stab', 0.9], arp: ['bright_arp', 0.4, 0.6], bass: ['bass', 1], lead: ['bright_lead', 1, 0.8] },
    chords: [[62, 65, 69, 72], [59, 62, 65, 67], [60, 64, 67, 71], [57, 60, 64, 67]], roots: [38, 43, 36, 45],
    order: [0, 1, 2, 3, 2, 1, 0, 1], groove: 'disco',
    parts: { pad: pad.hits('..x...x...x..x..'), arp: arp.order(x8), bass: bass.roots(x8, 1, { 2: 12, 6: 12, 10: 12, 14: 12 }), lead: lead('funk') },
  },
  {
    name: 'Warehouse', style: 'Techno, acid bassline', bpm: 130,
    song: { introPlays: ['hats', 'claps', 'kick', 'bass'], breakdownPlays: ['pad', 'arp', 'bass'] },
    voices: { pad: ['dark_pad', 0.7], arp: ['organ_stab', 0.6, 0.8], bass: ['acid_bass', 1], lead: ['lead', 0.9, 1] },
    chords: [[45, 52, 57], [45, 52, 57], [45, 52, 57], [41, 48, 53]],
    rootsByStep: [33, 33, 45, 33, 36, 33, 45, 43, 33, 33, 40, 33, 45, 33, 43, 36], chordsOfArp: [[69, 72, 76]], groove: 'techno',
    parts: { pad: pad.held, arp: arp.hits('..x..x...x..x...'), bass: bass.table('xoxxoxxoxoxxoxxo'), lead: lead('hypnotic') },
  },
  {
    name: 'Climb', style: 'Progressive trance, supersaw drop', bpm: 132, riser: 2, song: { build: 16 },
    voices: { pad: ['pad', 0.85], arp: ['arp', 0.5, 1], bass: ['bass', 1], lead: ['supersaw', 1.2, 1] },
    chords: [[59, 62, 66], [59, 62, 67], [57, 62, 66], [57, 61, 64]], roots: [35, 31, 38, 33],
    order: [0, 1, 2, 1, 0, 2, 1, 2, 0, 1, 2, 3, 2, 1, 2, 0], groove: 'trance',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('..x...x...x...x.', 2, { 14: 12 }), lead: lead('soaring') },
  },
  {
    name: 'Sprint', style: 'Breakbeat, drum-and-bass edge', bpm: 140, song: { introPlays: ['pad', 'arp', 'hats'] },
    voices: { pad: ['warm_pad', 0.7], arp: ['bright_arp', 0.45, 0.9], bass: ['reese', 1], lead: ['bright_lead', 1, 0.8] },
    chords: [[64, 67, 71], [60, 64, 67], [57, 60, 64], [59, 63, 66]], roots: [40, 36, 45, 47],
    order: [0, 2, 1, 2, 0, 2, 1, 2], groove: 'breaks',
    parts: { pad: pad.held, arp: arp.order('x.xxx.xxx.xxx.xx'), bass: bass.roots('x.........x.....', 6), lead: lead('riff') },
  },
  {
    name: 'Dawn', style: 'Chillwave, lo-fi house', bpm: 100, song: { breakdown: 8, introPlays: ['pad', 'arp', 'hats'] },
    voices: { pad: ['warm_pad', 0.75], arp: ['mallet', 0.5, 0.7], bass: ['warm_bass', 1], lead: ['pluck_lead', 1, 1] },
    chords: [[53, 57, 60, 64], [52, 55, 59, 62], [50, 53, 57, 60], [48, 52, 55, 59]], roots: [41, 40, 38, 36],
    order: [0, 2, 1, 3, 2, 0, 1, 2, 3, 1, 2, 0, 3, 2, 1, 0], groove: 'downtempo',
    parts: { pad: pad.held, arp: arp.order(x8, 2), bass: bass.roots('x.....x...x.....', 4), lead: lead('drift') },
  },
  {
    name: 'Breeze', style: 'Tropical house, mallet plucks', bpm: 114,
    voices: { pad: ['warm_pad', 0.7], arp: ['mallet', 0.6, 0.5], bass: ['bass', 1], lead: ['pluck_lead', 1, 1] },
    chords: [[56, 60, 63], [56, 60, 65], [56, 61, 65], [55, 58, 63]], roots: [44, 41, 37, 39],
    order: [0, 1, 2, 1, 0, 2, 1, 2, 0, 1, 2, 3, 2, 1, 0, 2], groove: 'downtempo',
    parts: { pad: pad.held, arp: arp.order('x..x..x.x..x..x.', 2), bass: bass.roots('x..x..x...x.....', 2), lead: lead('answer') },
  },
  {
    name: 'Neon', style: 'Nu-disco, funky bass', bpm: 120, song: { introPlays: ['bass', 'hats', 'claps', 'kick'] },
    voices: { pad: ['stab', 0.85], arp: ['bright_arp', 0.4, 0.6], bass: ['bass', 1], lead: ['bright_lead', 1, 1] },
    chords: [[57, 60, 64, 67], [57, 60, 62, 65], [55, 59, 62, 65], [55, 59, 60, 64]], roots: [33, 38, 43, 36],
    order: [0, 2, 1, 3, 0, 2, 1, 3, 0, 2, 1, 3, 2, 1, 0, 1], groove: 'disco',
    parts: { pad: pad.hits('...x..x....x..x.'), arp: arp.order(x8), bass: bass.roots('x..x..x.x.x..x..', 1, { 3: 12, 8: 12, 13: 12 }), lead: lead('funk') },
  },
  {
    name: 'Afterglow', style: 'Emotional progressive house', bpm: 122, song: { breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['pad', 0.85], arp: ['arp', 0.5, 1], bass: ['bass', 1], lead: ['lead', 1, 1] },
    chords: [[55, 59, 62], [54, 57, 62], [55, 59, 64], [55, 60, 64]], roots: [43, 38, 40, 36],
    order: [0, 1, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1, 2, 1, 2, 3], groove: 'house',
    parts: {
      pad: (h) => heldChords(BARS, h.chords, 12),
      arp: (h) => arpeggio(BARS, h.chords, x16, h.order, { shift: 12 }),
      bass: bass.roots('..x...x...x...x.', 2, { 14: 12 }),
      lead: () => phrase(BARS, 64, [[0, 74, 6], [6, 76, 2], [8, 78, 4], [12, 79, 4], [16, 78, 8], [24, 74, 8], [32, 71, 6], [38, 74, 2], [40, 76, 4], [44, 78, 4], [48, 76, 8], [56, 74, 8]]),
    },
  },
  {
    name: 'Pulse', style: 'Electro house, saw bass', bpm: 126,
    voices: { pad: ['gate_pad', 0.6], arp: ['arp', 0.45, 0.8], bass: ['saw_bass', 1], lead: ['lead', 1, 1] },
    chords: [[60, 63, 67], [60, 63, 68], [58, 63, 67], [58, 62, 65]], roots: [36, 32, 39, 34],
    order: [0, 2, 1, 2, 0, 2, 1, 3, 0, 2, 1, 2, 0, 3, 1, 2], groove: 'house',
    parts: { pad: pad.hits('x.x.x.x.x.x.x.x.'), arp: arp.order(x16), bass: bass.roots('x.xx.xx.x.xx.xx.', 1, { 3: 12, 11: 12 }), lead: lead('riff') },
  },
  {
    name: 'Circuit', style: 'Tech house, rim grooves', bpm: 128, song: { introPlays: ['hats', 'claps', 'kick', 'bass'] },
    voices: { pad: ['dark_pad', 0.6], arp: ['organ_stab', 0.55, 0.8], bass: ['bass', 1], lead: ['bright_lead', 0.9, 1] },
    chords: [[55, 58, 62], [55, 58, 62], [55, 58, 63], [53, 57, 60]], roots: [31, 31, 39, 41], groove: 'rim',
    parts: { pad: pad.held, arp: arp.hits('...x..x....x..x.'), bass: bass.roots('..x...xx..x...x.', 1, { 7: 12 }), lead: lead('hypnotic') },
  },
  {
    name: 'Tunnel', style: 'Hypnotic minimal techno', bpm: 134,
    song: { introPlays: ['hats', 'claps', 'kick', 'bass'], breakdownPlays: ['pad', 'arp', 'bass'] },
    voices: { pad: ['dark_pad', 0.65], arp: ['arp', 0.45, 1], bass: ['roll_bass', 1], lead: ['lead', 0.9, 1] },
    chords: [[42, 49, 54], [42, 49, 54], [42, 49, 54], [40, 47, 52]], roots: [30, 30, 30, 28],
    order: [0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1], groove: 'techno',
    parts: { pad: pad.held, arp: arp.order('x..x..x..x..x.x.'), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('hypnotic') },
  },
  {
    name: 'Velocity', style: 'Big room, offbeat bass', bpm: 136,
    voices: { pad: ['pad', 0.8], arp: ['bright_arp', 0.45, 0.8], bass: ['saw_bass', 1], lead: ['supersaw', 1.2, 1] },
    chords: [[53, 56, 60], [53, 56, 61], [51, 56, 60], [51, 55, 58]], roots: [41, 37, 44, 39],
    order: [0, 1, 2, 1, 0, 1, 2, 3, 0, 1, 2, 1, 0, 2, 1, 3], groove: 'house',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('..x...x...x...x.', 2, { 6: 12, 14: 12 }), lead: lead('answer') },
  },
  {
    name: 'Summit', style: 'Uplifting trance', bpm: 138, riser: 2, song: { build: 16 },
    voices: { pad: ['gate_pad', 0.7], arp: ['arp', 0.5, 1], bass: ['bass', 1], lead: ['supersaw', 1.2, 1] },
    chords: [[62, 66, 69], [61, 64, 69], [62, 66, 71], [62, 67, 71]], roots: [38, 33, 35, 43],
    order: [0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 2, 1, 3], groove: 'trance',
    parts: { pad: pad.hits('xx.xx.xx.xx.xx.x'), arp: arp.order(x16), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('climb') },
  },
  {
    name: 'Rush', style: 'Hard dance', bpm: 150, riser: 2, song: { build: 16 },
    voices: { pad: ['gate_pad', 0.65], arp: ['arp', 0.45, 0.8], bass: ['saw_bass', 1], lead: ['supersaw', 1.2, 1] },
    chords: [[57, 60, 64], [57, 60, 65], [55, 60, 64], [55, 59, 62]], roots: [45, 41, 36, 43],
    order: [0, 2, 1, 2, 0, 2, 1, 2, 0, 2, 1, 3, 0, 2, 1, 3], groove: 'hard',
    parts: { pad: pad.hits('x.x.x.x.x.x.x.x.'), arp: arp.order(x16), bass: bass.roots('..xx..xx..xx..xx', 1, { 3: 12, 11: 12 }), lead: lead('climb') },
  },
  {
    name: 'Mantra', style: 'Goa trance, acid arp', bpm: 145, riser: 2, song: { build: 16, breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['dark_pad', 0.55], arp: ['acid_bass', 0.45, 1], bass: ['roll_bass', 1], lead: ['supersaw', 1.1, 1] },
    chords: [[64, 67, 71], [64, 67, 71], [65, 69, 72], [64, 65, 71]], roots: [28, 28, 29, 28],
    order: [0, 1, 2, 1, 0, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 2], groove: 'trance',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('hypnotic') },
  },
  {
    name: 'Lotus', style: 'Psychedelic Goa, rolling bass', bpm: 142, riser: 2, song: { build: 16 },
    voices: { pad: ['warm_pad', 0.55], arp: ['arp', 0.5, 1], bass: ['roll_bass', 1], lead: ['bright_lead', 1, 1] },
    chords: [[62, 65, 69], [62, 65, 69], [63, 67, 70], [62, 63, 69]], roots: [26, 26, 27, 26],
    order: [0, 2, 1, 2, 0, 3, 1, 2, 0, 2, 1, 3, 0, 1, 2, 1], groove: 'trance',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('.xxx.xxx.xxx.xxx', 1, { 15: 12 }), lead: lead('answer') },
  },
  {
    name: 'Sunset', style: 'Balearic downtempo house', bpm: 108, song: { introPlays: ['pad', 'arp', 'hats'] },
    voices: { pad: ['warm_pad', 0.75], arp: ['mallet', 0.5, 1], bass: ['warm_bass', 1], lead: ['pluck_lead', 1, 1] },
    chords: [[56, 59, 63, 64], [56, 59, 61, 64], [56, 57, 61, 64], [54, 59, 63, 66]], roots: [40, 37, 45, 47],
    order: [0, 2, 1, 3, 0, 2, 1, 3, 2, 0, 3, 1, 2, 0, 3, 1], groove: 'downtempo',
    parts: { pad: pad.held, arp: arp.order(x8, 2), bass: bass.roots('x.....x...x.....', 4), lead: lead('drift') },
  },
  {
    name: 'Riviera', style: 'French filter house', bpm: 116, song: { introPlays: ['bass', 'hats', 'claps', 'kick'] },
    voices: { pad: ['stab', 0.85], arp: ['bright_arp', 0.4, 0.6], bass: ['bass', 1], lead: ['bright_lead', 1, 1] },
    chords: [[58, 62, 65, 69], [58, 62, 65, 67], [58, 60, 63, 67], [57, 60, 63, 65]], roots: [34, 43, 36, 41],
    order: [0, 1, 2, 3, 2, 1, 0, 3, 0, 1, 2, 3, 2, 1, 3, 0], groove: 'disco',
    parts: { pad: pad.hits('x..x..x...x..x..'), arp: arp.order(x8), bass: bass.roots(x8, 1, { 2: 12, 10: 12 }), lead: lead('funk') },
  },
  {
    name: 'Ember', style: 'Dub techno, echoing chords', bpm: 118,
    song: { introPlays: ['arp', 'hats', 'kick'], breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['dark_pad', 0.55], arp: ['organ_stab', 0.6, 1], bass: ['warm_bass', 1], lead: ['lead', 0.8, 1] },
    chords: [[50, 53, 57, 60], [50, 53, 57, 60], [50, 53, 57, 60], [48, 52, 55, 58]], roots: [26, 26, 26, 24], groove: 'techno',
    parts: { pad: pad.held, arp: arp.hits('...x......x.....', 2), bass: bass.roots('x.......x..x....', 3), lead: lead('drift') },
  },
  {
    name: 'Squelch', style: 'Chicago acid house', bpm: 122, song: { introPlays: ['bass', 'hats', 'kick'] },
    voices: { pad: ['stab', 0.7], arp: ['arp', 0.4, 0.8], bass: ['acid_bass', 1], lead: ['lead', 0.9, 1] },
    chords: [[55, 58, 62], [55, 58, 62], [53, 57, 60], [55, 58, 62]], roots: [31, 31, 29, 31],
    order: [0, 1, 2, 1, 0, 2, 1, 0, 0, 1, 2, 1, 0, 2, 1, 0], groove: 'house',
    parts: { pad: pad.hits('x..x..x...x..x..'), arp: arp.order(x8), bass: bass.roots('xoxxoxxoxoxxoxxo', 1, { 2: 12, 7: 12, 12: 12 }), lead: lead('riff') },
  },
  {
    name: 'Midnight', style: 'Italo disco, octave bass', bpm: 124,
    voices: { pad: ['pad', 0.8], arp: ['bright_arp', 0.45, 0.8], bass: ['roll_bass', 1], lead: ['bright_lead', 1, 1] },
    chords: [[61, 64, 68], [61, 64, 69], [59, 64, 68], [59, 63, 66]], roots: [37, 33, 40, 35],
    order: [0, 1, 2, 3, 0, 1, 2, 3, 3, 2, 1, 0, 3, 2, 1, 0], groove: 'disco',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots(x8, 1, { 2: 12, 6: 12, 10: 12, 14: 12 }), lead: lead('soaring') },
  },
  {
    name: 'Horizon', style: 'Melodic techno', bpm: 124, song: { breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['dark_pad', 0.65], arp: ['arp', 0.5, 1], bass: ['roll_bass', 1], lead: ['supersaw', 1, 1] },
    chords: [[57, 60, 64], [57, 60, 65], [55, 60, 64], [55, 59, 62]], roots: [33, 29, 36, 31],
    order: [0, 1, 2, 3, 1, 2, 3, 1, 0, 2, 1, 3, 2, 1, 0, 2], groove: 'techno',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('hook') },
  },
  {
    name: 'Spark', style: 'Funky house', bpm: 126, song: { introPlays: ['bass', 'hats', 'claps', 'kick'] },
    voices: { pad: ['stab', 0.8], arp: ['pluck', 0.45, 0.6], bass: ['bass', 1], lead: ['bright_lead', 1, 1] },
    chords: [[58, 62, 63, 67], [58, 60, 63, 67], [56, 60, 63, 65], [56, 58, 62, 65]], roots: [39, 36, 41, 34],
    order: [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3], groove: 'disco',
    parts: { pad: pad.hits('..x...x...x.x...'), arp: arp.order('x.xx.x.xx.xx.x.x'), bass: bass.roots('x..x..x.x.x..x..', 1, { 3: 12, 13: 12 }), lead: lead('funk') },
  },
  {
    name: 'Orbit', style: 'Progressive psytrance', bpm: 130, riser: 2, song: { build: 16, breakdownPlays: ['pad', 'arp', 'lead'] },
    voices: { pad: ['warm_pad', 0.5], arp: ['acid_bass', 0.4, 1], bass: ['roll_bass', 1], lead: ['supersaw', 1, 1] },
    chords: [[66, 69, 73], [66, 69, 73], [67, 71, 74], [66, 67, 73]], roots: [30, 30, 31, 30],
    order: [0, 2, 1, 3, 0, 2, 1, 0, 3, 1, 2, 0, 1, 3, 2, 1], groove: 'trance',
    parts: { pad: pad.held, arp: arp.order(x16), bass: bass.roots('.xxx.xxx.xxx.xxx'), lead: lead('climb') },
  },
  {
    name: 'Shuffle', style: 'UK garage, 2-step', bpm: 132, song: { introPlays: ['pad', 'hats', 'claps', 'kick'] },
    voices: { pad: ['warm_pad', 0.6], arp: ['organ_stab', 0.5, 0.6], bass: ['reese', 1], lead: ['pluck_lead', 1, 1] },
    chords: [[56, 60, 63, 67], [56, 61, 65, 68], [56, 61, 65, 70], [55, 58, 63, 67]], roots: [29, 37, 34, 39], groove: 'garage',
    parts: { pad: pad.held, arp: arp.hits('.x..x.x..x...x..'), bass: bass.roots('x.......x.x.....', 6), lead: lead('answer') },
  },
  {
    name: 'Voltage', style: 'Hard techno', bpm: 140, riser: 2,
    song: { build: 16, introPlays: ['hats', 'claps', 'kick', 'bass'], breakdownPlays: ['pad', 'arp', 'bass'] },
    voices: { pad: ['dark_pad', 0.55], arp: ['organ_stab', 0.6, 0.6], bass: ['saw_bass', 1], lead: ['lead', 0.9, 1] },
    chords: [[48, 55, 60], [48, 55, 60], [48, 55, 60], [46, 53, 58]], roots: [24, 24, 24, 22], groove: 'hard',
    parts: { pad: pad.held, arp: arp.hits('x..x..x...x..x..'), bass: bass.roots('.xxx.xxx.xxx.xxx', 1, { 3: 12, 11: 12 }), lead: lead('hypnotic') },
  },
];

export const TUNES = frozen(DEFINITIONS.map(tune));

export const TUNE_NAMES = Object.freeze(TUNES.map((t) => t.name));

const tuneNames = new Set(TUNE_NAMES);

export function isTuneName(name) {
  return typeof name === 'string' && tuneNames.has(name);
}

// The first launch's own tune: four bars, four stems that join scene by scene, and no song.
const ONBOARDING_CHORDS = [[48, 55, 59, 64], [45, 52, 57, 60], [41, 48, 53, 57], [43, 50, 55, 59]];
const BELL_ORDER = [0, 2, 1, 3, 2, 3, 1, 2];
const quietStem = (name, enters, voice, notes) => ({ name, enters, voice, gain: 1, notes });
export const ONBOARDING_TUNE = frozen({
  name: 'Onboarding',
  style: "Ambient, the first launch's own",
  bpm: 88,
  bars: 4,
  riser_bars: 1,
  stems: [
    quietStem('pad', 0, 'swell_pad', heldChords(4, ONBOARDING_CHORDS)),
    // One order entry per bell.
    quietStem('bells', 1, 'glass_bell', arpeggio(4, ONBOARDING_CHORDS, x8, BELL_ORDER, { shift: 24, len: 2, indexOf: (step) => step / 2 })),
    quietStem('pulse', 2, 'thump', pattern(4, 'x...x...x...x...', (bar) => ONBOARDING_CHORDS[bar][0] - 12, 4)),
    quietStem('lift', 3, 'air', heldChords(4, ONBOARDING_CHORDS.map((chord) => chord.slice(1)), 12)),
  ],
  song: [],
});
