import { describe, expect, it } from 'vitest';
import { SnapshotBuffer } from '../../../src/ride/snapshotBuffer.js';

const snap = (tick) => ({ tick, riders: [] });

function filled(ticks, atOf) {
  const buffer = new SnapshotBuffer();
  for (const tick of ticks) buffer.push(snap(tick), atOf(tick));
  return buffer;
}

describe('SnapshotBuffer', () => {
  it.each([
    ['an equal tick is ignored', [5, 5], [5]],
    ['a lower tick restarts with it', [5, 6, 7, 3], [3]],
    ['ticks in order are kept', [1, 2, 4], [1, 2, 4]],
  ])('%s', (_name, ticks, kept) => {
    const buffer = filled(ticks, (tick) => tick * 50);
    expect(buffer.entries.map((e) => e.tick)).toEqual(kept);
  });

  it('restarting forgets the fit', () => {
    const buffer = filled([5, 6, 7], (tick) => tick * 50);
    expect(buffer.msPerTick).toBeCloseTo(50);
    buffer.push(snap(2), 1000);
    expect(buffer.msPerTick).toBeNull();
    expect(buffer.newestAtMs).toBe(1000);
  });

  it('numbers tick-less snapshots by its sequence', () => {
    const buffer = new SnapshotBuffer();
    for (let i = 0; i < 3; i += 1) buffer.push({ riders: [] }, i * 100);
    expect(buffer.entries.map((e) => e.tick)).toEqual([1, 2, 3]);
    expect(buffer.msPerTick).toBeCloseTo(100);
  });

  it('holds at most 30 entries', () => {
    const buffer = filled([...Array(40).keys()], (tick) => tick * 50);
    expect(buffer.entries).toHaveLength(30);
    expect(buffer.entries[0].tick).toBe(10);
  });

  it('keeps the clock smooth through bursts: at most 1 ms per snapshot', () => {
    const buffer = new SnapshotBuffer();
    const moves = [];
    // Two snapshots at once, then a gap: ticks of 50 ms arrive in pairs every 100 ms with jitter;
    // once the slope has settled, no push moves the clock by more than 1 ms.
    for (let tick = 0; tick < 60; tick += 1) {
      const at = Math.floor(tick / 2) * 100 + 100 + ((tick * 7) % 5);
      const before = buffer.msPerTick === null ? null : buffer.newestAtMs + buffer.msPerTick;
      buffer.push(snap(tick), at);
      if (before !== null && tick >= 30) moves.push(Math.abs(buffer.newestAtMs - before));
    }
    expect(Math.max(...moves)).toBeLessThanOrEqual(1 + 1e-9);
    expect(buffer.msPerTick).toBeCloseTo(50, 0);
  });

  it('jumps when the fitted clock falls more than 50 ms behind', () => {
    const buffer = filled([...Array(25).keys()], (tick) => tick * 50);
    const before = buffer.newestAtMs;
    // Every later snapshot arrives 400 ms late: once the fit window holds only late ones, it jumps.
    let jumped = false;
    for (let tick = 25; tick < 50; tick += 1) {
      const predicted = buffer.newestAtMs + buffer.msPerTick;
      buffer.push(snap(tick), tick * 50 + 400);
      const move = buffer.newestAtMs - predicted;
      expect(move <= 1 + 1e-9 || move > 50).toBe(true);
      if (move > 50) jumped = true;
    }
    expect(jumped).toBe(true);
    expect(buffer.newestAtMs - before).toBeGreaterThan(25 * 50 + 300);
  });

  it('plays 50 ms ticks back 100 ms behind the fitted clock', () => {
    const buffer = filled([...Array(30).keys()], (tick) => tick * 50);
    expect(buffer.ticksPerSnapshot()).toBe(1);
    const frame = buffer.frame(29 * 50 + 20);
    expect(frame.prev.tick).toBe(27);
    expect(frame.cur.tick).toBe(28);
    expect(frame.elapsedMs).toBeCloseTo(20);
    expect(frame.intervalMs).toBeCloseTo(50);
    expect(buffer.arrivalSpreadMs()).toBeCloseTo(0);
  });

  it('answers the ends of the buffer', () => {
    const buffer = new SnapshotBuffer();
    expect(buffer.frame(0)).toBeNull();
    buffer.push(snap(3), 10);
    expect(buffer.frame(500)).toEqual({ prev: null, cur: snap(3), elapsedMs: 0, intervalMs: null });
    buffer.push(snap(4), 60);
    // Before the oldest entry's time: the oldest, not interpolated.
    expect(buffer.frame(0)).toEqual({ prev: null, cur: snap(3), elapsedMs: 0, intervalMs: null });
    // Past the newest: the last two, elapsed beyond the interval.
    const late = buffer.frame(1000);
    expect([late.prev.tick, late.cur.tick]).toEqual([3, 4]);
    expect(late.elapsedMs).toBeGreaterThan(late.intervalMs);
  });

  it('takes the median step over the last ten entries', () => {
    const buffer = filled([0, 2, 4, 5, 7, 9, 11, 12, 14, 16], (tick) => tick * 50);
    expect(buffer.ticksPerSnapshot()).toBe(2);
  });
});
