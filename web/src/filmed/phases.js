// The footage's playback phases (loading, playing, buffering, failed) and their table.

export const BUFFER = Object.freeze({
  startAheadS: 2,
  recoverAheadS: 0.5,
  rangeLeadS: 0.05,
  checkEveryMs: 250,
  loadLimitMs: 30000,
  networkRetryMs: 3000,
});

export const NOT_BUFFERED = 'the video did not buffer in time';

// Seconds buffered ahead of time in the ranges ({ length, start(i), end(i) } or [[start, end]]).
export function bufferedAhead(ranges, time) {
  const list = Array.isArray(ranges) ? ranges : Array.from({ length: ranges?.length ?? 0 }, (_, i) => [ranges.start(i), ranges.end(i)]);
  for (const [start, end] of list) {
    if (start - BUFFER.rangeLeadS <= time && time < end) return end - Math.max(time, start);
  }
  return 0;
}

// phase: { name, detail }; event: { type: 'buffered', ahead } | { type: 'waiting' } |
// { type: 'error', fatal, detail } | { type: 'loadTimeout' }.
export function nextPhase(phase, event) {
  const name = phase.name;
  if (name === 'failed') return phase;
  switch (event?.type) {
    case 'buffered':
      if (name === 'loading' && event.ahead >= BUFFER.startAheadS) return { name: 'playing' };
      if (name === 'buffering' && event.ahead >= BUFFER.recoverAheadS) return { name: 'playing' };
      return phase;
    case 'waiting':
      return name === 'playing' ? { name: 'buffering' } : phase;
    case 'error':
      if (!event.fatal) return phase;
      if (name === 'loading') return { name: 'failed', detail: event.detail };
      if (name === 'playing') return { name: 'buffering' };
      return phase;
    case 'loadTimeout':
      return name === 'loading' ? { name: 'failed', detail: NOT_BUFFERED } : phase;
    default:
      return phase;
  }
}

// The phases of one view with its load limit: ready once at the first playing, failure once.
export function createPhases({ onReady = () => {}, onFailed = () => {}, onChange = () => {}, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let phase = { name: 'loading' };
  let readySent = false;
  let limit = setTimer(() => send({ type: 'loadTimeout' }), BUFFER.loadLimitMs);
  const stopLimit = () => {
    if (limit !== null) clearTimer(limit);
    limit = null;
  };
  function send(event) {
    const before = phase;
    phase = nextPhase(phase, event);
    if (phase === before) return phase;
    if (phase.name === 'playing' && !readySent) {
      readySent = true;
      stopLimit();
      onReady(true);
    }
    if (phase.name === 'failed') {
      stopLimit();
      onFailed(phase.detail);
    }
    if (phase.name !== before.name) onChange(phase.name);
    return phase;
  }
  return {
    send,
    get phase() {
      return phase.name;
    },
    stop: stopLimit,
  };
}
