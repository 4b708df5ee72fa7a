// The song: seven sections laid out from a tune's loop stems, with fills, sweeps and risers.

import { crashFill, offbeatsFill, rollFill, tile } from './compose.js';

export const SONG_DEFAULTS = Object.freeze({
  intro: 16,
  build: 8,
  drop: 16,
  breakdown: 16,
  outro: 8,
  introPlays: Object.freeze(['pad', 'arp', 'hats', 'kick']),
  breakdownPlays: Object.freeze(['pad', 'lead', 'arp']),
});

const ALL_SEVEN = ['pad', 'arp', 'bass', 'hats', 'claps', 'kick', 'lead'];
const BUILD_SWEEP = { from_hz: 900, to_hz: 18000 };

function layout(o) {
  const build = (plays) => ({ kind: 'build', bars: o.build, plays, fills: [rollFill], sweep: BUILD_SWEEP, riser_bars: Math.min(4, o.build) });
  return [
    { kind: 'intro', bars: o.intro, plays: o.introPlays, fills: [], sweep: { from_hz: 450, to_hz: 3200 } },
    build(['pad', 'arp', 'bass', 'hats']),
    { kind: 'drop', bars: o.drop, plays: ['pad', 'arp', 'bass', 'hats', 'claps', 'kick', 'lead'], fills: [crashFill] },
    { kind: 'breakdown', bars: o.breakdown, plays: o.breakdownPlays, fills: [], sweep: { from_hz: 1600, to_hz: 6000 } },
    build(['pad', 'arp', 'bass', 'claps']),
    { kind: 'drop', bars: o.drop, plays: ALL_SEVEN, fills: [crashFill, offbeatsFill] },
    { kind: 'outro', bars: o.outro, plays: ['pad', 'bass', 'hats', 'kick'], fills: [], sweep: { from_hz: 18000, to_hz: 500 } },
  ];
}

function stemNamed(byName, name) {
  const stem = byName.get(name);
  if (!stem) throw new Error(`no stem ${name}`);
  return stem;
}

// Fails as arrange would, without laying out any notes.
export function checkPlays(stems, options = {}) {
  const byName = new Map(stems.map((stem) => [stem.name, stem]));
  for (const { plays } of layout({ ...SONG_DEFAULTS, ...options })) plays.forEach((name) => stemNamed(byName, name));
}

// Builds the song of a loop; a plays name that is no stem of the loop is a fault in the score.
export function arrange(stems, loopBars, options = {}) {
  const o = { ...SONG_DEFAULTS, ...options };
  const byName = new Map(stems.map((stem) => [stem.name, stem]));
  return layout(o).map(({ kind, bars, plays, fills, sweep, riser_bars }) => {
    const played = plays.map((name) => ({ ...stemNamed(byName, name), notes: tile(stemNamed(byName, name).notes, loopBars, bars) }));
    const section = { kind, bars, plays: [...plays], stems: [...played, ...fills.map((make) => make(bars))] };
    if (sweep) section.sweep = { ...sweep };
    if (riser_bars !== undefined) section.riser_bars = riser_bars;
    return section;
  });
}

// Where the player enters a song: its first drop, or the start when there is none.
export function firstDrop(song) {
  const i = song.findIndex((section) => section.kind === 'drop');
  return i < 0 ? 0 : i;
}

export const songBars = (song) => song.reduce((sum, section) => sum + section.bars, 0);
