// The riders' lane of a lane key: the two sliders' sides of the camera, the edges drawn on the
// video, and dragging an edge's handle.

export const LANE = Object.freeze({
  sideMinM: 0,
  sideMaxM: 6,
  stepM: 0.05,
  narrowestM: 0.1,
  handleAheadM: 8,
  edgesFromM: 3,
  edgesToM: 40,
  segmentsFromM: 3,
  segmentsToM: 80,
});

// Sums of slider steps drift in the last digits; a lane is set to the millimetre.
const mm = (value) => Math.round(value * 1000) / 1000 || 0;

// The sliders' left and right of the camera.
export function sidesOf(key) {
  const half = key.width_m / 2;
  return { left: mm(half - key.centre_offset_m), right: mm(half + key.centre_offset_m) };
}

export const keyOfSides = (left, right) => ({ width_m: mm(left + right), centre_offset_m: mm((right - left) / 2) });

// The edges' lateral positions from the camera (right positive).
export function edgesOf(key) {
  const half = key.width_m / 2;
  return { left: mm(key.centre_offset_m - half), right: mm(key.centre_offset_m + half) };
}

export const keyOfEdges = (left, right) => ({ width_m: mm(right - left), centre_offset_m: mm((left + right) / 2) });

// Metres sideways per CSS pixel at a depth ahead, for a picture shown boxWidth pixels wide.
export function metresPerPixel(lens, boxWidth, aheadM = LANE.handleAheadM) {
  return (aheadM * lens.width_px) / (lens.fx * boxWidth);
}

// The edges with one moved by deltaM; it stops short of the other, the lane at least 0.1 m wide.
export function dragEdge(edges, which, deltaM) {
  if (which === 'left') return { ...edges, left: mm(Math.min(edges.left + deltaM, edges.right - LANE.narrowestM)) };
  return { ...edges, right: mm(Math.max(edges.right + deltaM, edges.left + LANE.narrowestM)) };
}
