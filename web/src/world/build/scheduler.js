// The build worker's scheduler: one unit of work per step, cheaper and more urgent queues first,
// and at most one chunk in flight, built in slices so that it never holds the worker.
// `post`, `schedule` (runs a function after a zero delay) and `now` (ms) come from the caller.

import { builders as defaultRegistry } from './builders.js';
import { textOf, transferList } from './messages.js';

export const SLICE_MS = 20;

const QUEUE_OF = {
  terrain: 'terrain',
  cover: 'covers',
  'distant-trees': 'distant',
  pavement: 'pavements',
  'paving-textures': 'pavements',
  skyline: 'skylines',
};

// Where a step looks for work, in this order; chunks come last.
const SERVICE_ORDER = ['terrain', 'warmUps', 'distant', 'covers', 'pavements', 'skylines'];
const CANCEL_ORDER = ['terrain', 'covers', 'chunks', 'distant', 'pavements', 'skylines'];

// A first-in first-out queue that takes from the front without moving what stays behind
// (Array.prototype.shift copies the whole array once it is long).
class Fifo {
  constructor() {
    this.items = [];
    this.head = 0;
  }
  get length() {
    return this.items.length - this.head;
  }
  push(item) {
    this.items.push(item);
  }
  shift() {
    if (this.head >= this.items.length) return undefined;
    const item = this.items[this.head];
    this.items[this.head++] = undefined;
    if (this.head > 1024 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    return item;
  }
  // Removes the first item that `test` picks; whether there was one.
  removeFirst(test) {
    for (let i = this.head; i < this.items.length; i++) {
      if (test(this.items[i])) {
        this.items.splice(i, 1);
        return true;
      }
    }
    return false;
  }
}

export class BuildScheduler {
  constructor({ context, registry = defaultRegistry, post, schedule, now, sliceMs = SLICE_MS }) {
    this.context = context;
    this.registry = registry;
    this.post = post;
    this.schedule = schedule;
    this.now = now;
    this.sliceMs = sliceMs;
    this.queues = {};
    for (const name of ['terrain', 'covers', 'chunks', 'distant', 'pavements', 'skylines', 'warmUps']) this.queues[name] = new Fifo();
    // The chunk in progress: { job, builder, state, passes }.
    this.building = null;
    this.pumping = false;
  }

  get busy() {
    return this.building !== null || Object.values(this.queues).some((queue) => queue.length > 0);
  }

  // Queues a job message { type, id, request } by its type.
  enqueue(job) {
    this.queues[QUEUE_OF[job.type] ?? 'chunks'].push(job);
  }

  // Queues the warm-ups the hints ask for; a warm-up that throws is ignored.
  warm({ wayEdges, vernacular, detail } = {}) {
    if (wayEdges) this.queues.warmUps.push(() => this.context.wayEdgeIndex());
    if (vernacular && detail) this.queues.warmUps.push(() => this.context.chunkBuilder(vernacular, detail));
  }

  cancel(id) {
    for (const name of CANCEL_ORDER) {
      if (this.queues[name].removeFirst((job) => job.id === id)) {
        this.post({ type: 'cancelled', id });
        return;
      }
    }
    if (this.building?.job.id === id) {
      this.building = null;
      this.post({ type: 'cancelled', id });
    }
  }

  // Schedules the next step unless one is already waiting or there is nothing to do.
  pump() {
    if (this.pumping || !this.busy) return;
    this.pumping = true;
    this.schedule(() => {
      this.pumping = false;
      this.step();
      this.pump();
    });
  }

  // Does exactly one unit of work.
  step() {
    const name = SERVICE_ORDER.find((queue) => this.queues[queue].length > 0);
    if (name === 'warmUps') {
      const warmUp = this.queues.warmUps.shift();
      try {
        warmUp();
      } catch {
        // Warming is only a head start; the job that needs the part will meet the error itself.
      }
      return;
    }
    if (name !== undefined) {
      const job = this.queues[name].shift();
      this.attempt(job, () => this.build(job));
      return;
    }
    if (this.building) {
      const { job } = this.building;
      this.attempt(job, () => this.slice());
      return;
    }
    const job = this.queues.chunks.shift();
    if (job) this.attempt(job, () => this.startChunk(job));
  }

  attempt(job, unit) {
    try {
      unit();
    } catch (err) {
      if (this.building?.job === job) this.building = null;
      this.post({ type: 'error', id: job.id, message: textOf(err) });
    }
  }

  reply(job, delivery) {
    if (delivery === undefined || delivery === null) this.post({ type: job.type, id: job.id });
    else this.post({ type: job.type, id: job.id, delivery }, transferList(delivery));
  }

  build(job) {
    this.reply(job, this.registry.builderOf(job.type)(this.context, job.request));
  }

  startChunk(job) {
    const builder = this.context.chunkBuilderFor(job.request);
    if (!builder) {
      this.reply(job, undefined);
      return;
    }
    this.building = { job, builder, state: builder.begin(job.request.chunk, false), passes: 0 };
    this.slice();
  }

  slice() {
    const building = this.building;
    const { job, builder, state } = building;
    builder.detail = job.request.detail;
    building.passes += 1;
    if (!builder.advance(state, this.now(), this.sliceMs)) return;
    this.building = null;
    const started = this.now();
    const meshes = builder.finalise(state);
    const finaliseMs = this.now() - started;
    this.reply(job, this.registry.part('chunkDelivery')(builder, state, meshes, finaliseMs));
  }
}
