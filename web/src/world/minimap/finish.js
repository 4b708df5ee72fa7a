// Finishing a tile for display: the unshaded copy kept, the night multiply on drawn maps (pictures
// carry their look already), the weather's grey over both, and the route ribbon on top.

import { cloudAmount } from '../sky/looks.js';
import { M_PER_PX, TILE_M, TILE_PX } from './tiles.js';

export const NIGHT_FROM = 0.97;
export const WEATHER_GREY = Object.freeze([0.5, 0.53, 0.57]);
export const WEATHER_ALPHA = 0.45;
export const SHADING_STEP = 0.03;
export const RIBBON = Object.freeze({ casingPx: 7.5, casing: 'rgba(16, 20, 30, 0.85)', linePx: 3.5, line: '#ffffff', marginPx: 16 });

const EPSILON = 1e-9;

// A look's shading: { night: [r, g, b] or null, grey: alpha or null }.
export function shadingOf(look, weather) {
  const tint = look?.paletteTint ?? [1, 1, 1];
  const exposure = Number.isFinite(look?.exposure) ? look.exposure : 1;
  const k = tint.map((c) => Math.min(1, c * exposure));
  const night = k.every((c) => c >= NIGHT_FROM) ? null : k;
  const alpha = WEATHER_ALPHA * Math.max(0, (cloudAmount(weather) - 0.3) / 0.7);
  return { night, grey: alpha <= 0.01 ? null : alpha };
}

// Whether some value of the shading moved by 0.03 or more.
export function shadingMoved(a, b) {
  if (!a || !b) return a !== b;
  const night = (s) => s.night ?? [1, 1, 1];
  const moved = (x, y) => Math.abs(x - y) >= SHADING_STEP - EPSILON;
  return night(a).some((v, i) => moved(v, night(b)[i])) || moved(a.grey ?? 0, b.grey ?? 0);
}

const rgbCss = (c) => `rgb(${c.map((v) => Math.round(v * 255)).join(', ')})`;

// Liang–Barsky: the part of a–b inside the box, or null.
function clip(ax, ay, bx, by, lo, hi) {
  let t0 = 0;
  let t1 = 1;
  const dx = bx - ax;
  const dy = by - ay;
  for (const [p, q] of [[-dx, ax - lo], [dx, hi - ax], [-dy, ay - lo], [dy, hi - ay]]) {
    if (p === 0) {
      if (q < 0) return null;
    } else {
      const r = q / p;
      if (p < 0) t0 = Math.max(t0, r);
      else t1 = Math.min(t1, r);
      if (t0 > t1) return null;
    }
  }
  return [ax + dx * t0, ay + dy * t0, ax + dx * t1, ay + dy * t1];
}

// The centreline in a tile's pixels, clipped to the tile grown by 16 pixels: runs of points.
export function ribbonRuns(centreline, ix, iz) {
  const runs = [];
  let run = null;
  const lo = -RIBBON.marginPx;
  const hi = TILE_PX + RIBBON.marginPx;
  for (let k = 1; k < (centreline?.length ?? 0); k++) {
    const a = centreline[k - 1];
    const b = centreline[k];
    const part = clip((a.x - ix * TILE_M) / M_PER_PX, (a.z - iz * TILE_M) / M_PER_PX, (b.x - ix * TILE_M) / M_PER_PX, (b.z - iz * TILE_M) / M_PER_PX, lo, hi);
    if (part === null) {
      run = null;
      continue;
    }
    const last = run?.at(-1);
    if (!run || last[0] !== part[0] || last[1] !== part[1]) {
      run = [[part[0], part[1]]];
      runs.push(run);
    }
    run.push([part[2], part[3]]);
    // A segment cut short at its end starts a fresh run after it.
    if (part[2] !== (b.x - ix * TILE_M) / M_PER_PX || part[3] !== (b.z - iz * TILE_M) / M_PER_PX) run = null;
  }
  return runs;
}

function stroke(ctx, runs, width, style) {
  ctx.lineWidth = width;
  ctx.strokeStyle = style;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const run of runs) {
    ctx.beginPath();
    ctx.moveTo(run[0][0], run[0][1]);
    for (let k = 1; k < run.length; k++) ctx.lineTo(run[k][0], run[k][1]);
    ctx.stroke();
  }
}

// Draws the finished tile into `ctx` (its 512 × 512 canvas) from the unshaded copy.
export function finishTile(ctx, unshaded, { source, shading, runs }) {
  ctx.save();
  ctx.globalCompositeOperation = 'copy';
  ctx.drawImage(unshaded, 0, 0);
  ctx.globalCompositeOperation = 'source-over';
  if (source === 'drawn' && shading?.night) {
    ctx.globalCompositeOperation = 'multiply';
    ctx.fillStyle = rgbCss(shading.night);
    ctx.fillRect(0, 0, TILE_PX, TILE_PX);
    ctx.globalCompositeOperation = 'source-over';
  }
  if (shading?.grey) {
    ctx.globalAlpha = shading.grey;
    ctx.fillStyle = rgbCss(WEATHER_GREY);
    ctx.fillRect(0, 0, TILE_PX, TILE_PX);
    ctx.globalAlpha = 1;
  }
  stroke(ctx, runs, RIBBON.casingPx, RIBBON.casing);
  stroke(ctx, runs, RIBBON.linePx, RIBBON.line);
  ctx.restore();
}

// The finished tiles: each keeps its unshaded copy, and all are drawn again when the shading moves.
// paint(tile, shading) draws one tile.
export function createFinisher(paint) {
  const tiles = new Map();
  let shading = null;
  return {
    get shading() {
      return shading;
    },
    add(key, tile) {
      tiles.set(key, tile);
      paint(tile, shading);
    },
    replace(key, tile) {
      if (!tiles.has(key)) return;
      tiles.set(key, tile);
      paint(tile, shading);
    },
    remove(key) {
      tiles.delete(key);
    },
    // A new shading: answers whether every tile was drawn again.
    setShading(next) {
      if (shading !== null && !shadingMoved(shading, next)) return false;
      shading = next;
      for (const tile of tiles.values()) paint(tile, shading);
      return true;
    },
    tiles: () => [...tiles.values()],
    clear() {
      tiles.clear();
    },
  };
}
