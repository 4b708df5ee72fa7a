// The finish timeline along the route's length: its ruler, distances as text, and where keys,
// boundaries and the preview rider stand on it.

const STEPS = [1, 2, 5, 10];

// The first of 1, 2, 5 or 10 times a power of ten that is at least an eighth of the length.
export function rulerStep(length) {
  const eighth = Number(length) / 8;
  if (!(eighth > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(eighth));
  // A hair of slack: powers of ten are not exact in floating point.
  return STEPS.map((s) => s * power).find((step) => step >= eighth * (1 - 1e-12));
}

export function rulerTicks(length) {
  if (!(length > 0)) return [];
  const step = rulerStep(length);
  const ticks = [];
  for (let i = 0; i * step <= length * (1 + 1e-12); i += 1) ticks.push(i * step);
  return ticks;
}

// Metres below 1,000 m, else kilometres with two decimals.
export function distanceText(metres) {
  const m = Number(metres) || 0;
  if (Math.round(m) < 1000) return `${Math.round(m)} m`;
  return `${(m / 1000).toFixed(2)} km`;
}

// A distance's share of the length, kept on the line.
export function shareOf(distance, length) {
  if (!(length > 0)) return 0;
  return Math.min(1, Math.max(0, distance / length));
}

// Keys or boundaries at their distances ({ at_s, distance_m, share }), from the camera track so
// that one just made stands at once.
export function marksAt(times, distanceAtTime, length) {
  return times.map((at_s) => {
    const distance_m = distanceAtTime(at_s);
    return { at_s, distance_m, share: shareOf(distance_m, length) };
  });
}

// Where a key of the timeline moves the preview rider, or null for a key it does not take.
export function keyTarget(key, shift, distance, length) {
  const step = length * (shift ? 0.1 : 0.01);
  const to = (d) => Math.min(length, Math.max(0, d));
  switch (key) {
    case 'ArrowRight':
      return to(distance + step);
    case 'ArrowLeft':
      return to(distance - step);
    case 'Home':
      return 0;
    case 'End':
      return length;
    default:
      return null;
  }
}
