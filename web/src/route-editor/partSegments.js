// Rules of feeding a part's video track through Media Source Extensions, free of the DOM: which
// samples make a segment, which bytes of the file a segment needs, and what to append or remove
// next around the playhead so that the buffer stays a bounded window.

export const FEED = Object.freeze({
  // A segment ends at the first sync sample after minS, or at any sample once it holds maxS.
  minS: 1,
  maxS: 2,
  // Appended ahead of the playhead (times the speed, up to 4), kept behind it.
  aheadS: 6,
  behindS: 8,
  // The file's start and its movie header are read in steps of this size.
  headerStep: 65536,
  headerReads: 64,
  // MediaSources made for one element before its part is given up.
  attempts: 3,
});

// samples: [{ offset, size, cts, duration, timescale, is_sync }] in decode order →
// [{ first, last, start_s, end_s, key, from, to }]: sample indices, presentation times, the
// segment whose first sample is the sync sample this one decodes from, and the byte range
// (inclusive) covering its samples.
export function planSegments(samples, { minS = FEED.minS, maxS = FEED.maxS } = {}) {
  const segments = [];
  let open = null;
  let key = 0;
  samples.forEach((sample, index) => {
    const start = sample.cts / sample.timescale;
    const end = (sample.cts + sample.duration) / sample.timescale;
    const held = open ? start - open.start_s : 0;
    const cut = open && ((sample.is_sync && held >= minS) || held >= maxS);
    if (!open || cut) {
      if (sample.is_sync || !open) key = segments.length;
      open = { first: index, last: index, start_s: start, end_s: end, key, from: sample.offset, to: sample.offset + sample.size - 1 };
      segments.push(open);
      return;
    }
    if (sample.is_sync) key = segments.length - 1;
    open.last = index;
    open.start_s = Math.min(open.start_s, start);
    open.end_s = Math.max(open.end_s, end);
    open.from = Math.min(open.from, sample.offset);
    open.to = Math.max(open.to, sample.offset + sample.size - 1);
  });
  return segments;
}

// The segment showing the time: the last one starting at or before it (the first before all).
export function segmentAt(segments, seconds) {
  let low = 0;
  let high = segments.length - 1;
  let found = 0;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (segments[mid].start_s <= seconds) {
      found = mid;
      low = mid + 1;
    } else high = mid - 1;
  }
  return found;
}

// The next thing to do for the buffer, or null when it is as it should be.
// held: Set of appended segment indices; last: the index appended last (null after a reset);
// time: the playhead; rate: the playback speed.
// → { remove: { from_s, to_s, segments } } | { append: index }
export function nextWork({ segments, held, last, time, rate = 1, aheadS = FEED.aheadS, behindS = FEED.behindS }) {
  if (segments.length === 0) return null;
  const ahead = aheadS * Math.max(1, Math.min(4, rate));
  const at = segmentAt(segments, time);
  // Far behind or, after a seek back, far ahead: one stretch of held segments at a time.
  const far = [...held].filter((i) => segments[i].end_s < time - behindS || segments[i].start_s > time + 2 * ahead).sort((a, b) => a - b);
  if (far.length > 0) {
    const run = [far[0]];
    while (run.length < far.length && far[run.length] === run[run.length - 1] + 1) run.push(far[run.length]);
    return { remove: { from_s: segments[run[0]].start_s, to_s: segments[run[run.length - 1]].end_s, segments: run } };
  }
  for (let i = at; i < segments.length && (i === at || segments[i].start_s < time + ahead); i += 1) {
    if (held.has(i)) continue;
    // A segment not starting at a sync sample decodes only right after the one before it, so
    // its run from the sync sample is appended again in order.
    const key = segments[i].key;
    if (key === i || last === i - 1) return { append: i };
    return { append: last !== null && last >= key && last < i ? last + 1 : key };
  }
  return null;
}

// Whether to mark the stream ended: its end is held and the playhead is near it. Marked any
// earlier, WebKitGTK has failed the whole element ("Failed to push buffer") while it was still
// making its pipeline.
export function endsNow({ segments, held, time }) {
  const n = segments.length;
  return n > 0 && held.has(n - 1) && time >= segments[Math.max(0, n - 2)].start_s;
}
