// The tour's timing and input, apart from any page: phases, one pending timer, pausing on hover,
// keys. The view and the store are told what to do; the timers are handed in.

import { TIMINGS } from './steps.js';

const noView = {
  showTitle() {},
  fadeTitle() {},
  showStep() {},
  close() {},
  pause() {},
};

export class TourController {
  phase = 'idle';
  index = -1;
  world = null;
  hovered = false;
  remaining = 0;
  deadline = 0;
  done = false;

  #timer = null;
  #view;
  #store;
  #timers;
  #count;

  constructor({ view = noView, store, timers = globalThis, count = 7, now = () => globalThis.performance.now() } = {}) {
    this.#view = view;
    this.#store = store;
    this.#timers = { setTimeout: timers.setTimeout.bind(timers), clearTimeout: timers.clearTimeout.bind(timers), now: timers.now ?? now };
    this.#count = count;
  }

  get last() {
    return this.#count - 1;
  }

  #cancel() {
    if (this.#timer !== null) this.#timers.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #wait(ms, then) {
    this.#cancel();
    this.#timer = this.#timers.setTimeout(() => {
      this.#timer = null;
      then();
    }, ms);
  }

  revealed(world) {
    this.world = world;
    if (this.phase !== 'idle') return;
    this.phase = 'waiting';
    this.#wait(TIMINGS.settle_ms, () => this.#title());
  }

  play(world) {
    this.#cancel();
    this.world = world;
    if (this.phase === 'title' || this.phase === 'steps') this.#view.close();
    this.#title();
  }

  #title() {
    this.phase = 'title';
    this.done = false;
    this.index = -1;
    this.hovered = false;
    this.#view.showTitle(this.world);
    this.#wait(TIMINGS.title_ms, () => {
      this.#view.fadeTitle();
      this.#wait(TIMINGS.titleOut_ms, () => this.#show(0));
    });
  }

  #show(i) {
    this.#cancel();
    this.phase = 'steps';
    this.index = i;
    const dwell = i === this.last ? TIMINGS.last_ms : TIMINGS.dwell_ms;
    this.#view.showStep(i, dwell);
    this.remaining = dwell;
    if (!this.hovered) this.#run(dwell);
  }

  #run(ms) {
    this.deadline = this.#timers.now() + ms;
    this.#wait(ms, () => {
      if (this.index >= this.last) this.#finishAndClose();
      else this.#show(this.index + 1);
    });
  }

  #finish() {
    if (this.done) return;
    this.done = true;
    this.#markSeen();
  }

  #markSeen() {
    if (this.#store && !this.#store.seen()) this.#store.markSeen();
  }

  #finishAndClose() {
    this.#finish();
    this.close();
  }

  next() {
    if (this.phase !== 'steps') return;
    if (this.index >= this.last) this.#finishAndClose();
    else this.#show(this.index + 1);
  }

  back() {
    if (this.phase === 'steps' && this.index > 0) this.#show(this.index - 1);
  }

  close() {
    if (this.phase !== 'title' && this.phase !== 'steps') return;
    this.#cancel();
    this.phase = 'closed';
    this.#view.close();
    this.#markSeen();
  }

  hover(on) {
    const flag = on === true;
    if (flag === this.hovered) return;
    this.hovered = flag;
    if (this.phase === 'steps' && !this.done) {
      if (flag) {
        this.remaining = Math.max(0, this.deadline - this.#timers.now());
        this.#cancel();
      } else {
        this.#run(this.remaining);
      }
    }
    this.#view.pause(flag);
  }

  // Answers whether the key was the tour's.
  key(name) {
    if (name === 'Escape' && (this.phase === 'title' || this.phase === 'steps')) {
      this.close();
      return true;
    }
    if (this.phase !== 'steps') return false;
    if (name === 'ArrowRight') {
      this.next();
      return true;
    }
    if (name === 'ArrowLeft') {
      this.back();
      return true;
    }
    return false;
  }

  dispose() {
    this.#cancel();
    this.phase = 'closed';
  }
}
