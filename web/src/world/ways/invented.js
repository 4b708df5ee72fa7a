// Invented roads: route stretches that no way carries, drawn along the route's own centreline,
// sampled every metre at the route's width there and at its heights.

import { roadPointAt } from '../roadPoint.js';
import { DASH } from './markings.js';

export const INVENTED_STEP_M = 1;
const PLAZA_SURFACES = new Set(['cobbles', 'gravel']);

// A piece of the route from `from` to `to` (route metres) as a way the ribbon builder takes: its
// points on the road's centre, widths from the leeways, `along` in route metres and a height profile.
export function inventedWay(world, from, to, { surface = null, loops = false } = {}) {
  const points = [];
  const widths = [];
  const along = [];
  const profile = [];
  const n = Math.max(1, Math.ceil((to - from) / INVENTED_STEP_M));
  for (let i = 0; i <= n; i++) {
    const d = from + ((to - from) * i) / n;
    const at = roadPointAt(world, d, loops);
    if (!at) continue;
    const l = at.leeway_left_m;
    const r = at.leeway_right_m;
    // Left of the heading, seen from above, is (hz, −hx).
    const shift = (l - r) / 2;
    points.push({ x: at.x + at.hz * shift, z: at.z - at.hx * shift });
    widths.push(l + r);
    along.push(d);
    if (profile.length === 0 || d > profile[profile.length - 1].along) profile.push({ along: d, height: at.y });
  }
  return { id: null, cls: 'invented', points, widths, along: Float64Array.from(along), layer: 0, tunnel: false, floating: false, inPaving: false, deleted: [], tunnels: [], surface, redSurface: false, profile: profile.length > 0 ? profile : null, crossSlope: 0, marked: null, busLanes: [], kerbed: [], unseen: [] };
}

export const isPlaza = (piece) => PLAZA_SURFACES.has(piece.surface);

// The route's dashes on an invented road: 3 m every 6 m of route distance within [from, to].
export function inventedDashSpans(from, to) {
  const out = [];
  for (let d = Math.ceil(from / DASH.periodM) * DASH.periodM; d + DASH.lengthM <= to + 1e-9; d += DASH.periodM) out.push([d, d + DASH.lengthM]);
  return out;
}
