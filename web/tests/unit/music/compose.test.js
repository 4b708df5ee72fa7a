import { describe, expect, it } from 'vitest';
import { arrange, firstDrop, songBars } from '../../../src/music/arrange.js';
import { ONBOARDING_TUNE, TUNES, TUNE_NAMES, isTuneName } from '../../../src/music/catalogue.js';
import { chordHits, pattern, phrase, snareRoll, tile } from '../../../src/music/compose.js';
import { DRUM_KIT, SYNTH_VOICES } from '../../../src/music/instruments.js';

const SEVEN = ['pad', 'arp', 'bass', 'hats', 'claps', 'kick', 'lead'];
const stemOf = (name, notes, extra = {}) => ({ name, enters: 0, voice: 'arp', gain: 1, notes, ...extra });
const fixtureStems = (notes = [{ at: 0, midi: 60, len: 1 }]) => SEVEN.map((name) => stemOf(name, notes));

describe('composition rules', () => {
  it('rolls the snare faster at half and three quarters, louder as it goes', () => {
    const roll = snareRoll(8);
    const steps = roll.map((n) => n.at);
    const range = (from, to, by) => Array.from({ length: (to - from) / by + 1 }, (_, i) => from + i * by);
    expect(steps).toEqual([...range(0, 60, 4), ...range(64, 94, 2), ...range(96, 127, 1)]);
    expect(roll[0]).toEqual({ at: 0, midi: 38, len: 1, vel: 0.35 });
    expect(roll.find((n) => n.at === 64).vel).toBe(0.68);
    expect(roll.every((n, i) => i === 0 || n.vel >= roll[i - 1].vel)).toBe(true);
  });

  it('tiles a loop over longer and shorter sections, dropping and cutting at the end', () => {
    const loop = [{ at: 3, midi: 60, len: 2, vel: 0.5 }, { at: 56, midi: 62, len: 16 }, { at: 120, midi: 64, len: 16 }];
    const long = tile(loop, 8, 16);
    expect(long).toHaveLength(6);
    for (const n of loop) expect(long.filter((m) => m.midi === n.midi).map((m) => m.at)).toEqual([n.at, n.at + 128]);
    expect(long.at(-1)).toEqual({ at: 248, midi: 64, len: 8 });
    expect(tile(loop, 8, 4)).toEqual([{ at: 3, midi: 60, len: 2, vel: 0.5 }, { at: 56, midi: 62, len: 8 }]);
  });

  it('reads patterns: x full, o soft, bars cycling through the patterns, pitch by bar and step', () => {
    const notes = pattern(3, ['x..o', 'o...'], (bar, step) => 100 * bar + step, 2, 0.4);
    expect(notes).toEqual([
      { at: 0, midi: 0, len: 2 }, { at: 3, midi: 3, len: 2, vel: 0.4 },
      { at: 16, midi: 100, len: 2, vel: 0.4 },
      { at: 32, midi: 200, len: 2 }, { at: 35, midi: 203, len: 2, vel: 0.4 },
    ]);
    expect(chordHits(2, [[1, 2], [3, 4, 5]], 'x', 4).map((n) => [n.at, n.midi])).toEqual([[0, 1], [0, 2], [16, 3], [16, 4], [16, 5]]);
  });

  it('repeats a phrase by its period, and can answer every second copy with its first bar', () => {
    const triples = [[0, 70, 4], [20, 72, 4]];
    expect(phrase(4, 32, triples).map((n) => n.at)).toEqual([0, 20, 32, 52]);
    expect(phrase(8, 32, triples, { secondCopyFirstBar: true }).map((n) => n.at)).toEqual([0, 20, 32, 64, 84, 96]);
  });
});

describe('arrangement', () => {
  it('lays out the default song: 88 bars, seven sections, first drop at 2, fills and risers in place', () => {
    const song = arrange(fixtureStems(), 8);
    expect(songBars(song)).toBe(88);
    expect(firstDrop(song)).toBe(2);
    expect(song.map((s) => [s.kind, s.bars])).toEqual([['intro', 16], ['build', 8], ['drop', 16], ['breakdown', 16], ['build', 8], ['drop', 16], ['outro', 8]]);
    expect(song.map((s) => s.stems.map((st) => st.name))).toEqual([
      ['pad', 'arp', 'hats', 'kick'],
      ['pad', 'arp', 'bass', 'hats', 'roll'],
      [...SEVEN, 'crash'],
      ['pad', 'lead', 'arp'],
      ['pad', 'arp', 'bass', 'claps', 'roll'],
      [...SEVEN, 'crash', 'offbeats'],
      ['pad', 'bass', 'hats', 'kick'],
    ]);
    expect(song.map((s) => s.sweep ?? null)).toEqual([
      { from_hz: 450, to_hz: 3200 }, { from_hz: 900, to_hz: 18000 }, null, { from_hz: 1600, to_hz: 6000 },
      { from_hz: 900, to_hz: 18000 }, null, { from_hz: 18000, to_hz: 500 },
    ]);
    expect(song.map((s) => s.riser_bars ?? null)).toEqual([null, 4, null, null, 4, null, null]);
    expect(song[2].stems[0].notes.map((n) => n.at)).toEqual([0, 128]);
    expect(song[5].stems.find((s) => s.name === 'offbeats').notes).toHaveLength(64);
    expect(firstDrop([])).toBe(0);
  });

  it('takes the options: a 16-bar build keeps a 4-bar riser, short builds a shorter one, plays lists', () => {
    const long = arrange(fixtureStems(), 8, { build: 16, introPlays: ['bass'] });
    expect(long.filter((s) => s.kind === 'build').map((s) => [s.bars, s.riser_bars, s.stems.at(-1).notes.length])).toEqual([[16, 4, 128], [16, 4, 128]]);
    expect(long[0].stems.map((s) => s.name)).toEqual(['bass']);
    expect(arrange(fixtureStems(), 8, { build: 2 })[1].riser_bars).toBe(2);
  });

  it('stops on a plays name that is no stem', () => {
    expect(() => arrange(fixtureStems().filter((s) => s.name !== 'claps'), 8)).toThrow('no stem claps');
    expect(() => arrange(fixtureStems(), 8, { breakdownPlays: ['pad', 'choir'] })).toThrow('no stem choir');
  });
});

// The catalogue's table, transcribed: riser, song options, and per stem voice, gain and send.
const TABLE = `
Lift|126|1||pad .9|arp .55 1|bass 1|lead 1 1
Drive|128|1|i:pad,bass,hats,kick|dark_pad .9|arp .5 .7|roll_bass 1|lead 1 .8
Shine|120|1||pluck .85 .35|bright_arp .45 .6|bass .9|bright_lead 1 .7
Surge|132|2|b16;d:pad,arp,lead|gate_pad .8|arp .5 1|bass 1|lead 1.1 1
Cruise|110|1|i:pad,bass,kick|gate_pad .75|bright_arp .45 .8|warm_bass 1|bright_lead 1 .9
Glide|118|1|d:pad,arp,lead|warm_pad .8|pluck .55 .6|bass .95|pluck_lead 1 1
Bounce|124|1|i:bass,hats,claps,kick|stab .9|bright_arp .4 .6|bass 1|bright_lead 1 .8
Warehouse|130|1|i:hats,claps,kick,bass;d:pad,arp,bass|dark_pad .7|organ_stab .6 .8|acid_bass 1|lead .9 1
Climb|132|2|b16|pad .85|arp .5 1|bass 1|supersaw 1.2 1
Sprint|140|1|i:pad,arp,hats|warm_pad .7|bright_arp .45 .9|reese 1|bright_lead 1 .8
Dawn|100|1|k8;i:pad,arp,hats|warm_pad .75|mallet .5 .7|warm_bass 1|pluck_lead 1 1
Breeze|114|1||warm_pad .7|mallet .6 .5|bass 1|pluck_lead 1 1
Neon|120|1|i:bass,hats,claps,kick|stab .85|bright_arp .4 .6|bass 1|bright_lead 1 1
Afterglow|122|1|d:pad,arp,lead|pad .85|arp .5 1|bass 1|lead 1 1
Pulse|126|1||gate_pad .6|arp .45 .8|saw_bass 1|lead 1 1
Circuit|128|1|i:hats,claps,kick,bass|dark_pad .6|organ_stab .55 .8|bass 1|bright_lead .9 1
Tunnel|134|1|i:hats,claps,kick,bass;d:pad,arp,bass|dark_pad .65|arp .45 1|roll_bass 1|lead .9 1
Velocity|136|1||pad .8|bright_arp .45 .8|saw_bass 1|supersaw 1.2 1
Summit|138|2|b16|gate_pad .7|arp .5 1|bass 1|supersaw 1.2 1
Rush|150|2|b16|gate_pad .65|arp .45 .8|saw_bass 1|supersaw 1.2 1
Mantra|145|2|b16;d:pad,arp,lead|dark_pad .55|acid_bass .45 1|roll_bass 1|supersaw 1.1 1
Lotus|142|2|b16|warm_pad .55|arp .5 1|roll_bass 1|bright_lead 1 1
Sunset|108|1|i:pad,arp,hats|warm_pad .75|mallet .5 1|warm_bass 1|pluck_lead 1 1
Riviera|116|1|i:bass,hats,claps,kick|stab .85|bright_arp .4 .6|bass 1|bright_lead 1 1
Ember|118|1|i:arp,hats,kick;d:pad,arp,lead|dark_pad .55|organ_stab .6 1|warm_bass 1|lead .8 1
Squelch|122|1|i:bass,hats,kick|stab .7|arp .4 .8|acid_bass 1|lead .9 1
Midnight|124|1||pad .8|bright_arp .45 .8|roll_bass 1|bright_lead 1 1
Horizon|124|1|d:pad,arp,lead|dark_pad .65|arp .5 1|roll_bass 1|supersaw 1 1
Spark|126|1|i:bass,hats,claps,kick|stab .8|pluck .45 .6|bass 1|bright_lead 1 1
Orbit|130|2|b16;d:pad,arp,lead|warm_pad .5|acid_bass .4 1|roll_bass 1|supersaw 1 1
Shuffle|132|1|i:pad,hats,claps,kick|warm_pad .6|organ_stab .5 .6|reese 1|pluck_lead 1 1
Voltage|140|2|b16;i:hats,claps,kick,bass;d:pad,arp,bass|dark_pad .55|organ_stab .6 .6|saw_bass 1|lead .9 1`
  .trim().split('\n').map((line) => line.split('|'));

function expectedSong(options) {
  const o = { intro: 16, build: 8, breakdown: 16, introPlays: ['pad', 'arp', 'hats', 'kick'], breakdownPlays: ['pad', 'lead', 'arp'] };
  for (const part of options.split(';').filter(Boolean)) {
    if (part.startsWith('i:')) o.introPlays = part.slice(2).split(',');
    else if (part.startsWith('d:')) o.breakdownPlays = part.slice(2).split(',');
    else if (part === 'b16') o.build = 16;
    else if (part === 'k8') o.breakdown = 8;
  }
  return o;
}

const FIXED = [
  ['pad', 0, 'pad', true], ['arp', 0, 'arp', true], ['bass', 1, undefined, true], ['hats', 2], ['claps', 2], ['kick', 3], ['lead', 'ride'],
];

describe('the catalogue', () => {
  it('holds the 32 tunes in order with their tempo, riser, voices, levels, sends and song options', () => {
    expect(TUNE_NAMES).toEqual(TABLE.map((row) => row[0]));
    expect([isTuneName('Afterglow'), isTuneName('Onboarding'), isTuneName(7)]).toEqual([true, false, false]);
    TUNES.forEach((tune, i) => {
      const [name, bpm, riser, options, ...voices] = TABLE[i];
      expect([tune.name, tune.bpm, tune.bars, tune.riser_bars]).toEqual([name, Number(bpm), 8, Number(riser)]);
      expect(tune.stems.map((s) => [s.name, s.enters, s.filter, s.pumped])).toEqual(FIXED.map(([n, e, f, p]) => [n, e, f, p]));
      const pitched = [0, 1, 2, 6].map((k) => tune.stems[k]);
      expect(pitched.map((s) => [s.voice, s.gain, s.delay].filter((v) => v !== undefined).join(' '))).toEqual(
        voices.map((v) => v.split(' ').map((x, j) => (j === 0 ? x : Number(x))).join(' ')),
      );
      expect(tune.stems.slice(3, 6).map((s) => [s.voice, s.gain, s.delay])).toEqual([['drums', 1, undefined], ['drums', 1, undefined], ['drums', 1, undefined]]);
      const o = expectedSong(options);
      expect(tune.song.map((s) => s.bars)).toEqual([o.intro, o.build, 16, o.breakdown, o.build, 16, 8]);
      expect([tune.song[0].plays, tune.song[3].plays]).toEqual([o.introPlays, o.breakdownPlays]);
      expect(firstDrop(tune.song)).toBe(2);
    });
  });

  it('keeps every note inside its loop and in range, drums on kit voices, every voice known', () => {
    for (const tune of [...TUNES, ONBOARDING_TUNE]) {
      for (const stem of tune.stems) {
        if (stem.voice !== 'drums') expect(SYNTH_VOICES[stem.voice], `${tune.name} ${stem.name}`).toBeDefined();
        expect(stem.notes.length, `${tune.name} ${stem.name}`).toBeGreaterThan(0);
        for (const n of stem.notes) {
          expect(n.at >= 0 && n.at < 16 * tune.bars && Number.isInteger(n.at), `${tune.name} ${stem.name} at ${n.at}`).toBe(true);
          expect(n.len).toBeGreaterThan(0);
          if (n.vel !== undefined) expect(n.vel >= 0 && n.vel <= 1).toBe(true);
          if (stem.voice === 'drums') expect(DRUM_KIT[n.midi], `${tune.name} ${stem.name} drum ${n.midi}`).toBeDefined();
        }
      }
    }
  });

  it('plays "Afterglow" note for note', () => {
    const tune = TUNES.find((t) => t.name === 'Afterglow');
    const chords = [[55, 59, 62], [54, 57, 62], [55, 59, 64], [55, 60, 64]];
    const rootsOf = [43, 38, 40, 36];
    const order = [0, 1, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1, 2, 1, 2, 3];
    const bars = Array.from({ length: 8 }, (_, b) => b);
    const steps = (pick) => bars.flatMap((b) => Array.from({ length: 16 }, (_, c) => pick(b, c)).filter(Boolean));
    const lead = [[0, 74, 6], [6, 76, 2], [8, 78, 4], [12, 79, 4], [16, 78, 8], [24, 74, 8], [32, 71, 6], [38, 74, 2], [40, 76, 4], [44, 78, 4], [48, 76, 8], [56, 74, 8]];
    const want = {
      pad: bars.flatMap((b) => chords[b % 4].map((m) => ({ at: 16 * b, midi: m + 12, len: 16 }))),
      arp: steps((b, c) => {
        const chord = chords[b % 4];
        return { at: 16 * b + c, midi: (order[c] === 3 ? chord[0] + 12 : chord[order[c]]) + 12, len: 1 };
      }),
      bass: steps((b, c) => (c % 4 === 2 ? { at: 16 * b + c, midi: rootsOf[b % 4] + (c === 14 ? 12 : 0), len: 2 } : null)),
      hats: steps((b, c) => (c % 4 === 1 ? { at: 16 * b + c, midi: 42, len: 1, vel: 0.55 } : c % 4 === 2 ? { at: 16 * b + c, midi: 46, len: 1 } : null)),
      claps: steps((b, c) => (c === 4 || c === 12 ? { at: 16 * b + c, midi: 39, len: 1 } : null)),
      kick: steps((b, c) => (c % 4 === 0 ? { at: 16 * b + c, midi: 36, len: 1 } : null)),
      lead: [0, 64].flatMap((start) => lead.map(([at, midi, len]) => ({ at: start + at, midi, len }))),
    };
    for (const stem of tune.stems) expect(stem.notes, stem.name).toEqual(want[stem.name]);
  });

  it('plays the onboarding tune note for note', () => {
    const chords = [[48, 55, 59, 64], [45, 52, 57, 60], [41, 48, 53, 57], [43, 50, 55, 59]];
    const bellOrder = [0, 2, 1, 3, 2, 3, 1, 2];
    const t = ONBOARDING_TUNE;
    expect([t.name, t.style, t.bpm, t.bars, t.song]).toEqual(['Onboarding', "Ambient, the first launch's own", 88, 4, []]);
    expect(t.stems.map((s) => [s.name, s.enters, s.voice, s.gain, s.filter, s.pumped, s.delay])).toEqual([
      ['pad', 0, 'swell_pad', 1, undefined, undefined, undefined], ['bells', 1, 'glass_bell', 1, undefined, undefined, undefined],
      ['pulse', 2, 'thump', 1, undefined, undefined, undefined], ['lift', 3, 'air', 1, undefined, undefined, undefined],
    ]);
    const each = (make) => chords.flatMap((chord, b) => make(chord, 16 * b));
    expect(t.stems[0].notes).toEqual(each((chord, at) => chord.map((midi) => ({ at, midi, len: 16 }))));
    expect(t.stems[1].notes).toEqual(each((chord, at) => bellOrder.map((k, i) => ({ at: at + 2 * i, midi: chord[k] + 24, len: 2 }))));
    expect(t.stems[2].notes).toEqual(each((chord, at) => [0, 4, 8, 12].map((c) => ({ at: at + c, midi: chord[0] - 12, len: 4 }))));
    expect(t.stems[3].notes).toEqual(each((chord, at) => chord.slice(1).map((midi) => ({ at, midi: midi + 12, len: 16 }))));
  });
});
