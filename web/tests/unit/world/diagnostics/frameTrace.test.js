import { describe, expect, it } from 'vitest';
import { FrameStats, secondLine, WORST_DECAY } from '../../../../src/world/diagnostics/frameStats.js';
import { EMPTY_PERIOD_MS, FrameTrace, missedFrames, refreshPeriodMs, spanStats } from '../../../../src/world/diagnostics/frameTrace.js';

// Frame counters on a clock the test moves, their lines kept.
function counters(startMs = 0) {
  const clock = { ms: startMs };
  const lines = [];
  const stats = new FrameStats({ now: () => clock.ms, log: (line) => lines.push(line), visibility: () => 'visible' });
  return { clock, lines, stats };
}

describe('noting a frame', () => {
  it.each([
    ['a 2100 ms gap with no tick', 2100, 0, 'STALL 5.0s 2.1s vis=visible ticks=0/8 thread-held'],
    ['a 2100 ms gap with its ticks', 2100, 8, 'STALL 5.0s 2.1s vis=visible ticks=8/8 not-asked-to-draw'],
    ['a gap whose ticks were not measured', 1300, null, 'STALL 5.0s 1.3s vis=visible ticks=-/5 unknown'],
    ['a 57 ms gap', 57, 0, 'LONG 5.0s 57ms'],
    ['a 40 ms gap, not long yet', 40, 0, null],
  ])('%s', (_, gap, ticks, line) => {
    const { clock, lines, stats } = counters();
    stats.note(20, null, 0);
    clock.ms = 5000;
    stats.note(gap, null, ticks);
    expect(lines.at(-1) ?? null).toBe(line);
  });

  it('counts a stall with its time, and leaves the frame rate and worst frame as they were', () => {
    const { stats } = counters();
    stats.note(20);
    stats.note(2100, null, 0);
    expect(stats.stalls).toBe(1);
    expect(stats.stalledMs).toBe(2100);
    expect(stats.fps).toBe(50);
    expect(stats.worst.frame).toBeCloseTo(20 * WORST_DECAY ** 0, 9);
  });

  it('smooths the frame rate 0.9 / 0.1 from the first frame’s own, and decays the worst values by 0.985', () => {
    const { stats } = counters();
    stats.note(20, { drive: 2, build: 3, compile: 0, draw: 5 });
    expect(stats.fps).toBe(50);
    expect(stats.worst).toEqual({ frame: 20, drive: 2, build: 3, compile: 0, draw: 5, other: 10 });
    stats.note(10, { drive: 1, build: 1, compile: 0, draw: 1 });
    expect(stats.fps).toBeCloseTo(0.9 * 50 + 0.1 * 100, 9);
    expect(stats.worst.frame).toBeCloseTo(20 * 0.985, 9);
    expect(stats.worst.other).toBeCloseTo(10 * 0.985, 9);
    // A larger value takes over at once.
    stats.note(30, { drive: 9 });
    expect(stats.worst.frame).toBe(30);
    expect(stats.worst.drive).toBe(9);
  });
});

describe('the trace', () => {
  it('keeps the last 300 frames oldest first and counts them all', () => {
    const trace = new FrameTrace();
    for (let i = 1; i <= 310; i += 1) trace.note(i, { drive: i / 10 });
    expect(trace.total).toBe(310);
    expect(trace.size).toBe(300);
    expect(trace.entry(0)).toEqual({ gapMs: 11, drive: 1.1, build: 0, compile: 0, draw: 0 });
    expect(trace.entry(299).gapMs).toBe(310);
    expect(trace.lastGaps(3)).toEqual([308, 309, 310]);
  });

  it.each([
    [[16.9, 16.9, 17, 33], 1000 / 60],
    [[7, 7, 7, 7], 1000 / 144],
    [[], EMPTY_PERIOD_MS],
    [[33.4, 33.3, 50], 1000 / 30],
  ])('a lower quartile of %j snaps to %f ms', (gaps, period) => {
    expect(refreshPeriodMs(gaps)).toBeCloseTo(period, 9);
  });

  it.each([
    [16, 0],
    [25, 0],
    [40, 1],
    [50, 2],
    [100, 5],
  ])('at 60 Hz a %d ms gap misses %d frames', (gap, missed) => {
    expect(missedFrames(gap, 1000 / 60)).toBe(missed);
  });

  it('sums a span: frames, rate, long frames, missed and the worst gap', () => {
    expect(spanStats([16, 16, 40, 50, 16], 1000 / 60)).toEqual({ frames: 5, fps: (5 * 1000) / 138, periodMs: 1000 / 60, long: 2, missed: 3, worstMs: 50 });
    expect(spanStats([]).fps).toBeNull();
  });
});

// The Part's once-a-second format, field by field.
const SECOND_LINE = /^(?<t>\d+\.\d|-)s fps=(?<fps>\d+\.\d|-) missed=(?<missed>\d+|-)\/(?<frames>\d+|-)@(?<hz>\d+|-)Hz worst=(\d+\.\d|-)ms drive=(\d+\.\d|-)ms build=(\d+\.\d|-)ms compile=(\d+\.\d|-)ms draw=(\d+\.\d|-)ms other=(\d+\.\d|-)ms vis=(?<vis>[a-z-]+) stalls=(\d+|-)\/(\d+\.\d|-)s tiles=(\d+|-) jitter=(\d+\.\d|-)ms gpu=(\d+\.\d|-)MB gpupeak=(\d+\.\d|-)MB at=(-?\d+\.\d|-)m$/;

describe('the once-a-second line', () => {
  it('comes once a second over the frames since the last, in the frame log’s format', () => {
    const { clock, lines, stats } = counters();
    const facts = () => ({ tiles: 12, jitterMs: 3.25, gpuBytes: 5 * 1024 * 1024, gpuPeakBytes: 6.5 * 1024 * 1024, atM: 104.26 });
    expect(stats.maybeSecondLine(facts)).toBeNull();
    for (let i = 0; i < 59; i += 1) {
      clock.ms += 1000 / 60;
      stats.note(1000 / 60);
      stats.maybeSecondLine(facts);
    }
    clock.ms += 50;
    stats.note(50);
    stats.note(2100, null, 0);
    clock.ms += 2100;
    const line = stats.maybeSecondLine(facts);
    expect(lines.filter((l) => SECOND_LINE.test(l))).toEqual([line]);
    expect(line).toMatch(SECOND_LINE);
    expect(line).toContain(' missed=127/61@60Hz ');
    expect(line).toContain(' vis=visible stalls=1/2.1s tiles=12 jitter=3.3ms gpu=5.0MB gpupeak=6.5MB at=104.3m');
    expect(line.startsWith('3.1s ')).toBe(true);
    // The next line counts only what came after.
    clock.ms += 1001;
    stats.note(1000 / 60);
    expect(stats.maybeSecondLine(facts)).toContain(' missed=0/1@60Hz ');
  });

  it('writes "-" for what is not known', () => {
    const line = secondLine({ sinceMountS: 1, fps: null, span: {}, worst: {} });
    expect(line).toMatch(SECOND_LINE);
    expect(line).toBe('1.0s fps=- missed=-/-@-Hz worst=-ms drive=-ms build=-ms compile=-ms draw=-ms other=-ms vis=- stalls=-/-s tiles=- jitter=-ms gpu=-MB gpupeak=-MB at=-m');
  });
});
