// The composition rules every score is written with: patterns, chord hits, phrases, held chords,
// arpeggios, tiling a loop over a section, the snare roll and the fill stems.

export const STEPS_PER_BAR = 16;
export const SOFT_VEL = 0.55;

export const DRUM = Object.freeze({
  impact: 35, kick: 36, rim: 37, snare: 38, clap: 39, closedHat: 42, openHat: 46, crash: 49,
});

const note = (at, midi, len, vel) => (vel === undefined ? { at, midi, len } : { at, midi, len, vel });

// Rule 1. Bar i uses pattern i mod count; "x" is a full note, "o" a soft one, anything else a rest.
export function pattern(bars, patterns, pitch, len = 1, soft = SOFT_VEL) {
  const list = Array.isArray(patterns) ? patterns : [patterns];
  const pitchAt = typeof pitch === 'function' ? pitch : () => pitch;
  const notes = [];
  for (let bar = 0; bar < bars; bar += 1) {
    const p = list[bar % list.length];
    for (let step = 0; step < STEPS_PER_BAR; step += 1) {
      const c = p[step];
      if (c !== 'x' && c !== 'o') continue;
      notes.push(note(STEPS_PER_BAR * bar + step, pitchAt(bar, step), len, c === 'o' ? soft : undefined));
    }
  }
  return notes;
}

// Rule 2. Every hit sounds the whole chord of its bar.
export function chordHits(bars, chords, hits, len = 1, shift = 0) {
  return pattern(bars, hits, () => 0, len).flatMap((hit) => {
    const chord = chords[Math.floor(hit.at / STEPS_PER_BAR) % chords.length];
    return chord.map((m) => ({ ...hit, midi: m + shift }));
  });
}

// Rule 3. The phrase repeats every period steps; with secondCopyFirstBar, every second copy keeps only
// the notes of its first bar.
export function phrase(bars, period, triples, { secondCopyFirstBar = false } = {}) {
  const end = STEPS_PER_BAR * bars;
  const notes = [];
  for (let copy = 0, start = 0; start < end; copy += 1, start += period) {
    for (const [step, midi, len] of triples) {
      if (secondCopyFirstBar && copy % 2 === 1 && step >= STEPS_PER_BAR) continue;
      if (start + step < end) notes.push(note(start + step, midi, len));
    }
  }
  return notes;
}

// Rule 4. Each bar holds its chord; shift moves it by octaves (a number, or per tone a list).
export function heldChords(bars, chords, shift = 0) {
  const notes = [];
  for (let bar = 0; bar < bars; bar += 1) {
    chords[bar % chords.length].forEach((m, i) => {
      const by = Array.isArray(shift) ? shift[i % shift.length] : shift;
      notes.push(note(STEPS_PER_BAR * bar, m + by, STEPS_PER_BAR));
    });
  }
  return notes;
}

// Tone k of a chord; an entry past the chord's size climbs an octave per round.
export function chordTone(chord, k) {
  return chord[k % chord.length] + 12 * Math.floor(k / chord.length);
}

// Rule 5. The pattern gives the rhythm, the order table (indexed by the step, or by indexOf) the
// tone of the bar's chord.
export function arpeggio(bars, chords, hits, order, { shift = 0, len = 1, soft, indexOf = (step) => step } = {}) {
  return pattern(bars, hits, (bar, step) => {
    const chord = chords[bar % chords.length];
    return chordTone(chord, order[indexOf(step) % order.length]) + shift;
  }, len, soft);
}

// Pitch helpers for patterns.
export const roots = (list, jumps = {}) => (bar, step) => list[bar % list.length] + (jumps[step] ?? 0);
export const byStep = (table) => (_bar, step) => table[step % table.length];
export const drums = (table, otherwise) => (_bar, step) => table[step] ?? otherwise;

// A line over the harmony: each (step, len, tone) picks tone of the chord under its step, shifted.
export function chordLine(chords, line, shift = 12) {
  return line.map(([step, len, tone]) => [step, chordTone(chords[Math.floor(step / STEPS_PER_BAR) % chords.length], tone) + shift, len]);
}

// Rule 6. Copies the loop every loop length; notes at or past the end drop, running notes are cut.
export function tile(notes, loopBars, sectionBars) {
  const period = STEPS_PER_BAR * loopBars;
  const end = STEPS_PER_BAR * sectionBars;
  const out = [];
  for (let start = 0; start < end; start += period) {
    for (const n of notes) {
      const at = start + n.at;
      if (at >= end) continue;
      out.push({ ...n, at, len: Math.min(n.len, end - at) });
    }
  }
  return out.sort((a, b) => a.at - b.at);
}

// Rule 7. A rising snare roll that doubles its rate at half and three quarters of the way.
export function snareRoll(bars) {
  const total = STEPS_PER_BAR * bars;
  const notes = [];
  for (let s = 0; s < total; ) {
    notes.push({ at: s, midi: DRUM.snare, len: 1, vel: Math.round((0.35 + (0.65 * s) / total) * 100) / 100 });
    const part = s / total;
    s += part < 0.5 ? 4 : part < 0.75 ? 2 : 1;
  }
  return notes;
}

// Rule 8. The fill stems, each heard only at full strength.
const fill = (name, gain, notes) => ({ name, enters: 'ride', voice: 'drums', gain, notes });
export const rollFill = (bars) => fill('roll', 0.9, snareRoll(bars));
export const crashFill = () => fill('crash', 1, [{ at: 0, midi: DRUM.crash, len: 1 }, { at: 0, midi: DRUM.impact, len: 1 }]);
export const offbeatsFill = (bars) => fill('offbeats', 0.7, pattern(bars, '..x...x...x...x.', DRUM.openHat));
