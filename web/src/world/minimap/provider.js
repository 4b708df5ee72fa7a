// Where a tile's ground comes from: the map pictures of the current look when they were made,
// else the drawn map, made in idle time in bands.

import { logFrameStats } from '../../core/bridge.js';
import { LOOKS, isLookKey } from '../sky/looks.js';
import { BANDS, drawBand, drawnMapSource } from './drawnMap.js';
import { TILE_PX } from './tiles.js';

export const PAIR_WEIGHT_STEP = 0.04;
export const IDLE_TIMEOUT_MS = 200;
export const IDLE_FALLBACK_MS = 16;
// Pictures of another capture version are not used.
export const CAPTURE_VERSION = 4;

const EPSILON = 1e-9;
const circleHours = (a, b) => {
  const d = Math.abs(a - b) % 24;
  return Math.min(d, 24 - d);
};

// The picture pair for a look: { from, to, weight }, or null when no look's pictures are made.
export function choosePair(look, made) {
  const have = (key) => made?.has?.(key) === true;
  if (!look || !made || made.size === 0) return null;
  const [a, b] = Array.isArray(look.pair) ? look.pair : [look.key, look.key];
  const t = Number.isFinite(look.t) ? look.t : 0;
  if (a !== b && t > 0 && t < 1) {
    if (have(a) && have(b)) return { from: a, to: b, weight: t };
    if (have(a)) return { from: a, to: a, weight: 0 };
    if (have(b)) return { from: b, to: b, weight: 0 };
  } else {
    const key = t >= 1 ? b : a;
    if (have(key)) return { from: key, to: key, weight: 0 };
  }
  const hour = Number.isFinite(look.hour) ? look.hour : (LOOKS[look.key]?.hour ?? LOOKS.midday.hour);
  let best = null;
  for (const key of made) {
    if (!isLookKey(key)) continue;
    const d = circleHours(LOOKS[key].hour, hour);
    if (best === null || d < best.d) best = { key, d };
  }
  return best === null ? null : { from: best.key, to: best.key, weight: 0 };
}

// Whether moving from pair a to pair b asks every picture tile to be drawn again.
export function pairMoved(a, b) {
  if (a === null || b === null) return a !== b;
  return a.from !== b.from || a.to !== b.to || Math.abs(a.weight - b.weight) >= PAIR_WEIGHT_STEP - EPSILON;
}

// Runs `run` on the next idle callback (200 ms time-out), or after 16 ms without idle callbacks.
export function whenIdle(win, run) {
  if (typeof win.requestIdleCallback === 'function') {
    const id = win.requestIdleCallback(run, { timeout: IDLE_TIMEOUT_MS });
    return () => win.cancelIdleCallback?.(id);
  }
  const id = win.setTimeout(run, IDLE_FALLBACK_MS);
  return () => win.clearTimeout(id);
}

let drawnLogged = false;
// The first drawn tile of the page says how long it took.
export function logFirstDrawnTile({ ix, iz, ms, worstMs }, log = logFrameStats) {
  if (drawnLogged) return;
  drawnLogged = true;
  log(`MINIMAP drawn map tile ${ix},${iz}: ${Math.round(ms)} ms in ${BANDS} bands, worst band ${worstMs.toFixed(1)} ms`);
}

const aborted = () => Object.assign(new Error('the tile was let go'), { name: 'AbortError' });

// The drawn map of one tile, band by band on idle callbacks: { rgba, bands, ms, worstMs }.
export function makeDrawnMap(source, ix, iz, { signal = null, win = globalThis, now = () => performance.now() } = {}) {
  const rgba = new Uint8ClampedArray(TILE_PX * TILE_PX * 4);
  return new Promise((resolve, reject) => {
    let band = 0;
    let ms = 0;
    let worstMs = 0;
    let cancel = null;
    const onAbort = () => {
      cancel?.();
      reject(aborted());
    };
    if (signal?.aborted) return reject(aborted());
    signal?.addEventListener('abort', onAbort, { once: true });
    const step = () => {
      if (signal?.aborted) return;
      const t0 = now();
      drawBand(source, ix, iz, band, rgba);
      const spent = now() - t0;
      ms += spent;
      worstMs = Math.max(worstMs, spent);
      band += 1;
      if (band < BANDS) {
        cancel = whenIdle(win, step);
        return;
      }
      signal?.removeEventListener('abort', onAbort);
      resolve({ rgba, bands: band, ms, worstMs });
    };
    cancel = whenIdle(win, step);
  });
}

function pageCanvas() {
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = TILE_PX;
  canvas.height = TILE_PX;
  return canvas;
}

const decodeJpeg = (bytes) => globalThis.createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));

// parts: world; pictures ({ store, made } or null); look; win; makeCanvas(); decode(bytes);
// logTiming(entry); now. tile(ix, iz, signal) answers { canvas, source: "picture" | "drawn" }.
export function createProvider({ world, pictures = null, look = null, win = globalThis, makeCanvas = pageCanvas, decode = decodeJpeg, logTiming = logFirstDrawnTile, now } = {}) {
  const source = world ? drawnMapSource(world) : null;
  let pair = choosePair(look, pictures?.made);

  async function picture(ix, iz, chosen) {
    const store = pictures?.store;
    if (!store || chosen === null) return null;
    try {
      const first = await store.get(chosen.from, [ix, iz]);
      if (!first) return null;
      const second = chosen.weight > 0 ? await store.get(chosen.to, [ix, iz]) : null;
      const images = [await decode(first), second ? await decode(second) : null];
      const canvas = makeCanvas();
      const ctx = canvas.getContext('2d');
      ctx.drawImage(images[0], 0, 0, TILE_PX, TILE_PX);
      if (images[1]) {
        ctx.globalAlpha = chosen.weight;
        ctx.drawImage(images[1], 0, 0, TILE_PX, TILE_PX);
        ctx.globalAlpha = 1;
      }
      for (const image of images) image?.close?.();
      return canvas;
    } catch {
      // A picture that cannot be read leaves the drawn map for this tile.
      return null;
    }
  }

  async function drawn(ix, iz, signal) {
    if (!source) return null;
    const made = await makeDrawnMap(source, ix, iz, { signal, win, now });
    logTiming({ ix, iz, ms: made.ms, worstMs: made.worstMs });
    const canvas = makeCanvas();
    canvas.getContext('2d').putImageData(new ImageData(made.rgba, TILE_PX, TILE_PX), 0, 0);
    return { canvas, source: 'drawn', bands: made.bands };
  }

  return {
    get pair() {
      return pair;
    },
    async tile(ix, iz, signal = null) {
      const chosen = pair;
      const canvas = await picture(ix, iz, chosen);
      if (signal?.aborted) throw aborted();
      if (canvas) return { canvas, source: 'picture', pair: chosen };
      return drawn(ix, iz, signal);
    },
    // The tile's picture drawn again with the current pair, or null to keep what it shows.
    async redraw(ix, iz) {
      const canvas = await picture(ix, iz, pair);
      return canvas ? { canvas, source: 'picture', pair } : null;
    },
    // A new look: answers whether the picture tiles are to be drawn again.
    setLook(next) {
      const chosen = choosePair(next, pictures?.made);
      if (!pairMoved(pair, chosen)) return false;
      pair = chosen;
      return true;
    },
  };
}
