// The scene's frame counters: the trace, the decaying worst values, the smoothed frame rate, the
// stalls, and the LONG, STALL and once-a-second lines for the core's frame log.

import { BUCKETS, FrameTrace, refreshPeriodMs, spanStats } from './frameTrace.js';

export const WORST_DECAY = 0.985;
export const LONG_FRAME_MS = 40;
export const STALL_MS = 1000;
export const TICK_MS = 250;
export const SECOND_LINE_MS = 1000;
// Each worst value and the name the log gives it.
export const WORSTS = Object.freeze(['frame', 'drive', 'build', 'compile', 'draw', 'other']);

const UNKNOWN = '-';
const known = (n) => typeof n === 'number' && Number.isFinite(n);
const fixed = (n, digits = 1) => (known(n) ? n.toFixed(digits) : UNKNOWN);
const MB = 1024 * 1024;

// "thread-held" when no timer tick came during the gap, "not-asked-to-draw" when ticks came.
export function stallCause(ticks) {
  if (!known(ticks)) return 'unknown';
  return ticks === 0 ? 'thread-held' : 'not-asked-to-draw';
}

export function longLine(sinceMadeS, gapMs) {
  return `LONG ${fixed(sinceMadeS)}s ${Math.round(gapMs)}ms`;
}

export function stallLine(sinceMadeS, gapMs, visibility, ticks) {
  const seen = known(ticks) ? String(ticks) : UNKNOWN;
  return `STALL ${fixed(sinceMadeS)}s ${fixed(gapMs / 1000)}s vis=${visibility ?? UNKNOWN} ticks=${seen}/${Math.floor(gapMs / TICK_MS)} ${stallCause(ticks)}`;
}

// facts: { sinceMountS, fps, span (spanStats), worst, visibility, stalls, stalledMs, tiles,
// jitterMs, gpuBytes, gpuPeakBytes, atM }; anything unknown is written "-".
export function secondLine(f) {
  const span = f.span ?? {};
  const hz = known(span.periodMs) ? Math.round(1000 / span.periodMs) : UNKNOWN;
  const w = f.worst ?? {};
  const count = (n) => (known(n) ? String(n) : UNKNOWN);
  const mb = (bytes) => (known(bytes) ? (bytes / MB).toFixed(1) : UNKNOWN);
  return [
    `${fixed(f.sinceMountS)}s`,
    `fps=${fixed(f.fps)}`,
    `missed=${count(span.missed)}/${count(span.frames)}@${hz}Hz`,
    `worst=${fixed(w.frame)}ms`,
    `drive=${fixed(w.drive)}ms`,
    `build=${fixed(w.build)}ms`,
    `compile=${fixed(w.compile)}ms`,
    `draw=${fixed(w.draw)}ms`,
    `other=${fixed(w.other)}ms`,
    `vis=${f.visibility ?? UNKNOWN}`,
    `stalls=${count(f.stalls)}/${fixed(known(f.stalledMs) ? f.stalledMs / 1000 : null)}s`,
    `tiles=${count(f.tiles)}`,
    `jitter=${fixed(f.jitterMs)}ms`,
    `gpu=${mb(f.gpuBytes)}MB`,
    `gpupeak=${mb(f.gpuPeakBytes)}MB`,
    `at=${fixed(f.atM)}m`,
  ].join(' ');
}

// options: now() in ms, log(line), visibility() → the page's visibility.
export class FrameStats {
  constructor({ now = () => performance.now(), log = () => {}, visibility = () => globalThis.document?.visibilityState ?? null } = {}) {
    this.now = now;
    this.log = log;
    this.visibility = visibility;
    this.madeAt = now();
    this.trace = new FrameTrace();
    this.worst = Object.fromEntries(WORSTS.map((name) => [name, 0]));
    this.fps = null;
    this.stalls = 0;
    this.stalledMs = 0;
    this.lineAt = null;
    this.lineTotal = 0;
  }

  keepWorst(name, value) {
    this.worst[name] = Math.max(value, this.worst[name] * WORST_DECAY);
  }

  // One frame: its gap (ms), the work done in it by bucket, and the timer ticks seen during the
  // gap (null when not measured).
  note(gapMs, work = null, ticks = null) {
    this.trace.note(gapMs, work);
    let spent = 0;
    for (const bucket of BUCKETS) {
      const value = known(work?.[bucket]) ? work[bucket] : 0;
      spent += value;
      this.keepWorst(bucket, value);
    }
    const sinceMadeS = (this.now() - this.madeAt) / 1000;
    if (gapMs > STALL_MS) {
      this.stalls += 1;
      this.stalledMs += gapMs;
      this.log(stallLine(sinceMadeS, gapMs, this.visibility(), ticks));
      return;
    }
    this.fps = this.fps === null ? 1000 / gapMs : 0.9 * this.fps + 0.1 * (1000 / gapMs);
    this.keepWorst('frame', gapMs);
    this.keepWorst('other', Math.max(0, gapMs - spent));
    if (gapMs > LONG_FRAME_MS) this.log(longLine(sinceMadeS, gapMs));
  }

  // The frames noted since the last line, and their span.
  sinceLastLine() {
    const gaps = this.trace.lastGaps(this.trace.total - this.lineTotal);
    return spanStats(gaps, refreshPeriodMs(this.trace.lastGaps()));
  }

  // Once a second, the line of the frames since the last one; facts() tells the rest.
  maybeSecondLine(facts = () => ({})) {
    const at = this.now();
    if (this.lineAt === null) {
      this.lineAt = at;
      this.lineTotal = this.trace.total;
      return null;
    }
    if (at - this.lineAt < SECOND_LINE_MS) return null;
    const line = secondLine({
      sinceMountS: (at - this.madeAt) / 1000,
      fps: this.fps,
      span: this.sinceLastLine(),
      worst: this.worst,
      visibility: this.visibility(),
      stalls: this.stalls,
      stalledMs: this.stalledMs,
      ...facts(),
    });
    this.lineAt = at;
    this.lineTotal = this.trace.total;
    this.log(line);
    return line;
  }
}
