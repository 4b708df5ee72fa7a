// The frame trace: the last frames' gaps and the work of each in four buckets, kept in a ring so
// that noting a frame allocates nothing; and the arithmetic over it (refresh, missed frames).

export const TRACE_LENGTH = 300;
export const BUCKETS = Object.freeze(['drive', 'build', 'compile', 'draw']);
// Displays' refresh rates, the trace's lower-quartile gap snaps to the nearest one's period.
export const REFRESH_RATES_HZ = Object.freeze([240, 165, 144, 120, 100, 90, 75, 60, 50, 30]);
export const EMPTY_PERIOD_MS = 1000 / 60;

const finiteOr0 = (n) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);

export class FrameTrace {
  constructor(length = TRACE_LENGTH) {
    this.length = length;
    this.gaps = new Float64Array(length);
    this.work = Object.fromEntries(BUCKETS.map((b) => [b, new Float64Array(length)]));
    // Every frame noted since the trace was made.
    this.total = 0;
  }

  get size() {
    return Math.min(this.total, this.length);
  }

  // gapMs and work { drive, build, compile, draw } in ms (missing buckets count 0).
  note(gapMs, work) {
    const at = this.total % this.length;
    this.gaps[at] = finiteOr0(gapMs);
    for (const bucket of BUCKETS) this.work[bucket][at] = finiteOr0(work?.[bucket]);
    this.total += 1;
  }

  // The i-th frame of the last `size`, oldest first: { gapMs, drive, build, compile, draw }.
  entry(i) {
    const at = (this.total - this.size + i) % this.length;
    const out = { gapMs: this.gaps[at] };
    for (const bucket of BUCKETS) out[bucket] = this.work[bucket][at];
    return out;
  }

  // The gaps of the last `count` frames (all the ring holds at most), oldest first.
  lastGaps(count = this.size) {
    const n = Math.min(count, this.size);
    const out = new Array(n);
    for (let i = 0; i < n; i += 1) out[i] = this.gaps[(this.total - n + i) % this.length];
    return out;
  }
}

// The display's refresh period: the lower-quartile gap snapped to the nearest known period.
export function refreshPeriodMs(gaps) {
  if (gaps.length === 0) return EMPTY_PERIOD_MS;
  const sorted = [...gaps].sort((a, b) => a - b);
  const quartile = sorted[Math.floor((sorted.length - 1) / 4)];
  let best = EMPTY_PERIOD_MS;
  for (const hz of REFRESH_RATES_HZ) if (Math.abs(1000 / hz - quartile) < Math.abs(best - quartile)) best = 1000 / hz;
  return best;
}

// The refreshes a gap missed at the period.
export function missedFrames(gapMs, periodMs) {
  if (gapMs <= 1.5 * periodMs) return 0;
  return Math.max(1, Math.round(gapMs / periodMs) - 1);
}

// A span of gaps: frames, fps, refresh period, long frames (those with misses), missed, worst gap.
export function spanStats(gaps, periodMs = refreshPeriodMs(gaps)) {
  let total = 0;
  let long = 0;
  let missed = 0;
  let worst = 0;
  for (const gap of gaps) {
    total += gap;
    const m = missedFrames(gap, periodMs);
    if (m > 0) long += 1;
    missed += m;
    worst = Math.max(worst, gap);
  }
  return { frames: gaps.length, fps: total > 0 ? (gaps.length * 1000) / total : null, periodMs, long, missed, worstMs: worst };
}
