// The route windows: which stretch of route distance is streamed around the rider. Everything
// the view keeps is chosen by distance along the route, never by straight-line distance.

// The view-distance records live with the other graphics tiers.
import { VIEW_DISTANCES } from '../tiers.js';

export { VIEW_DISTANCES };

export const BEHIND_M = 120;
// Streaming runs again once the rider moved this far, or while work is pending.
export const RESTREAM_M = 4;

// { behindM, aheadM } of a view distance record, or of an explicit window when one is set.
export function routeWindow(view, explicit = null) {
  if (explicit && Number.isFinite(explicit.behindM) && Number.isFinite(explicit.aheadM)) return { behindM: explicit.behindM, aheadM: explicit.aheadM };
  return { behindM: BEHIND_M, aheadM: view.aheadM };
}

// The [from, to) ranges of route distance a window covers at `at`: split in two at the wrap of a
// looped route, the whole route once when the window is longer, clamped on an open route.
export function windowRanges(at, { behindM, aheadM }, length, loops) {
  if (!(length > 0)) return [];
  if (!loops) {
    const from = Math.max(0, at - behindM);
    const to = Math.min(length, at + aheadM);
    return to > from ? [[from, to]] : [];
  }
  if (behindM + aheadM >= length) return [[0, length]];
  const here = ((at % length) + length) % length;
  const from = here - behindM;
  const to = here + aheadM;
  if (from < 0) return [[from + length, length], [0, to]];
  if (to > length) return [[from, length], [0, to - length]];
  return [[from, to]];
}

// Whether a frame must stream: work is pending, or the rider moved far enough since the last time.
export function mustStream(pending, at, lastAt) {
  return pending || !(Math.abs(at - lastAt) < RESTREAM_M);
}
