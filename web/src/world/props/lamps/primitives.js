// The shapes a street lamp is put together from, each in a metal colour (per vertex) or as glass.
// A LampShape collects flat triangles: metal with its colours, glass alone.

const TAU = 2 * Math.PI;

export class LampShape {
  constructor() {
    this.metal = [];
    this.colours = [];
    this.glass = [];
    this.heads = [];
  }

  // colour: [r, g, b] of 0 to 1 for metal, or the word "glass".
  triangle(a, b, c, colour) {
    if (colour === 'glass') {
      this.glass.push(...a, ...b, ...c);
      return;
    }
    this.metal.push(...a, ...b, ...c);
    for (let k = 0; k < 3; k++) this.colours.push(...colour);
  }

  quad(a, b, c, d, colour) {
    this.triangle(a, b, c, colour);
    this.triangle(a, c, d, colour);
  }

  // Profile [[height, radius], ...] turned about the vertical at (x, z) in n segments.
  lathe(profile, colour, { x = 0, z = 0, n = 8 } = {}) {
    for (let k = 1; k < profile.length; k++) {
      const [h0, r0] = profile[k - 1];
      const [h1, r1] = profile[k];
      if (r0 === 0 && r1 === 0) continue;
      for (let i = 0; i < n; i++) {
        const a0 = (i / n) * TAU;
        const a1 = ((i + 1) / n) * TAU;
        const p = (r, h, a) => [x + r * Math.cos(a), h, z - r * Math.sin(a)];
        if (r0 === 0) this.triangle(p(0, h0, 0), p(r1, h1, a0), p(r1, h1, a1), colour);
        else if (r1 === 0) this.triangle(p(r0, h0, a0), p(r0, h0, a1), p(0, h1, 0), colour);
        else this.quad(p(r0, h0, a0), p(r0, h0, a1), p(r1, h1, a1), p(r1, h1, a0), colour);
      }
    }
  }

  // An n-sided prism of the width between two points [x, y, z].
  bar(a, b, width, colour, n = 5) {
    const d = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
    const len = Math.hypot(...d);
    if (!(len > 0)) return;
    const t = d.map((v) => v / len);
    // Two unit vectors across the bar.
    const ref = Math.abs(t[1]) < 0.9 ? [0, 1, 0] : [1, 0, 0];
    const u = cross(t, ref);
    const ul = Math.hypot(...u);
    const e1 = u.map((v) => v / ul);
    const e2 = cross(t, e1);
    const r = width / 2;
    const ring = (p, a) => [0, 1, 2].map((k) => p[k] + r * (Math.cos(a) * e1[k] + Math.sin(a) * e2[k]));
    for (let i = 0; i < n; i++) {
      const a0 = (i / n) * TAU;
      const a1 = ((i + 1) / n) * TAU;
      this.quad(ring(a, a0), ring(b, a0), ring(b, a1), ring(a, a1), colour);
    }
  }

  // Bars along a polyline.
  path(points, width, colour, n = 5) {
    for (let k = 1; k < points.length; k++) this.bar(points[k - 1], points[k], width, colour, n);
  }

  // A path of 5 bars from a to b rising by `rise` in the middle, as a sine.
  arc(a, b, rise, width, colour) {
    const pts = [];
    for (let i = 0; i <= 5; i++) {
      const t = i / 5;
      pts.push([a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t + rise * Math.sin(Math.PI * t), a[2] + (b[2] - a[2]) * t]);
    }
    this.path(pts, width, colour);
  }

  // An axis-aligned box between two corners; `under` paints its underside as glass.
  box(min, max, colour, { under = false } = {}) {
    const [x0, y0, z0] = min;
    const [x1, y1, z1] = max;
    const v = (x, y, z) => [x, y, z];
    this.quad(v(x0, y1, z0), v(x0, y1, z1), v(x1, y1, z1), v(x1, y1, z0), colour);
    this.quad(v(x0, y0, z0), v(x1, y0, z0), v(x1, y0, z1), v(x0, y0, z1), under ? 'glass' : colour);
    this.quad(v(x0, y0, z0), v(x0, y0, z1), v(x0, y1, z1), v(x0, y1, z0), colour);
    this.quad(v(x1, y0, z0), v(x1, y1, z0), v(x1, y1, z1), v(x1, y0, z1), colour);
    this.quad(v(x0, y0, z0), v(x0, y1, z0), v(x1, y1, z0), v(x1, y0, z0), colour);
    this.quad(v(x0, y0, z1), v(x1, y0, z1), v(x1, y1, z1), v(x0, y1, z1), colour);
  }

  // A cast column of height H, base radius b and shaft radius s.
  column(H, b, s, colour, at = {}) {
    const profile = [[0, b], [0.12, b], [0.16, 0.82 * b], [0.5, 0.78 * b], [0.56, 0.6 * b], [0.8, 0.55 * b], [0.9, 1.5 * s], [1, 1.15 * s], [0.55 * H, s], [H - 0.25, 0.8 * s], [H - 0.18, 1.5 * s], [H - 0.1, 1.5 * s], [H, 0.9 * s]];
    this.lathe(profile, colour, { ...at, n: 8 });
  }

  // A six-sided lantern standing at height y: cup, glass, roof, ribs and an optional finial.
  lantern(y, r, g, colour, { x = 0, z = 0, finial = null } = {}) {
    const at = { x, z, n: 6 };
    this.lathe([[y - 0.06, 0.03], [y - 0.02, 0.55 * r], [y, 0.6 * r]], colour, at);
    this.lathe([[y, 0.55 * r], [y + g, r]], 'glass', at);
    this.lathe([[y + g, 1.22 * r], [y + g + 0.05, 1.12 * r], [y + g + 0.2, 0.4 * r], [y + g + 0.26, 0.34 * r], [y + g + 0.3, 0.12 * r], [y + g + 0.42, 0]], colour, at);
    if (finial) this.lathe([[y + g + 0.38, 0.035], [y + g + 0.46, 0.045], [y + g + 0.54, 0]], finial, { x, z, n: 6 });
    for (let i = 0; i < 6; i++) {
      const a = (i / 6) * TAU;
      const c = Math.cos(a);
      const s = -Math.sin(a);
      this.bar([x + 0.56 * r * c, y, z + 0.56 * r * s], [x + 1.02 * r * c, y + g, z + 1.02 * r * s], 0.022, colour, 4);
    }
    this.heads.push([x, y + g / 2, z]);
  }

  // A bell-shaped glass lamp sitting on a post top at y, with its metal crown.
  bell(y, r, h, colour, { x = 0, z = 0 } = {}) {
    const at = { x, z, n: 8 };
    this.lathe([[y, 0], [y, 0.45 * r], [y + 0.15 * h, 0.95 * r], [y + 0.45 * h, r], [y + 0.8 * h, 0.7 * r], [y + h, 0.35 * r]], 'glass', at);
    this.lathe([[y + h, 0.42 * r], [y + h + 0.06, 0.3 * r], [y + h + 0.12, 0]], colour, at);
    this.lathe([[y - 0.05, 0.3 * r], [y, 0.5 * r]], colour, at);
    this.heads.push([x, y + 0.45 * h, z]);
  }

  // A glass bowl hanging below a hook at height y: a short hook, a cap, the bowl.
  pendant(x, y, z, r, g, colour) {
    const at = { x, z, n: 8 };
    const capTop = y - 0.04;
    const glassTop = y - 0.1;
    this.bar([x, y, z], [x, capTop, z], 0.03, colour, 4);
    this.lathe([[glassTop, 0.7 * r], [capTop - 0.02, 0.45 * r], [capTop, 0.15 * r], [capTop, 0]], colour, at);
    this.lathe([[glassTop - g, 0], [glassTop - g, 0.25 * r], [glassTop - 0.75 * g, 0.85 * r], [glassTop - 0.3 * g, r], [glassTop, 0.7 * r]], 'glass', at);
    this.heads.push([x, glassTop - g / 2, z]);
  }

  // A flat head: a box of length along x, width along z, glass under it, its underside at y.
  flatHead(x, y, z, length, width, height, colour) {
    this.box([x - length / 2, y, z - width / 2], [x + length / 2, y + height, z + width / 2], colour, { under: true });
    this.heads.push([x, y - 0.01, z]);
  }
}

function cross(a, b) {
  return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
}
