// The footage's level for the rider's quality setting: the index into heights, or null for the
// player's own adaptive choice.
export function chooseLevel(heights, quality) {
  if (quality === 'auto' || !Array.isArray(heights) || heights.length === 0) return null;
  const wanted = Number(quality);
  if (!Number.isFinite(wanted)) return null;
  let best = null;
  for (let i = 0; i < heights.length; i += 1) {
    if (heights[i] <= wanted && (best === null || heights[i] > heights[best])) best = i;
  }
  if (best !== null) return best;
  let lowest = 0;
  for (let i = 1; i < heights.length; i += 1) if (heights[i] < heights[lowest]) lowest = i;
  return lowest;
}
