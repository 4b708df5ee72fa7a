// The height profile's chart: its curves read from the route axis's profile, the shown stretch
// and its zoom, the height range, the gradient labels along the top, and the 1000 × 260 drawing.

import { distanceText } from './timeline.js';

export const CHART = Object.freeze({ width: 1000, height: 260, narrowestM: 20, beyondM: 5, leastPadM: 0.5, mostLabels: 40, leastSelectionM: 1 });

export const CURVES = Object.freeze(['line', 'edited', 'survey', 'ridden']);

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Parallel lists as [distance, height] points, dropping entries either side lacks.
function pointsOf(distances, heights) {
  if (!Array.isArray(distances) || !Array.isArray(heights)) return [];
  const points = [];
  const n = Math.min(distances.length, heights.length);
  for (let i = 0; i < n; i += 1) if (finite(distances[i]) && finite(heights[i])) points.push([distances[i], heights[i]]);
  return points;
}

// The profile's curves by id ("survey" only with a survey); null without a profile.
export function profileCurves(profile) {
  if (profile === null || typeof profile !== 'object') return null;
  const curves = {
    line: pointsOf(profile.distance_m, profile.raw_m),
    edited: pointsOf(profile.distance_m, profile.edited_m),
    ridden: pointsOf(profile.ridden?.distance_m, profile.ridden?.elevation_m),
  };
  if (Array.isArray(profile.survey_m)) curves.survey = pointsOf(profile.distance_m, profile.survey_m);
  return curves;
}

// The view kept inside the route: the span as asked (never below 20 m nor beyond the route)
// round a centre.
export function viewAround(centre, span, length) {
  const total = Math.max(0, Number(length) || 0);
  const shown = Math.min(total, Math.max(Math.min(CHART.narrowestM, total), span));
  let from = centre - shown / 2;
  from = Math.min(Math.max(0, from), total - shown);
  return { from_m: from, to_m: from + shown };
}

export const wholeRoute = (length) => viewAround(0, Infinity, length);

// "in" halves and "out" doubles the span, round the selection's middle when there is one.
export function zoom(view, direction, length, selection = null) {
  const span = view.to_m - view.from_m;
  const centre = selection ? (selection.from_m + selection.to_m) / 2 : (view.from_m + view.to_m) / 2;
  return viewAround(centre, direction === 'in' ? span / 2 : span * 2, length);
}

export const viewEnds = (view) => ({ from: distanceText(view.from_m), to: distanceText(view.to_m) });

// The heights of the shown curves within 5 m beyond the view, padded by a tenth of their span
// and at least half a metre; null when no point is that near.
export function heightRange(curves, view) {
  let low = Infinity;
  let high = -Infinity;
  for (const points of curves) {
    for (const [d, h] of points) {
      if (d < view.from_m - CHART.beyondM || d > view.to_m + CHART.beyondM) continue;
      low = Math.min(low, h);
      high = Math.max(high, h);
    }
  }
  if (low > high) return null;
  const pad = Math.max((high - low) / 10, CHART.leastPadM);
  return { low: low - pad, high: high + pad };
}

// The ridden gradients ([distance, percent] every 10 m) in view, every n-th so at most 40 show.
export function gradientLabels(gradients, view) {
  const shown = (Array.isArray(gradients) ? gradients : []).filter(
    (g) => Array.isArray(g) && finite(g[0]) && finite(g[1]) && g[0] >= view.from_m && g[0] <= view.to_m,
  );
  const every = Math.max(1, Math.ceil(shown.length / CHART.mostLabels));
  return shown.filter((_, i) => i % every === 0).map(([distance_m, pct]) => ({ distance_m, text: `${pct.toFixed(1)}%` }));
}

// Chart x of a distance, and back.
export const xOf = (distance, view) => ((distance - view.from_m) / (view.to_m - view.from_m)) * CHART.width;
export const distanceAtX = (x, view) => view.from_m + (Math.min(CHART.width, Math.max(0, x)) / CHART.width) * (view.to_m - view.from_m);
export const yOf = (height, range) => CHART.height - ((height - range.low) / (range.high - range.low)) * CHART.height;

// The points near the view: one either side, so a line runs to the edges.
function nearView(points, view) {
  let first = points.findIndex(([d]) => d >= view.from_m);
  if (first < 0) return [];
  first = Math.max(0, first - 1);
  const after = points.findIndex(([d]) => d > view.to_m);
  return points.slice(first, after < 0 ? points.length : after + 1);
}

const drawn = (points, view, range) => points.map(([d, h]) => `${xOf(d, view).toFixed(1)} ${yOf(h, range).toFixed(1)}`);

// An SVG path of a curve (points by distance) over the view.
export function curvePath(points, view, range) {
  if (range === null) return '';
  const at = drawn(nearView(points, view), view, range);
  return at.length === 0 ? '' : `M${at.join(' L')}`;
}

// The area between two curves over the view, closed.
export function areaPath(upper, lower, view, range) {
  if (range === null) return '';
  const top = drawn(nearView(upper, view), view, range);
  const bottom = drawn(nearView(lower, view), view, range).reverse();
  return top.length === 0 || bottom.length === 0 ? '' : `M${[...top, ...bottom].join(' L')} Z`;
}

// A stretch's left edge and width on the chart, cut to the view; null when out of it.
export function bandBox(fromM, toM, view) {
  const from = Math.max(view.from_m, Math.min(fromM, toM));
  const to = Math.min(view.to_m, Math.max(fromM, toM));
  if (!(to > from)) return null;
  return { x: xOf(from, view), width: xOf(to, view) - xOf(from, view) };
}

// A drag across the chart between two x's as a selection; shorter than 1 m selects nothing.
export function selectionOf(x0, x1, view) {
  const a = distanceAtX(x0, view);
  const b = distanceAtX(x1, view);
  const from_m = Math.min(a, b);
  const to_m = Math.max(a, b);
  return to_m - from_m < CHART.leastSelectionM ? null : { from_m, to_m };
}
