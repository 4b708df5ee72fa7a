// Bridge decks under the ribbons of bridged runs: a slab 0.5 m deep with side faces, a parapet on
// each side and square piers down to the ground, all in one mesh.

import { frames, surfaceHeight, wayPart } from './ribbon.js';

export const BRIDGE = Object.freeze({ deckM: 0.5, parapetHighM: 1.1, parapetThickM: 0.25, pierM: 0.5, pierEveryM: 20, sampleM: 2 });

function quad(out, a, b, c, d) {
  out.face(a, b, c);
  out.face(a, c, d);
}

// The distances along [from, to] where piers stand: every 20 m, at least one.
export function pierPlaces(from, to) {
  const length = to - from;
  const n = Math.max(1, Math.floor(length / BRIDGE.pierEveryM));
  const gap = length / n;
  return Array.from({ length: n }, (_, i) => from + gap * (i + 0.5));
}

// One run of a bridge over `way` into `out`: deck, parapets and piers. Answers the piers stood.
export function addBridgeRun(out, way, run, { heightAt }) {
  const ds = [];
  for (const p of wayPart(way, run.from, run.to)) ds.push(p.d);
  for (let d = run.from + BRIDGE.sampleM; d < run.to; d += BRIDGE.sampleM) ds.push(d);
  const sorted = [...new Set(ds)].sort((a, b) => a - b);
  const pts = sorted.map((d) => wayPart(way, d, d)[0]);
  if (pts.length < 2) return 0;
  const frame = frames(pts);
  const hw = run.width / 2;
  // Per sample: [outer top, outer bottom, inner top, inner bottom] for each side, and parapet tops.
  const rows = pts.map((p, i) => {
    const { n, miter } = frame[i];
    const side = (sign) => {
      const x = p.x + n.x * sign * hw * miter;
      const z = p.z + n.z * sign * hw * miter;
      const ix = p.x + n.x * sign * (hw - BRIDGE.parapetThickM) * miter;
      const iz = p.z + n.z * sign * (hw - BRIDGE.parapetThickM) * miter;
      const y = surfaceHeight(way, heightAt, x, z, p.d, sign * hw) ?? 0;
      const across = sign * hw;
      const v = (vx, vy, vz, a) => out.vertex(vx, vy, vz, p.d, a, hw);
      return {
        top: v(x, y, z, across),
        bottom: v(x, y - BRIDGE.deckM, z, across),
        high: v(x, y + BRIDGE.parapetHighM, z, across),
        innerHigh: v(ix, y + BRIDGE.parapetHighM, iz, across - sign * BRIDGE.parapetThickM),
        innerTop: v(ix, y, iz, across - sign * BRIDGE.parapetThickM),
      };
    };
    return { left: side(1), right: side(-1) };
  });
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1];
    const b = rows[i];
    quad(out, a.left.bottom, b.left.bottom, b.right.bottom, a.right.bottom);
    for (const s of ['left', 'right']) {
      quad(out, a[s].top, b[s].top, b[s].bottom, a[s].bottom);
      quad(out, a[s].high, b[s].high, b[s].top, a[s].top);
      quad(out, a[s].innerHigh, b[s].innerHigh, b[s].high, a[s].high);
      quad(out, a[s].innerTop, b[s].innerTop, b[s].innerHigh, a[s].innerHigh);
    }
  }
  let piers = 0;
  for (const d of pierPlaces(run.from, run.to)) {
    const p = wayPart(way, d, d)[0];
    const under = (surfaceHeight(way, heightAt, p.x, p.z, d, 0) ?? 0) - BRIDGE.deckM;
    const ground = heightAt(p.x, p.z);
    if (ground === null || ground >= under) continue;
    addPier(out, p.x, p.z, d, ground, under);
    piers += 1;
  }
  return piers;
}

// A square pier 0.5 m wide from `ground` up to `top`.
function addPier(out, x, z, d, ground, top) {
  const h = BRIDGE.pierM / 2;
  const corners = [[-h, -h], [h, -h], [h, h], [-h, h]];
  const low = corners.map(([cx, cz]) => out.vertex(x + cx, ground, z + cz, d, cx, h));
  const high = corners.map(([cx, cz]) => out.vertex(x + cx, top, z + cz, d, cx, h));
  for (let k = 0; k < 4; k++) quad(out, low[k], low[(k + 1) % 4], high[(k + 1) % 4], high[k]);
}
