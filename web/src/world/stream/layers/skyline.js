// The skyline group: one delivery for the whole world, asked of the worker once; without one it
// is built here in slices, one tower at a time within the pass's budget.

import { fallbackWarnings } from '../../build/client.js';
import { STILL_BUILDING } from './layer.js';

export class SkylineLayer {
  name = 'skyline';
  types = ['skyline'];
  drawn = new Map();
  needsWhole = false;

  constructor(streamer) {
    this.s = streamer;
    this.owed = true;
    this.delivery = null;
    this.slicing = null;
    this.mainThreadMs = 0;
    this.longestSliceMs = 0;
    this.slices = 0;
    // Each slice here: { ms, budgetMs, longestTowerMs } (the longest single tower so far).
    this.sliceLog = [];
  }

  // The worker's job costs this thread nothing; slices here keep to the budget themselves.
  get budget() {
    return this.s.hasWorker ? 'none' : 'own';
  }

  active() {
    return this.owed && this.s.hasPack;
  }

  wanted() {
    return [{ key: 'skyline' }];
  }

  has() {
    return !this.owed;
  }

  jobKey() {
    return 'skyline';
  }

  job() {
    return { type: 'skyline', request: { vernacular: this.s.scene.vernacular } };
  }

  failed(_, error) {
    return fallbackWarnings.skyline(error);
  }

  builder() {
    return this.s.hasPack ? this.s.local().chunkBuilder(this.s.scene.vernacular, 'plain') : null;
  }

  // One slice: towers until the budget is spent (at least one when the pass has built nothing).
  build(_, pass) {
    const t = this.s.now();
    const builder = this.builder();
    if (!builder) {
      this.install(null, null);
      return null;
    }
    this.slicing ??= builder.beginSkyline();
    const state = this.slicing;
    const done = builder.advanceSkyline(state, pass.start, pass.budgetMs, !pass.built);
    const delivery = done ? builder.finishSkyline(state) : null;
    if (done) this.slicing = null;
    this.note(this.s.now() - t);
    this.sliceLog.push({ ms: this.s.now() - pass.start, budgetMs: pass.budgetMs, longestTowerMs: state.longestTowerMs });
    return done ? delivery : STILL_BUILDING;
  }

  // The whole group at once, for a read-out that wants it now.
  buildWhole() {
    if (!this.owed) return;
    const t = this.s.now();
    const builder = this.builder();
    const state = this.slicing ?? builder?.beginSkyline();
    if (builder) builder.advanceSkyline(state, t, Infinity);
    const delivery = builder ? builder.finishSkyline(state) : null;
    this.slicing = null;
    this.note(this.s.now() - t);
    this.install(null, delivery);
  }

  note(ms) {
    this.mainThreadMs += ms;
    this.longestSliceMs = Math.max(this.longestSliceMs, ms);
    this.slices += 1;
  }

  install(_, delivery) {
    this.owed = false;
    this.delivery = delivery;
    if (delivery) this.s.scene.run('installSkyline', delivery);
  }

  release() {}

  settledNear() {
    return true;
  }
}
