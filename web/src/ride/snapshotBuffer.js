// A short buffer of ride snapshots with the server's tick clock fitted to the page's clock, so that
// the world view can play the ride back a little behind real time. Times are passed in (ms).

export const BUFFER_ENTRIES = 30;
export const FIT_ENTRIES = 20;
const MEDIAN_ENTRIES = 10;
const JUMP_BEHIND_MS = 50;
const SLEW_MS = 1;
const SLOPE_BLEND = 0.1;
const PLAYBACK_MARGIN_MS = 50;

export class SnapshotBuffer {
  entries = [];
  sequence = 0;
  msPerTick = null;
  newestAtMs = null;

  // Answers whether the snapshot was kept (an equal tick is not).
  push(snapshot, arrivedAtMs) {
    let tick = snapshot?.tick;
    if (typeof tick !== 'number' || !Number.isFinite(tick)) {
      this.sequence += 1;
      tick = this.sequence;
    }
    const newest = this.entries.at(-1);
    let previousTick;
    if (newest !== undefined) {
      if (tick === newest.tick) return false;
      // A tick going backwards is a restarted ride.
      if (tick < newest.tick) this.startOver();
      else previousTick = newest.tick;
    }
    this.entries.push({ snapshot, tick, arrivedAtMs });
    if (this.entries.length > BUFFER_ENTRIES) this.entries.shift();
    this.#refit(previousTick);
    return true;
  }

  startOver() {
    this.entries = [];
    this.msPerTick = null;
    this.newestAtMs = null;
  }

  #refit(previousTick) {
    const entries = this.entries;
    const from = Math.max(0, entries.length - FIT_ENTRIES);
    const n = entries.length - from;
    const newest = entries[entries.length - 1];
    if (n < 2) {
      this.msPerTick = null;
      this.newestAtMs = newest.arrivedAtMs;
      return;
    }
    const x0 = entries[from].tick;
    let sx = 0;
    let sy = 0;
    let sxy = 0;
    let sxx = 0;
    for (let i = from; i < entries.length; i += 1) {
      const x = entries[i].tick - x0;
      const y = entries[i].arrivedAtMs;
      sx += x;
      sy += y;
      sxy += x * y;
      sxx += x * x;
    }
    const denominator = n * sxx - sx * sx;
    if (!(denominator > 0)) return;
    const slope = (n * sxy - sx * sy) / denominator;
    if (!(Number.isFinite(slope) && slope > 0)) return;
    // The newest tick's time on the line through the earliest arrivals: late ones are jitter.
    let projection = Infinity;
    for (let i = from; i < entries.length; i += 1) {
      projection = Math.min(projection, entries[i].arrivedAtMs + (newest.tick - entries[i].tick) * slope);
    }
    if (this.msPerTick === null || previousTick === undefined || this.newestAtMs === null) {
      this.newestAtMs = projection;
    } else {
      const predicted = this.newestAtMs + (newest.tick - previousTick) * this.msPerTick;
      const off = projection - predicted;
      this.newestAtMs = off > JUMP_BEHIND_MS ? projection : predicted + Math.max(-SLEW_MS, Math.min(SLEW_MS, off));
    }
    this.msPerTick = this.msPerTick === null ? slope : this.msPerTick + SLOPE_BLEND * (slope - this.msPerTick);
  }

  localTimeOf(tick) {
    const newest = this.entries.at(-1);
    if (newest === undefined) return null;
    if (this.msPerTick === null) return newest.arrivedAtMs;
    return this.newestAtMs + (tick - newest.tick) * this.msPerTick;
  }

  ticksPerSnapshot() {
    const from = Math.max(0, this.entries.length - MEDIAN_ENTRIES);
    const steps = [];
    for (let i = from + 1; i < this.entries.length; i += 1) steps.push(this.entries[i].tick - this.entries[i - 1].tick);
    if (steps.length === 0) return 1;
    steps.sort((a, b) => a - b);
    return steps[Math.floor(steps.length / 2)];
  }

  // The two snapshots around the playback time at `nowMs`, or null before the first snapshot.
  frame(nowMs) {
    const entries = this.entries;
    const count = entries.length;
    if (count === 0) return null;
    if (count === 1 || this.msPerTick === null) {
      return { prev: null, cur: entries[count - 1].snapshot, elapsedMs: 0, intervalMs: null };
    }
    const playback = nowMs - (this.ticksPerSnapshot() * this.msPerTick + PLAYBACK_MARGIN_MS);
    let at = -1;
    for (let i = count - 1; i >= 0; i -= 1) {
      if (this.localTimeOf(entries[i].tick) <= playback) {
        at = i;
        break;
      }
    }
    if (at < 0) return { prev: null, cur: entries[0].snapshot, elapsedMs: 0, intervalMs: null };
    const p = at === count - 1 ? count - 2 : at;
    const prevAt = this.localTimeOf(entries[p].tick);
    const curAt = this.localTimeOf(entries[p + 1].tick);
    return { prev: entries[p].snapshot, cur: entries[p + 1].snapshot, elapsedMs: playback - prevAt, intervalMs: curAt - prevAt };
  }

  // Diagnostic: how far arrivals scatter around the fitted clock over the fit window.
  arrivalSpreadMs() {
    if (this.msPerTick === null || this.entries.length < 2) return 0;
    let low = Infinity;
    let high = -Infinity;
    for (let i = Math.max(0, this.entries.length - FIT_ENTRIES); i < this.entries.length; i += 1) {
      const off = this.entries[i].arrivedAtMs - this.localTimeOf(this.entries[i].tick);
      low = Math.min(low, off);
      high = Math.max(high, off);
    }
    return high - low;
  }
}
