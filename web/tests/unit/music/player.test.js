import { describe, expect, it } from 'vitest';
import { ONBOARDING_TUNE, TUNES, TUNE_NAMES } from '../../../src/music/catalogue.js';
import { makeMix, musicInputs, sceneMusic } from '../../../src/music/mix.js';
import { MusicPlayer, barAtOrAfter, pickTune } from '../../../src/music/player.js';

const ALL = [...TUNES, ONBOARDING_TUNE];
const flush = () => new Promise((resolve) => setImmediate(resolve));

// A player over a fake live graph, renderer and timers on a hand-moved audio clock.
function rig({ random = () => 0, held = false, global = {} } = {}) {
  const r = { now: 0, reports: [], loops: [], songs: [], risers: [], falls: [], rests: [], levels: [], silences: [], timers: [], ticks: [], waiting: [] };
  const timers = {
    every(ms, fn) {
      r.ticks.push(fn);
      return () => {};
    },
    after(ms, fn) {
      const timer = { at: r.now + ms / 1000, fn, live: true };
      r.timers.push(timer);
      return () => (timer.live = false);
    },
  };
  const fader = (record) => ({
    fadeOut: (at) => (record.fadeAt = at),
    restore: () => (record.restored = true) && (record.fadeAt = null),
    free: () => (record.freed = true),
  });
  const live = {
    now: () => r.now,
    rate: 48000,
    level: {
      approach: (target, from) => r.levels.push({ target, from }),
      cancel: () => {},
      fadeToSilence: (over) => r.silences.push({ at: r.now, over }),
    },
    sweep: { rest: () => r.rests.push(r.now), fall: (a, b) => r.falls.push({ a, b }) },
    riser(a, d) {
      const riser = { a, d, silenced: false, silence: () => (riser.silenced = true) };
      r.risers.push(riser);
      return riser;
    },
    loop(tune, buffer, t0, { targets, cutoffs }) {
      const record = { tune: tune.name, t0, targets: [...targets], cutoffs: [{ ...cutoffs, at: t0 }], stems: [], fadeAt: null, freed: false };
      r.loops.push(record);
      return {
        setStem: (i, target, at) => record.stems.push({ name: tune.stems[i].name, target, at }),
        setCutoffs: (hz, at) => record.cutoffs.push({ ...hz, at }),
        ...fader(record),
      };
    },
    song() {
      const record = { queued: [], fadeAt: null, freed: false };
      r.songs.push(record);
      return { queue: (buffer, at) => record.queued.push({ ...buffer, at }), ...fader(record) };
    },
  };
  const answer = (value) => (held ? new Promise((resolve) => r.waiting.push({ value, resolve })) : Promise.resolve(value));
  const renderer = {
    loop: (tune) => answer({ tune: tune.name }),
    section: (tune, section) => answer({ tune: tune.name, index: tune.song.indexOf(section), kind: section.kind }),
  };
  r.player = new MusicPlayer({ tunes: ALL, onTune: (name) => r.reports.push(name), renderer, liveGraph: () => live, random, timers, global });
  r.start = async () => {
    r.player.start({});
    await flush();
  };
  // Moves the audio clock in ticks of 250 ms, running the timers and letting renders land.
  r.advance = async (seconds) => {
    const until = r.now + seconds;
    while (r.now < until - 1e-9) {
      r.now = Math.min(until, r.now + 0.25);
      for (const timer of r.timers) if (timer.live && timer.at <= r.now) (timer.live = false), timer.fn();
      for (const tick of r.ticks) tick();
      await flush();
    }
  };
  r.loop = () => r.loops.at(-1);
  r.song = () => r.songs.at(-1);
  r.release = async (pick = () => true) => {
    for (const w of r.waiting.filter((item) => pick(item.value))) {
      r.waiting.splice(r.waiting.indexOf(w), 1);
      w.resolve(w.value);
    }
    await flush();
  };
  return r;
}

const hubMix = (stage = 0) => makeMix(stage, false, true);
const bar = (bpm) => 240 / bpm;
const namesOn = (loop, tune) => tune.stems.filter((_, i) => loop.targets[i] > 0).map((s) => s.name);
const tuneNamed = (name) => ALL.find((t) => t.name === name);

describe('the mix', () => {
  it('makes the stage mixes, full at a ride or without build-up', () => {
    expect(makeMix(0, false, true)).toEqual({ stage: 0, enters: [0], level: 0.5, cutoff_hz: { pad: 700, arp: 1100 }, song: false });
    expect(makeMix(2, false, true)).toEqual({ stage: 2, enters: [0, 1, 2], level: 0.74, cutoff_hz: { pad: 1500, arp: 2400 }, song: false });
    const full = { stage: 'ride', enters: [0, 1, 2, 3, 'ride'], level: 0.9, cutoff_hz: { pad: 2600, arp: 4200 } };
    expect(makeMix(0, false, false)).toEqual({ ...full, song: false });
    expect(makeMix(1, true, true)).toEqual({ ...full, song: true });
  });

  it('derives the stage from the rider getting ready, the song from the screen, the tunes from the settings', () => {
    const base = { trainer: false, monitor: false, roadChosen: false, screen: 'hub', buildUp: true, tunesOff: [], names: ['A', 'B', 'C'] };
    const cases = [
      [{}, 0, false, ['A', 'B', 'C']],
      [{ trainer: true }, 1, false],
      [{ trainer: true, monitor: true, roadChosen: true }, 3, false],
      [{ roadChosen: true }, 1, false],
      [{ screen: 'ride' }, 'ride', true],
      [{ buildUp: false }, 'ride', false],
      [{ tunesOff: ['B'] }, 0, false, ['A', 'C']],
      [{ onboarding: 2, trainer: true }, 2, false, ['Onboarding']],
      [{ onboarding: 0, tunesOff: ['A', 'B', 'C'] }, 0, false, []],
      [{ onboarding: 'silent' }, 0, false, []],
      [{ onboarding: null, monitor: true }, 1, false, ['A', 'B', 'C']],
    ];
    for (const [change, stage, song, tunes] of cases) {
      const { mix, tunes: on } = musicInputs({ ...base, ...change });
      expect([mix.stage, mix.song], JSON.stringify(change)).toEqual([stage, song]);
      if (tunes) expect(on, JSON.stringify(change)).toEqual(tunes);
    }
  });

  it('gives the onboarding scenes their music values', () => {
    const cases = [
      ['welcome', {}, 'silent'], ['signin', {}, 0], ['signin', { signedIn: true }, 1], ['name', {}, 2], ['hello', {}, 2],
      ['trainer', {}, 2], ['trainer', { trainerPaired: true }, 3], ['goal-week', {}, 2], ['goal-build', {}, 3], ['somewhere', {}, 2],
    ];
    for (const [scene, facts, value] of cases) expect(sceneMusic(scene, facts), scene).toBe(value);
  });

  it('finds bar boundaries and draws tunes by the rules', () => {
    expect([barAtOrAfter(0, 10, 2), barAtOrAfter(10, 10, 2), barAtOrAfter(10.0000000001, 10, 2), barAtOrAfter(10.1, 10, 2)]).toEqual([10, 10, 10, 12]);
    expect(pickTune([], null, () => 0.5)).toBe(null);
    expect(pickTune(['A'], 'A', () => 0.5)).toBe('A');
    expect(pickTune(['A', 'B', 'C'], 'B', () => 0.99999)).toBe('C');
    expect(pickTune(['A', 'B', 'C'], 'B', () => 0)).toBe('A');
  });
});

describe('the music player in loop mode', () => {
  it('plays only pad and arp on a bare hub, then brings the bass at the next bar when a trainer connects', async () => {
    const r = rig();
    r.player.setTunesOn(['Afterglow']);
    await r.start();
    const loop = r.loop();
    const tune = tuneNamed('Afterglow');
    expect([loop.tune, loop.t0]).toEqual(['Afterglow', 0.1]);
    expect(namesOn(loop, tune)).toEqual(['pad', 'arp']);
    expect(loop.cutoffs[0]).toMatchObject({ pad: 700, arp: 1100 });
    expect(r.levels.at(-1)).toEqual({ target: 0.5, from: loop.t0 });
    expect(r.player.stems).toEqual(['pad', 'arp']);
    expect(r.reports).toEqual(['Afterglow']);

    await r.advance(3);
    r.player.setMix(hubMix(1));
    const b = barAtOrAfter(r.now + 0.05, loop.t0, bar(122));
    expect(b).toBeGreaterThan(r.now);
    expect(loop.stems).toEqual([{ name: 'bass', target: 1, at: b }]);
    expect(loop.cutoffs.at(-1)).toEqual({ pad: 1000, arp: 1600, at: b });
    expect(r.levels.at(-1)).toEqual({ target: 0.62, from: b });
    expect(r.player.stems).toEqual(['pad', 'arp', 'bass']);
  });

  it('plays all seven stems at 0.9 without build-up, still as a loop', async () => {
    const r = rig();
    r.player.setTunesOn(['Afterglow']);
    r.player.setMix(makeMix(0, false, false));
    await r.start();
    await r.advance(0.5);
    expect(r.player.stems).toEqual(['pad', 'arp', 'bass', 'hats', 'claps', 'kick', 'lead']);
    expect(r.levels.at(-1).target).toBe(0.9);
    await r.advance(5);
    expect([r.songs.length, r.player.section]).toEqual([0, null]);
  });

  it('rotates at 120 bpm on the phrase after three minutes: scheduled from t0 + 186 s, riser from 190 s', async () => {
    const r = rig();
    r.player.setTunesOn(['Shine', 'Neon']);
    await r.start();
    await r.advance(0.25);
    const first = r.loop();
    const t0 = first.t0;
    expect(first.tune).toBe('Shine');
    await r.advance(t0 + 185.9 - r.now);
    expect(r.risers).toHaveLength(0);
    await r.advance(0.25);
    expect(r.risers).toEqual([expect.objectContaining({ a: t0 + 190, d: 2 })]);
    expect(r.falls.at(-1)).toEqual({ a: t0 + 190, b: t0 + 192 });
    expect(r.loop()).toMatchObject({ tune: 'Neon', t0: t0 + 192 });
    expect(first.fadeAt).toBe(t0 + 192);
    expect(r.reports).toEqual(['Shine']);
    await r.advance(t0 + 192.1 - r.now);
    expect(r.reports).toEqual(['Shine', 'Neon']);
    // The old loop is freed 3 s after its fade.
    await r.advance(3);
    expect(first.freed).toBe(true);
  });

  it('never rotates with one tune on', async () => {
    const r = rig();
    r.player.setTunesOn(['Neon']);
    await r.start();
    await r.advance(420);
    expect([r.loops.length, r.risers.length, r.reports]).toEqual([1, 0, ['Neon']]);
  });

  it('switches away from a tune turned off at a bar at least 0.4 s ahead, with riser and sweep', async () => {
    const r = rig();
    r.player.setTunesOn(['Shine', 'Neon']);
    await r.start();
    await r.advance(10.3);
    const first = r.loop();
    const t = r.now;
    r.player.setTunesOn(['Neon']);
    const b = barAtOrAfter(t + 0.4, first.t0, 2);
    expect(r.loop()).toMatchObject({ tune: 'Neon', t0: b });
    expect(b - t).toBeGreaterThanOrEqual(0.4);
    expect(r.falls.at(-1)).toEqual({ a: t + 0.05, b });
    expect(r.risers.at(-1)).toMatchObject({ a: t + 0.05 });
    expect(first.fadeAt).toBe(b);
  });

  it('cancels a rotation whose riser has not begun when the next tune is asked for, and switches soon instead', async () => {
    const r = rig();
    r.player.setTunesOn(['Shine', 'Neon', 'Afterglow']);
    await r.start();
    await r.advance(0.25);
    const first = r.loop();
    await r.advance(first.t0 + 187 - r.now);
    const rotation = r.risers[0];
    const rotated = r.loop();
    expect(rotation.a).toBe(first.t0 + 190);
    r.player.nextTune();
    expect(rotation.silenced).toBe(true);
    expect(rotated.freed).toBe(true);
    expect(first.restored).toBe(true);
    expect(r.rests.at(-1)).toBe(r.now);
    const soon = r.loop();
    expect(soon).not.toBe(rotated);
    expect(soon).toMatchObject({ tune: rotated.tune, t0: barAtOrAfter(r.now + 0.4, first.t0, 2) });
    expect(first.fadeAt).toBe(soon.t0);
    // The old loop is not freed by the cancelled rotation's timer.
    await r.advance(first.t0 + 190 - r.now);
    expect(first.freed).toBe(false);
  });

  it('fades to silence over 0.6 s when every tune goes off, and starts again 0.1 s after a render is ready', async () => {
    const r = rig({ held: true });
    r.player.setTunesOn(['Shine', 'Neon']);
    await r.start();
    await r.release();
    await r.advance(5);
    const loop = r.loop();
    r.player.setTunesOn([]);
    expect(r.silences).toEqual([{ at: r.now, over: 0.6 }]);
    expect(loop.fadeAt).toBeCloseTo(r.now + 0.6, 9);
    expect([r.reports.at(-1), r.player.current]).toEqual([null, null]);
    await r.advance(2);
    r.player.setTunesOn(['Afterglow']);
    await r.advance(1);
    expect(r.loops).toHaveLength(1);
    const readyAt = r.now;
    await r.release((v) => v.tune === 'Afterglow' && v.index === undefined);
    expect(r.loop()).toMatchObject({ tune: 'Afterglow', t0: readyAt + 0.1 });
    expect(r.reports.at(-1)).toBe('Afterglow');
  });

  it('starts nothing for a render that lands after its start was overtaken', async () => {
    const r = rig({ held: true });
    r.player.setTunesOn(['Shine', 'Neon']);
    await r.start();
    r.player.playTune('Neon');
    await r.release((v) => v.tune === 'Shine');
    expect(r.loops).toHaveLength(0);
    await r.release((v) => v.tune === 'Neon');
    expect(r.loops.map((l) => l.tune)).toEqual(['Neon']);
  });

  it('plays the onboarding tune stem by stem as the scenes move on', async () => {
    const r = rig();
    r.player.setTunesOn(['Onboarding']);
    r.player.setMix(hubMix(0));
    await r.start();
    await r.advance(0.25);
    const loop = r.loop();
    const seen = [];
    for (const value of [0, 1, 2, 3]) {
      r.player.setMix(makeMix(value, false, true));
      seen.push(r.player.stems);
    }
    expect(loop.tune).toBe('Onboarding');
    expect(seen).toEqual([['pad'], ['pad', 'bells'], ['pad', 'bells', 'pulse'], ['pad', 'bells', 'pulse', 'lift']]);
    r.player.setTunesOn([]);
    expect(r.player.current).toBe(null);
  });
});

describe('the music player in song mode', () => {
  async function riding(names = ['Afterglow', 'Neon']) {
    const r = rig();
    r.player.setTunesOn(names);
    await r.start();
    await r.advance(4.3);
    const loop = r.loop();
    const t = r.now;
    r.player.setMix(makeMix(0, true, true));
    return { r, loop, t };
  }

  it('enters the ride at the next bar in the first drop without a riser, and leaves at the next bar of the song grid', async () => {
    const { r, loop, t } = await riding();
    const tune = tuneNamed(loop.tune);
    const b = barAtOrAfter(t + 0.05, loop.t0, bar(tune.bpm));
    expect(loop.fadeAt).toBe(b);
    expect(r.song().queued).toEqual([expect.objectContaining({ index: 2, kind: 'drop', at: b })]);
    expect(r.risers).toHaveLength(0);
    expect(r.levels.at(-1)).toEqual({ target: 0.9, from: b });
    await r.advance(b - r.now + 0.1);
    expect(r.player.section).toBe('drop');
    expect(r.player.stems).toEqual([]);

    await r.advance(7);
    const leaveAt = r.now;
    r.player.setMix(hubMix(0));
    await r.advance(0.25);
    const back = r.loop();
    const grid = barAtOrAfter(leaveAt + 0.05, b, bar(tune.bpm));
    expect(back).toMatchObject({ tune: tune.name, t0: grid });
    expect(r.song().fadeAt).toBe(grid);
    expect(namesOn(back, tune)).toEqual(['pad', 'arp']);
    expect(r.player.section).toBe(null);
  });

  it('queues the sections back to back, keeping only the renders it needs, then moves to the next tune', async () => {
    const { r, loop } = await riding(['Afterglow', 'Neon']);
    const tune = tuneNamed(loop.tune);
    const other = tune.name === 'Afterglow' ? 'Neon' : 'Afterglow';
    const song = r.song();
    const b = song.queued[0].at;
    const barS = bar(tune.bpm);
    await r.advance(b + 16 * barS + 0.1 - r.now);
    // Once a section has started the one after it is queued, due where the last ends.
    expect(song.queued.map((q) => [q.index, q.at])).toEqual([[2, b], [3, b + 16 * barS], [4, b + 32 * barS]]);
    expect(r.player.section).toBe('breakdown');
    // Kept: two behind to one past the next to queue, and the following tune's intro and drop.
    const allowed = [3, 4, 5, 6].map((i) => `${tune.name}#${i}`).concat([`${other}#0`, `${other}#2`]);
    expect(r.player.sectionRenders.filter((key) => !allowed.includes(key))).toEqual([]);
    expect(r.player.sectionRenders).toEqual(expect.arrayContaining([5, 6].map((i) => `${tune.name}#${i}`)));
    // Through the rest of the song: the last section ends, and the next tune's intro follows.
    const end = b + (16 + 16 + 8 + 16 + 8) * barS;
    await r.advance(end - r.now + 0.1);
    expect(song.queued.at(-1)).toMatchObject({ index: 6, kind: 'outro' });
    const next = r.songs.at(-1);
    expect(next).not.toBe(song);
    expect(next.queued[0]).toMatchObject({ tune: other, index: 0 });
    expect(next.queued[0].at).toBeCloseTo(end, 9);
    expect(r.risers.at(-1).a).toBeCloseTo(end - tune.riser_bars * barS, 9);
    expect(r.reports.at(-1)).toBe(other);
  });

  it('restarts the same tune from its intro when it is the only one on', async () => {
    const { r, loop } = await riding(['Afterglow']);
    const song = r.song();
    const end = song.queued[0].at + (16 + 16 + 8 + 16 + 8) * bar(122);
    await r.advance(end - r.now + 0.1);
    expect(r.songs.at(-1).queued[0]).toMatchObject({ tune: loop.tune, index: 0 });
    expect(r.songs.at(-1).queued[0].at).toBeCloseTo(end, 9);
    expect(r.reports).toEqual(['Afterglow']);
  });

  it('switches songs to a requested tune at a bar at least 0.4 s ahead, into its drop', async () => {
    const { r } = await riding(['Afterglow', 'Neon']);
    const song = r.song();
    await r.advance(6);
    r.player.playTune('Lift');
    await flush();
    await r.advance(0.25);
    const t = r.now;
    const next = r.songs.at(-1);
    const b = barAtOrAfter(t + 0.4, song.queued[0].at, bar(122));
    expect(next.queued[0]).toMatchObject({ tune: 'Lift', index: 2, at: b });
    expect(song.fadeAt).toBe(b);
    expect(r.risers.at(-1).a).toBeCloseTo(t + 0.05, 9);
  });
});

describe('the music player and the page', () => {
  it('tells the meter object the tune, section, stems and stage, and reports nothing before the engine starts', async () => {
    const audio = {};
    const r = rig({ global: { __dovozudiAudio: audio } });
    r.player.setTunesOn(['Afterglow']);
    r.player.nextTune();
    r.player.playTune('Afterglow');
    expect([r.reports, r.player.current]).toEqual([[], null]);
    await r.start();
    await r.advance(0.25);
    expect([audio.tune, audio.section, audio.stems, audio.stage]).toEqual(['Afterglow', null, ['pad', 'arp'], 0]);
    r.player.playTune('Nonesuch');
    expect(audio.tune).toBe('Afterglow');
  });

  it('draws its first tune from all its tunes at once, and renders it before the engine starts', () => {
    const r = rig({ random: () => 0.5 });
    expect(r.player.loopRenders).toEqual([ALL[Math.floor(0.5 * ALL.length)].name]);
    expect(TUNE_NAMES).toHaveLength(32);
  });
});
