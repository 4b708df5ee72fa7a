// The music player: which tune plays, in which form, and when it changes. Every decision runs on
// the audio clock over an injected live graph, renderer, timers and random source, so that it
// can be played through quickly in tests; the Web Audio side lives in live.js.

import { firstDrop } from './arrange.js';
import { MIX, makeMix } from './mix.js';

const TICK_MS = 250;
const LOOK_AHEAD_S = 4;
const MARGIN_S = 0.05;
const FIRST_START_S = 0.1;
const SWITCH_LEAD_S = 0.4;
const SONG_END_LEAD_S = 0.45;
const FREE_AFTER_S = 3;
const PRE_START_RATE = 48000;
const EPSILON = 1e-9;

// The bar boundary at or after x on a grid from t0.
export function barAtOrAfter(x, t0, bar) {
  return t0 + Math.max(0, Math.ceil((x - t0) / bar - EPSILON)) * bar;
}

// A random name of the list, leaving out one name when there is a choice.
export function pickTune(list, excluded, random) {
  if (list.length === 0) return null;
  const from = list.length > 1 ? list.filter((name) => name !== excluded) : list;
  if (from.length === 0) return null;
  return from[Math.min(from.length - 1, Math.floor(random() * from.length))];
}

const barOf = (tune) => (60 / tune.bpm) * 4;
const targetOf = (stem, mix) => (mix.enters.includes(stem.enters) ? stem.gain : 0);

// Timers on the page clock, for the tick and for freeing faded players.
export const pageTimers = {
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

export class MusicPlayer {
  #tunes;
  #byName;
  #onTune;
  #random;
  #timers;
  #renderer;
  #liveGraph;
  #global;
  #live = null;
  #stopTick = null;

  #tunesOn;
  #mix = makeMix(0, false, true);
  #generation = 0;
  #firstPick = null;
  #loop = null;
  #pendingLoop = null;
  #song = null;
  #pendingSong = null;
  #requested = null;
  #next = null;
  #reported = null;
  #lastReported = null;
  #loopRenders = new Map();
  #sectionRenders = new Map();

  // renderer: { loop(tune, rate), section(tune, section, loopBuffer, rate) }, each a promise of a
  // buffer. liveGraph(handle) builds the live graph on the engine's music handle (see live.js).
  constructor({ tunes, onTune = () => {}, renderer, liveGraph, random = Math.random, timers = pageTimers, global = globalThis }) {
    this.#tunes = tunes;
    this.#byName = new Map(tunes.map((tune) => [tune.name, tune]));
    this.#onTune = onTune;
    this.#random = random;
    this.#timers = timers;
    this.#renderer = renderer;
    this.#liveGraph = liveGraph;
    this.#global = global;
    this.#tunesOn = tunes.map((tune) => tune.name);
    this.#firstPick = pickTune(this.#tunesOn, null, random);
    if (this.#firstPick) this.#loopRender(this.#firstPick);
  }

  // The engine's music handle arrives once, when the audio graph exists.
  start(handle) {
    if (this.#live) return;
    this.#live = this.#liveGraph(handle);
    this.#publish();
    this.#stopTick = this.#timers.every(TICK_MS, () => this.tick());
    this.#begin();
  }

  get current() {
    return this.#reported;
  }

  get section() {
    const song = this.#song;
    if (!song || song.queued.length === 0) return null;
    const now = this.#now();
    const started = song.queued.filter((q) => q.start <= now);
    return (started.at(-1) ?? song.queued[0]).kind;
  }

  get stems() {
    const loop = this.#loop;
    return loop ? loop.tune.stems.filter((_, i) => loop.targets[i] > 0).map((stem) => stem.name) : [];
  }

  get mix() {
    return this.#mix;
  }

  setMix(mix) {
    this.#mix = mix;
    if (!this.#live) return;
    const now = this.#now();
    if (this.#song) {
      this.#live.level.approach(mix.level, barAtOrAfter(now + MARGIN_S, this.#song.t0, this.#song.bar));
      this.tick();
      return;
    }
    const loop = this.#loop;
    if (!loop) return;
    const at = barAtOrAfter(now + MARGIN_S, loop.t0, loop.bar);
    this.#live.level.approach(mix.level, at);
    this.#retarget(loop, at);
    if (this.#pendingLoop) this.#retarget(this.#pendingLoop.player, Math.max(at, this.#pendingLoop.at));
    if (mix.song) this.tick();
  }

  setTunesOn(names) {
    const known = Array.isArray(names) ? names.filter((name) => this.#byName.has(name)) : [];
    this.#tunesOn = [...new Set(known)];
    if (!this.#live) return;
    if (this.#tunesOn.length === 0) {
      this.#stopAll();
      return;
    }
    if (!this.#playing()) {
      this.#begin();
      return;
    }
    this.#chooseNext();
    const off = (name) => name != null && !this.#isOn(name);
    if (off(this.#reported) || off(this.#pendingLoop?.player.tune.name) || off(this.#pendingSong?.player.tune.name)) {
      this.#request(this.#next);
    }
  }

  nextTune() {
    this.#request(this.#next ?? pickTune(this.#tunesOn, this.#reported, this.#random));
  }

  playTune(name) {
    if (!this.#byName.has(name) || !this.#live) return;
    if (this.#playing()) {
      this.#request(name);
      return;
    }
    const generation = ++this.#generation;
    this.#loopRender(name).ready.then((buffer) => {
      if (buffer && generation === this.#generation && !this.#playing()) this.#startFirstLoop(name, buffer, this.#now() + FIRST_START_S);
    });
  }

  // Runs every 250 ms, and at once after changes.
  tick() {
    if (!this.#live) return;
    const t = this.#now();
    if (this.#song) {
      this.#songTick(t);
      return;
    }
    const loop = this.#loop;
    if (!loop) return;
    const pending = this.#pendingLoop;
    if (pending && t >= pending.at) {
      this.#loop = pending.player;
      this.#pendingLoop = null;
      this.#report(pending.player.tune.name);
      this.#chooseNext();
    }
    if (this.#pendingLoop) return;
    const playing = this.#loop;
    if (this.#mix.song) {
      this.#enterSong(t);
      return;
    }
    const drop = firstDrop(playing.tune.song);
    this.#sectionRender(playing.tune, drop);
    this.#sectionRender(playing.tune, drop + 1);
    this.#pruneSections();
    if (this.#requested) {
      const render = this.#loopRender(this.#requested);
      if (!render.buffer) return;
      this.#switchLoops(t + MARGIN_S, barAtOrAfter(t + SWITCH_LEAD_S, playing.t0, playing.bar), this.#requested, render.buffer);
      this.#requested = null;
      return;
    }
    // Rotation: on a phrase boundary after three minutes, the riser leading into it.
    const phrase = MIX.phrase_bars * playing.bar;
    const riser = (playing.tune.riser_bars ?? 1) * playing.bar;
    const earliest = Math.max(playing.t0 + MIX.rotation_s, t + MARGIN_S + riser);
    const at = playing.t0 + Math.max(0, Math.ceil((earliest - playing.t0) / phrase - EPSILON)) * phrase;
    if (at - riser - t > LOOK_AHEAD_S) return;
    if (!this.#next) this.#chooseNext();
    if (!this.#next || this.#next === playing.tune.name) return;
    const render = this.#loopRender(this.#next);
    if (render.buffer) this.#switchLoops(at - riser, at, this.#next, render.buffer);
  }

  // For tests and diagnostics: the names of the section renders kept.
  get sectionRenders() {
    return [...this.#sectionRenders.keys()];
  }

  get loopRenders() {
    return [...this.#loopRenders.keys()];
  }

  #now() {
    return this.#live.now();
  }

  #playing() {
    return this.#loop !== null || this.#song !== null;
  }

  #isOn(name) {
    return this.#tunesOn.includes(name);
  }

  #rate() {
    return this.#live?.rate ?? PRE_START_RATE;
  }

  #report(name) {
    if (name === this.#reported) return;
    this.#reported = name;
    if (name !== null) this.#lastReported = name;
    this.#onTune(name);
  }

  #publish() {
    const audio = this.#global.__dovozudiAudio;
    if (!audio || typeof audio !== 'object') return;
    Object.defineProperties(audio, {
      tune: { get: () => this.#reported, configurable: true },
      section: { get: () => this.section, configurable: true },
      stems: { get: () => this.stems, configurable: true },
      stage: { get: () => this.#mix.stage, configurable: true },
    });
  }

  // Renders, fetched ahead and pruned; a render finishing after it was dropped is not kept.
  #loopRender(name) {
    let entry = this.#loopRenders.get(name);
    if (entry) return entry;
    const tune = this.#byName.get(name);
    entry = { buffer: null, ready: null };
    entry.ready = Promise.resolve()
      .then(() => this.#renderer.loop(tune, this.#rate()))
      .then(
        (buffer) => {
          if (this.#loopRenders.get(name) === entry) entry.buffer = buffer;
          return buffer;
        },
        () => null,
      );
    this.#loopRenders.set(name, entry);
    return entry;
  }

  #sectionRender(tune, index) {
    if (index < 0 || index >= tune.song.length) return null;
    const key = `${tune.name}#${index}`;
    let entry = this.#sectionRenders.get(key);
    if (entry) return entry;
    entry = { buffer: null };
    this.#sectionRenders.set(key, entry);
    const loop = this.#loopRender(tune.name);
    loop.ready
      .then((buffer) => (buffer ? this.#renderer.section(tune, tune.song[index], buffer, this.#rate()) : null))
      .then(
        (buffer) => {
          if (this.#sectionRenders.get(key) === entry) entry.buffer = buffer;
        },
        () => {},
      );
    return entry;
  }

  #pruneSections() {
    const keep = new Set();
    const add = (tune, index) => tune && keep.add(`${tune.name}#${index}`);
    const around = (player) => {
      if (!player) return;
      for (let i = player.next - 2; i <= player.next + 1; i += 1) add(player.tune, i);
    };
    const dropOf = (name) => {
      const tune = name ? this.#byName.get(name) : null;
      if (tune) add(tune, firstDrop(tune.song));
    };
    if (this.#song) {
      around(this.#song);
      around(this.#pendingSong?.player);
      const following = this.#byName.get(this.#next ?? this.#song.tune.name);
      add(following, 0);
      dropOf(following.name);
      dropOf(this.#next);
      dropOf(this.#requested);
    } else if (this.#loop) {
      const drop = firstDrop(this.#loop.tune.song);
      add(this.#loop.tune, drop);
      add(this.#loop.tune, drop + 1);
    }
    for (const key of [...this.#sectionRenders.keys()]) if (!keep.has(key)) this.#sectionRenders.delete(key);
  }

  #chooseNext() {
    const pendingName = this.#pendingLoop?.player.tune.name;
    const keep = this.#next && this.#isOn(this.#next) && this.#next !== this.#reported && this.#next !== pendingName;
    if (!keep) {
      const pick = pickTune(this.#tunesOn, this.#reported, this.#random);
      this.#next = pick && pick !== this.#reported && pick !== pendingName ? pick : null;
    }
    const wanted = new Set([this.#reported, pendingName, this.#next]);
    for (const name of [...this.#loopRenders.keys()]) if (!wanted.has(name)) this.#loopRenders.delete(name);
    if (this.#next) this.#loopRender(this.#next);
  }

  #begin() {
    const first = this.#firstPick;
    const name = first && this.#isOn(first) ? first : pickTune(this.#tunesOn, this.#lastReported, this.#random);
    this.#firstPick = null;
    const generation = ++this.#generation;
    if (!name) return;
    this.#loopRender(name).ready.then((buffer) => {
      if (!buffer || generation !== this.#generation || this.#playing() || !this.#isOn(name)) return;
      this.#startFirstLoop(name, buffer, this.#now() + FIRST_START_S);
    });
  }

  #startFirstLoop(name, buffer, at) {
    const live = this.#live;
    live.level.cancel();
    live.sweep.rest();
    live.level.approach(this.#mix.level, at);
    this.#loop = this.#loopPlayer(this.#byName.get(name), buffer, at);
    this.#requested = null;
    this.#report(name);
    this.#chooseNext();
  }

  #loopPlayer(tune, buffer, t0) {
    const targets = tune.stems.map((stem) => targetOf(stem, this.#mix));
    const handle = this.#live.loop(tune, buffer, t0, { targets, cutoffs: this.#mix.cutoff_hz });
    return { tune, bar: barOf(tune), t0, targets, handle, freeing: null };
  }

  #retarget(player, at) {
    player.tune.stems.forEach((stem, i) => {
      const target = targetOf(stem, this.#mix);
      if (target === player.targets[i]) return;
      player.targets[i] = target;
      player.handle.setStem(i, target, at);
    });
    player.handle.setCutoffs(this.#mix.cutoff_hz, at);
  }

  #fadeOut(player, at) {
    player.handle.fadeOut(at);
    player.freeing?.();
    player.freeing = this.#timers.after((at - this.#now() + FREE_AFTER_S) * 1000, () => player.handle.free());
  }

  #riserAndSweep(a, b) {
    this.#live.sweep.fall(a, b);
    return this.#live.riser(a, Math.max(0.05, b - a));
  }

  #switchLoops(a, b, name, buffer) {
    const riser = this.#riserAndSweep(a, b);
    const old = this.#loop;
    this.#fadeOut(old, b);
    this.#pendingLoop = { player: this.#loopPlayer(this.#byName.get(name), buffer, b), riserStart: a, at: b, riser, old };
  }

  #request(name) {
    if (!this.#live || !this.#playing() || !name) return;
    const now = this.#now();
    const pendingLoop = this.#pendingLoop;
    if (pendingLoop && pendingLoop.riserStart > now + MARGIN_S) {
      this.#cancelSwitch(pendingLoop);
      this.#pendingLoop = null;
    }
    const pendingSong = this.#pendingSong;
    if (pendingSong && pendingSong.riserStart > now + MARGIN_S) {
      this.#cancelSwitch(pendingSong);
      this.#pendingSong = null;
    }
    this.#requested = name;
    this.#loopRender(name);
    this.tick();
  }

  #cancelSwitch(pending) {
    pending.riser.silence();
    pending.player.handle.free();
    pending.old.freeing?.();
    pending.old.freeing = null;
    pending.old.handle.restore();
    this.#live.sweep.rest();
  }

  #stopAll() {
    this.#generation += 1;
    this.#requested = null;
    const now = this.#now();
    for (const pending of [this.#pendingLoop, this.#pendingSong]) {
      if (!pending) continue;
      pending.riser.silence();
      this.#fadeOut(pending.player, now);
    }
    this.#pendingLoop = null;
    this.#pendingSong = null;
    if (this.#playing()) {
      this.#live.level.fadeToSilence(MIX.stop_fade_s);
      for (const player of [this.#loop, this.#song]) if (player) this.#fadeOut(player, now + MIX.stop_fade_s);
    }
    this.#loop = null;
    this.#song = null;
    this.#report(null);
  }

  // Song mode.
  #songPlayer(tune, t0, index) {
    const player = { tune, bar: barOf(tune), t0, handle: this.#live.song(), queued: [], next: index, due: t0, freeing: null };
    this.#queueSection(player);
    return player;
  }

  #queueSection(player) {
    const entry = this.#sectionRender(player.tune, player.next);
    if (!entry?.buffer) return;
    const now = this.#now();
    const section = player.tune.song[player.next];
    let start = player.due;
    if (start < now + MARGIN_S) {
      start = now + MARGIN_S;
      player.t0 = start;
    }
    const source = player.handle.queue(entry.buffer, start);
    const end = start + section.bars * player.bar;
    player.queued = player.queued.filter((q) => q.end > now);
    player.queued.push({ index: player.next, kind: section.kind, start, end, source });
    player.due = end;
    player.next += 1;
  }

  #enterSong(t) {
    const loop = this.#loop;
    const drop = firstDrop(loop.tune.song);
    if (!this.#sectionRender(loop.tune, drop)?.buffer) return;
    const at = barAtOrAfter(t + MARGIN_S, loop.t0, loop.bar);
    this.#fadeOut(loop, at);
    this.#loop = null;
    this.#song = this.#songPlayer(loop.tune, at, drop);
    this.#live.level.approach(this.#mix.level, at);
  }

  #leaveSong(t) {
    const song = this.#song;
    const render = this.#loopRender(song.tune.name);
    if (!render.buffer) return;
    const at = barAtOrAfter(t + MARGIN_S, song.t0, song.bar);
    this.#fadeOut(song, at);
    this.#song = null;
    this.#loop = this.#loopPlayer(song.tune, render.buffer, at);
    this.#live.level.approach(this.#mix.level, at);
    this.#pruneSections();
  }

  #switchSongs(a, b, name, index) {
    const riser = this.#riserAndSweep(a, b);
    const old = this.#song;
    this.#fadeOut(old, b);
    this.#pendingSong = { player: this.#songPlayer(this.#byName.get(name), b, index), riserStart: a, at: b, riser, old };
  }

  #songTick(t) {
    const pending = this.#pendingSong;
    if (pending) {
      if (t < pending.at) return;
      this.#song = pending.player;
      this.#pendingSong = null;
      this.#report(pending.player.tune.name);
      this.#chooseNext();
    }
    const song = this.#song;
    if (!this.#mix.song) {
      this.#leaveSong(t);
      return;
    }
    const sections = song.tune.song.length;
    if (song.next < sections && !song.queued.some((q) => q.start > t)) this.#queueSection(song);
    this.#sectionRender(song.tune, song.next);
    this.#sectionRender(song.tune, song.next + 1);
    const following = this.#byName.get(this.#next ?? song.tune.name);
    if (sections - song.next <= 1) this.#sectionRender(following, 0);
    this.#pruneSections();
    if (this.#requested) {
      const tune = this.#byName.get(this.#requested);
      const drop = firstDrop(tune.song);
      if (!this.#sectionRender(tune, drop)?.buffer) return;
      this.#switchSongs(t + MARGIN_S, barAtOrAfter(t + SWITCH_LEAD_S, song.t0, song.bar), tune.name, drop);
      this.#requested = null;
      return;
    }
    if (song.next < sections) return;
    const end = song.queued.at(-1)?.end ?? t;
    const riser = (song.tune.riser_bars ?? 1) * song.bar;
    if (end - riser - t > LOOK_AHEAD_S || !this.#sectionRender(following, 0)?.buffer) return;
    const at = Math.max(end, t + SONG_END_LEAD_S);
    this.#switchSongs(Math.max(at - riser, t + MARGIN_S), at, following.name, 0);
  }
}
