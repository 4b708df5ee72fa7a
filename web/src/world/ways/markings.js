// The paint on the ways: centre dashes, bus lanes with their inner lines, and zebra crossings.

import { wayStrip } from './ribbon.js';

export const DASH = Object.freeze({ lengthM: 3, periodM: 6, widthM: 0.15, liftM: 0.02 });
export const BUS_LANE = Object.freeze({ redLiftM: 0.015, lineM: 0.25, lineLiftM: 0.02, shortM: 8, taperM: 10 });
export const ZEBRA = Object.freeze({ barM: 0.5, gapM: 0.5, lengthM: 2.5, liftM: 0.03 });
// Carriage and resi ways this wide or wider are marked unless they say otherwise.
export const MARKED_WIDTH_M = 4.5;

// The centre dashes of a way `length` long, as [from, to] distances: n = round(length ÷ 6) dashes
// of min(3, period ÷ 2) centred in equal periods; below one 6 m period, one centred 3 m dash when
// the way is at least 3 m long, and none below.
export function dashSpans(length) {
  if (!(length >= DASH.lengthM)) return [];
  if (length < DASH.periodM) return [[length / 2 - DASH.lengthM / 2, length / 2 + DASH.lengthM / 2]];
  const n = Math.round(length / DASH.periodM);
  const period = length / n;
  const dash = Math.min(DASH.lengthM, period / 2);
  return Array.from({ length: n }, (_, i) => {
    const centre = (i + 0.5) * period;
    return [centre - dash / 2, centre + dash / 2];
  });
}

export const overlapsAny = (a, b, spans) => spans.some(([s0, s1]) => a < s1 && b > s0);
export const insideAny = (d, spans) => spans.some(([s0, s1]) => d >= s0 && d <= s1);

// Whether a carriage or resi way carries a centre line: its own `marked`, else its width.
export function wayIsMarked(way, band) {
  if (band !== 'carriage' && band !== 'resi') return false;
  if (way.marked !== null && way.marked !== undefined) return way.marked;
  return Math.min(...way.widths) >= MARKED_WIDTH_M;
}

// The dashes of [from, to] spans along a way into `out`, 0.15 m wide and 0.02 m above its surface.
export function addDashes(out, way, spans, { heightAt, surface = 0 }) {
  let drawn = 0;
  const half = DASH.widthM / 2;
  for (const [a, b] of spans) if (wayStrip(out, way, a, b, { heightAt, a: () => half, b: () => -half, lift: DASH.liftM, surface }) > 0) drawn += 1;
  return drawn;
}

// Where a way's bus lanes run: { from, to, taperFrom, taperTo } in metres along it. At each end,
// `ends[e]` says how it meets the others ({ kind }) and `others[e]` whether another way at its
// node carries a bus lane: cut ends without one stop 8 m short, other ends without one taper in
// over 10 m, and ends that meet another bus lane run to the end.
export function busLaneRun(length, ends, others) {
  const run = { from: 0, to: length, taperFrom: false, taperTo: false };
  for (const e of [0, 1]) {
    if (others[e]) continue;
    if (ends[e]?.kind === 'cut') {
      if (e === 0) run.from = BUS_LANE.shortM;
      else run.to = length - BUS_LANE.shortM;
    } else if (e === 0) run.taperFrom = true;
    else run.taperTo = true;
  }
  return run;
}

// The growth of a lane's share at d: 0 → 1 over the taper at a tapered end.
export function taperAt(run, d) {
  let f = 1;
  if (run.taperFrom) f = Math.min(f, (d - run.from) / BUS_LANE.taperM);
  if (run.taperTo) f = Math.min(f, (run.to - d) / BUS_LANE.taperM);
  return Math.min(1, Math.max(0, f));
}

// A lane's kerb-side and inner edges as across offsets (+ left) at width w and taper f.
export function laneEdges(lane, w, f) {
  const sign = lane.side === 'left' ? 1 : -1;
  const outer = sign * (w / 2 - lane.fromShare * w);
  const inner = outer - sign * lane.share * f * w;
  return { outer, inner, sign };
}

// Every bus lane of a way: red surfaces into `red`, inner lines into `lines`.
export function addBusLanes(red, lines, way, run, { heightAt, keep = () => true, redTint, surface = 0 }) {
  if (run.to - run.from <= 0) return 0;
  let lanes = 0;
  const step = run.taperFrom || run.taperTo ? 1 : 0;
  for (const lane of way.busLanes) {
    const edges = (d, w) => laneEdges(lane, w, taperAt(run, d));
    const pieces = keptPieces(run.from, run.to, keep);
    for (const [a, b] of pieces) {
      if (lane.red) wayStrip(red, way, a, b, { heightAt, a: (d, w) => edges(d, w).outer, b: (d, w) => edges(d, w).inner, lift: BUS_LANE.redLiftM, step, tint: redTint, surface });
      wayStrip(lines, way, a, b, { heightAt, a: (d, w) => edges(d, w).inner, b: (d, w) => edges(d, w).inner + edges(d, w).sign * BUS_LANE.lineM, lift: BUS_LANE.lineLiftM, step, surface });
    }
    lanes += 1;
  }
  return lanes;
}

// The parts of [from, to] where keep(d) holds, found metre by metre.
function keptPieces(from, to, keep) {
  const out = [];
  let start = null;
  const step = 1;
  for (let d = from; d <= to + 1e-9; d = Math.min(to, d + step)) {
    const ok = keep(d);
    if (ok && start === null) start = d;
    if (!ok && start !== null) {
      out.push([start, d]);
      start = null;
    }
    if (d >= to) break;
  }
  if (start !== null && to - start > 0) out.push([start, to]);
  return out;
}

// A zebra crossing from one end of its walk to the other: bars 0.5 m along the walk every metre,
// 2.5 m long across it, `lift` above the ground.
export function addZebra(out, from, to, { heightAt, lift = ZEBRA.liftM, surface = 0 }) {
  const len = Math.hypot(to[0] - from[0], to[1] - from[1]);
  if (len <= 0) return 0;
  const ux = (to[0] - from[0]) / len;
  const uz = (to[1] - from[1]) / len;
  const nx = uz;
  const nz = -ux;
  const half = ZEBRA.lengthM / 2;
  let bars = 0;
  for (let s = ZEBRA.gapM / 2; s + ZEBRA.barM <= len + 1e-9; s += ZEBRA.barM + ZEBRA.gapM) {
    const corners = [[s, half], [s + ZEBRA.barM, half], [s + ZEBRA.barM, -half], [s, -half]].map(([a, c]) => {
      const x = from[0] + ux * a + nx * c;
      const z = from[1] + uz * a + nz * c;
      const h = heightAt(x, z);
      return h === null ? null : out.vertex(x, h + lift, z, a, c, half, undefined, surface);
    });
    if (corners.includes(null)) continue;
    out.triangle(corners[0], corners[1], corners[2]);
    out.triangle(corners[0], corners[2], corners[3]);
    bars += 1;
  }
  return bars;
}
