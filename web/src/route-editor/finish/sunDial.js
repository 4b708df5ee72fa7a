// The lighting section's sun dial: a 100 × 100 square, north up, the sun nearer the middle the
// higher it stands. Pointers and arrow keys turn into whole-degree azimuths and elevations.

export const DIAL = Object.freeze({ size: 100, centre: 50, radius: 40, stepDeg: 5, lowestDeg: 1, highestDeg: 90 });

const RAD = Math.PI / 180;
const clampElevation = (deg) => Math.min(DIAL.highestDeg, Math.max(DIAL.lowestDeg, deg));
const wrap = (deg) => ((Math.round(deg) % 360) + 360) % 360;

// Where the sun stands on the dial.
export function sunPlace(azimuthDeg, elevationDeg) {
  const r = DIAL.radius * (1 - (Number(elevationDeg) || 0) / 90);
  const a = (Number(azimuthDeg) || 0) * RAD;
  return { x: DIAL.centre + r * Math.sin(a), y: DIAL.centre - r * Math.cos(a) };
}

// A pointer on the dial (dial units) as the sun's azimuth, clockwise from up, and elevation.
export function sunAt(x, y) {
  const dx = x - DIAL.centre;
  // Up is positive; the centre itself is +0, so atan2 reads it as north, not south.
  const up = DIAL.centre - y;
  const azimuth = wrap(Math.atan2(dx, up) / RAD);
  const elevation = clampElevation(Math.round(90 * (1 - Math.hypot(dx, up) / DIAL.radius)));
  return { azimuth_deg: azimuth, elevation_deg: elevation };
}

// An arrow key turns or raises the sun by 5°; null for other keys.
export function sunKey(key, azimuthDeg, elevationDeg) {
  const step = DIAL.stepDeg;
  switch (key) {
    case 'ArrowLeft':
      return { azimuth_deg: wrap(azimuthDeg - step), elevation_deg: elevationDeg };
    case 'ArrowRight':
      return { azimuth_deg: wrap(azimuthDeg + step), elevation_deg: elevationDeg };
    case 'ArrowUp':
      return { azimuth_deg: azimuthDeg, elevation_deg: clampElevation(Math.round(elevationDeg + step)) };
    case 'ArrowDown':
      return { azimuth_deg: azimuthDeg, elevation_deg: clampElevation(Math.round(elevationDeg - step)) };
    default:
      return null;
  }
}
