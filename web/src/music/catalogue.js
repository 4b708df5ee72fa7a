// The built-in tunes in catalogue order: the tune picker's order and the settings' list of tune names.
// The scores and their arrangement join these entries when the music engine arrives.

export const TUNES = Object.freeze([
  Object.freeze({ name: 'Lift', style: 'Uplifting house', bpm: 126 }),
  Object.freeze({ name: 'Drive', style: 'Dark rolling techno-house', bpm: 128 }),
  Object.freeze({ name: 'Shine', style: 'Bright melodic house, plucked chords', bpm: 120 }),
  Object.freeze({ name: 'Surge', style: 'Gated-pad trance', bpm: 132 }),
  Object.freeze({ name: 'Cruise', style: 'Synthwave, warm and steady', bpm: 110 }),
  Object.freeze({ name: 'Glide', style: 'Melodic deep house', bpm: 118 }),
  Object.freeze({ name: 'Bounce', style: 'Disco house, piano stabs', bpm: 124 }),
  Object.freeze({ name: 'Warehouse', style: 'Techno, acid bassline', bpm: 130 }),
  Object.freeze({ name: 'Climb', style: 'Progressive trance, supersaw drop', bpm: 132 }),
  Object.freeze({ name: 'Sprint', style: 'Breakbeat, drum-and-bass edge', bpm: 140 }),
  Object.freeze({ name: 'Dawn', style: 'Chillwave, lo-fi house', bpm: 100 }),
  Object.freeze({ name: 'Breeze', style: 'Tropical house, mallet plucks', bpm: 114 }),
  Object.freeze({ name: 'Neon', style: 'Nu-disco, funky bass', bpm: 120 }),
  Object.freeze({ name: 'Afterglow', style: 'Emotional progressive house', bpm: 122 }),
  Object.freeze({ name: 'Pulse', style: 'Electro house, saw bass', bpm: 126 }),
  Object.freeze({ name: 'Circuit', style: 'Tech house, rim grooves', bpm: 128 }),
  Object.freeze({ name: 'Tunnel', style: 'Hypnotic minimal techno', bpm: 134 }),
  Object.freeze({ name: 'Velocity', style: 'Big room, offbeat bass', bpm: 136 }),
  Object.freeze({ name: 'Summit', style: 'Uplifting trance', bpm: 138 }),
  Object.freeze({ name: 'Rush', style: 'Hard dance', bpm: 150 }),
  Object.freeze({ name: 'Mantra', style: 'Goa trance, acid arp', bpm: 145 }),
  Object.freeze({ name: 'Lotus', style: 'Psychedelic Goa, rolling bass', bpm: 142 }),
  Object.freeze({ name: 'Sunset', style: 'Balearic downtempo house', bpm: 108 }),
  Object.freeze({ name: 'Riviera', style: 'French filter house', bpm: 116 }),
  Object.freeze({ name: 'Ember', style: 'Dub techno, echoing chords', bpm: 118 }),
  Object.freeze({ name: 'Squelch', style: 'Chicago acid house', bpm: 122 }),
  Object.freeze({ name: 'Midnight', style: 'Italo disco, octave bass', bpm: 124 }),
  Object.freeze({ name: 'Horizon', style: 'Melodic techno', bpm: 124 }),
  Object.freeze({ name: 'Spark', style: 'Funky house', bpm: 126 }),
  Object.freeze({ name: 'Orbit', style: 'Progressive psytrance', bpm: 130 }),
  Object.freeze({ name: 'Shuffle', style: 'UK garage, 2-step', bpm: 132 }),
  Object.freeze({ name: 'Voltage', style: 'Hard techno', bpm: 140 }),
]);

export const TUNE_NAMES = Object.freeze(TUNES.map((tune) => tune.name));

const tuneNames = new Set(TUNE_NAMES);

export function isTuneName(name) {
  return typeof name === 'string' && tuneNames.has(name);
}
