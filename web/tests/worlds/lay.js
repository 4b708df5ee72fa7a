// Small drawing aids for the fixture worlds: a seeded hash, polylines sampled by distance, height
// and cover tiles filled from a function, rectangles and rings. Deterministic throughout; no reader
// code is used, so a fixture states what the format's tables say and nothing the page computes.

// An integer hash in [0, 1) for a fixture's own variety; each fixture names its salts.
export function mix(i, salt) {
  let h = Math.imul((i + 1) ^ Math.imul(salt, 0x9e3779b1), 2654435761) >>> 0;
  h ^= h >>> 15;
  h = Math.imul(h, 2246822519) >>> 0;
  h ^= h >>> 13;
  return h / 4294967296;
}

// Rounded to the centimetre, so a fixture's numbers read back as they were written.
export const cm = (v) => Math.round(v * 100) / 100;

// The polyline's length and the point `d` metres along it, with its heading.
export function along(points, d) {
  let total = 0;
  for (let i = 1; i < points.length; i++) {
    const [ax, az] = points[i - 1];
    const [bx, bz] = points[i];
    const len = Math.hypot(bx - ax, bz - az);
    if (d <= total + len || i === points.length - 1) {
      const t = len > 0 ? Math.min(1, Math.max(0, (d - total) / len)) : 0;
      return { x: ax + (bx - ax) * t, z: az + (bz - az) * t, dx: (bx - ax) / len, dz: (bz - az) / len };
    }
    total += len;
  }
  return { x: points[0][0], z: points[0][1], dx: 1, dz: 0 };
}

export function lengthOf(points) {
  let total = 0;
  for (let i = 1; i < points.length; i++) total += Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  return total;
}

// Samples every `step` metres (and the last point): [{ distance_m, x, z, dx, dz }].
export function sample(points, step) {
  const length = lengthOf(points);
  const out = [];
  const n = Math.ceil(length / step);
  for (let k = 0; k <= n; k++) {
    const d = Math.min(length, k * step);
    out.push({ distance_m: d, ...along(points, d) });
  }
  return out;
}

export function heightTile(kind, tileX, tileZ, cells, spacing, height) {
  const g = cells + 1;
  const heights = new Float32Array(g * g);
  for (let r = 0; r < g; r++) for (let k = 0; k < g; k++) heights[r * g + k] = height((tileX * cells + k) * spacing, (tileZ * cells + r) * spacing);
  return { kind, cells, spacing_m: spacing, tile_x: tileX, tile_z: tileZ, heights };
}

// A 40 × 40 cover tile whose class codes come from `classAt(x, z)` at each cell's centre.
export function coverTile(kind, tileX, tileZ, cell, classAt) {
  const classes = new Uint8Array(1600);
  for (let cz = 0; cz < 40; cz++) {
    for (let cx = 0; cx < 40; cx++) classes[cz * 40 + cx] = classAt((tileX * 40 + cx + 0.5) * cell, (tileZ * 40 + cz + 0.5) * cell);
  }
  return { kind, tile_x: tileX, tile_z: tileZ, cell_m: cell, classes };
}

export const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

// A ring of n points round (cx, cz), counter-clockwise seen from above.
export function ring(cx, cz, radius, n, wobble = 0) {
  return Array.from({ length: n }, (_, i) => {
    const a = (i / n) * Math.PI * 2;
    const r = radius * (1 + wobble * Math.sin(3 * a + 0.7));
    return [cm(cx + r * Math.cos(a)), cm(cz + r * Math.sin(a))];
  });
}

// The centreline and the ridden path of a route along `points`, sampled every `step` metres;
// `height(x, z, d)` gives each point's y.
export function ridden(points, { step = 2, leeway = 3, height }) {
  const samples = sample(points, step);
  return {
    length: samples[samples.length - 1].distance_m,
    centreline: samples.map((p) => ({ distance_m: p.distance_m, x: p.x, y: height(p.x, p.z, p.distance_m), z: p.z })),
    ridden_path: samples.map((p) => ({ distance_m: p.distance_m, x: p.x, y: height(p.x, p.z, p.distance_m), z: p.z, leeway_left_m: leeway, leeway_right_m: leeway })),
  };
}

// Tiles of one kind covering a box of world metres.
export function tilesOver(kind, [x0, z0, x1, z1], cells, spacing, height) {
  const size = cells * spacing;
  const tiles = [];
  for (let tz = Math.floor(z0 / size); tz * size < z1; tz++) for (let tx = Math.floor(x0 / size); tx * size < x1; tx++) tiles.push(heightTile(kind, tx, tz, cells, spacing, height));
  return tiles;
}

export const COVER_CLASSES = ['water', 'wetland', 'forest', 'scrub', 'grass', 'farmland', 'bare', 'rock', 'snow', 'built', 'paved', 'sand', 'lawn', 'schist'];
export const code = (name) => COVER_CLASSES.indexOf(name);
