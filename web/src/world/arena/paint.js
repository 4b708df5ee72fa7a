// A small painter into RGBA bytes (top row first), so that the district's textures paint the same
// bytes in the page and in node, where there is no canvas.

export const ACCENTS = Object.freeze(['#19f0ff', '#ff2bd6', '#ffa31a', '#b8ff2a', '#8a5cff', '#ff2a3d']);

export const accentOf = (index) => ACCENTS[(((Math.trunc(Number(index) || 0)) % 6) + 6) % 6];

// Mulberry32: the stream of fractions in [0, 1) a piece's seed gives.
export { generator as mulberry32 } from '../build/paving.js';

export function rgbOf(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export class Bytes {
  constructor(width, height, fill = '#000000') {
    this.width = width;
    this.height = height;
    this.data = new Uint8Array(width * height * 4);
    this.rect(0, 0, width, height, fill);
  }

  // Blends `rgb` over the pixel at `alpha`.
  blend(x, y, rgb, alpha) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height || alpha <= 0) return;
    const i = (y * this.width + x) * 4;
    const a = Math.min(1, alpha);
    const d = this.data;
    d[i] = Math.round(d[i] + (rgb[0] - d[i]) * a);
    d[i + 1] = Math.round(d[i + 1] + (rgb[1] - d[i + 1]) * a);
    d[i + 2] = Math.round(d[i + 2] + (rgb[2] - d[i + 2]) * a);
    d[i + 3] = 255;
  }

  rect(x, y, w, h, colour, alpha = 1) {
    const rgb = typeof colour === 'string' ? rgbOf(colour) : colour;
    const x0 = Math.max(0, Math.round(x));
    const y0 = Math.max(0, Math.round(y));
    const x1 = Math.min(this.width, Math.round(x + w));
    const y1 = Math.min(this.height, Math.round(y + h));
    for (let py = y0; py < y1; py++) for (let px = x0; px < x1; px++) this.blend(px, py, rgb, alpha);
  }

  // A round-capped line `width` wide, with an optional soft glow `glow` px beyond its edge.
  line(ax, ay, bx, by, width, colour, alpha = 1, glow = 0) {
    const rgb = typeof colour === 'string' ? rgbOf(colour) : colour;
    const half = width / 2;
    const reach = half + glow + 1;
    const x0 = Math.floor(Math.min(ax, bx) - reach);
    const x1 = Math.ceil(Math.max(ax, bx) + reach);
    const y0 = Math.floor(Math.min(ay, by) - reach);
    const y1 = Math.ceil(Math.max(ay, by) + reach);
    const dx = bx - ax;
    const dy = by - ay;
    const len2 = dx * dx + dy * dy || 1;
    for (let py = Math.max(0, y0); py < Math.min(this.height, y1); py++) {
      for (let px = Math.max(0, x0); px < Math.min(this.width, x1); px++) {
        const cx = px + 0.5;
        const cy = py + 0.5;
        const t = Math.max(0, Math.min(1, ((cx - ax) * dx + (cy - ay) * dy) / len2));
        const dist = Math.hypot(cx - (ax + t * dx), cy - (ay + t * dy));
        if (dist <= half) this.blend(px, py, rgb, alpha * Math.min(1, half - dist + 0.5));
        else if (glow > 0 && dist < half + glow) this.blend(px, py, rgb, alpha * 0.35 * (1 - (dist - half) / glow) ** 2);
      }
    }
  }

  // A ring of radius r (line width `width`), or a filled disc with width 0.
  circle(cx, cy, r, width, colour, alpha = 1) {
    const rgb = typeof colour === 'string' ? rgbOf(colour) : colour;
    const reach = r + width + 1;
    for (let py = Math.max(0, Math.floor(cy - reach)); py < Math.min(this.height, Math.ceil(cy + reach)); py++) {
      for (let px = Math.max(0, Math.floor(cx - reach)); px < Math.min(this.width, Math.ceil(cx + reach)); px++) {
        const dist = Math.hypot(px + 0.5 - cx, py + 0.5 - cy);
        const edge = width > 0 ? width / 2 - Math.abs(dist - r) : r - dist;
        if (edge > -0.5) this.blend(px, py, rgb, alpha * Math.min(1, edge + 0.5));
      }
    }
  }
}

// The SHA-256 of painted bytes, as hex: the same seed must paint the same texture.
export async function digestOf(bytes) {
  const data = bytes instanceof Bytes ? bytes.data : bytes;
  const hash = await globalThis.crypto.subtle.digest('SHA-256', data);
  return [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('');
}
