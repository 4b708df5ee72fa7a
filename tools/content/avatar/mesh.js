// A small mesh builder: vertices with named attributes, quad grids swept along paths, and
// normals summed over faces (welded by position so seams shade as one surface).

import { Vector3 } from 'three';

export class MeshBuilder {
  // attrs: custom attribute name → component count (e.g. { _kit_region: 1 }).
  constructor(name, attrs, { skinned = false, uv = false } = {}) {
    this.name = name;
    this.attrs = { ...attrs };
    this.skinned = skinned;
    this.hasUv = uv;
    this.positions = [];
    this.uvs = [];
    this.joints = [];
    this.weights = [];
    this.custom = Object.fromEntries(Object.keys(attrs).map((k) => [k, []]));
    this.indices = [];
  }

  get vertexCount() {
    return this.positions.length / 3;
  }

  get triangleCount() {
    return this.indices.length / 3;
  }

  // v: { p: Vector3|[x,y,z], uv, joints: [4], weights: [4], and one value (or array) per custom attribute }
  vertex(v) {
    const p = Array.isArray(v.p) ? v.p : [v.p.x, v.p.y, v.p.z];
    this.positions.push(p[0], p[1], p[2]);
    if (this.hasUv) this.uvs.push(...(v.uv ?? [0, 0]));
    if (this.skinned) {
      this.joints.push(...(v.joints ?? [0, 0, 0, 0]));
      this.weights.push(...(v.weights ?? [1, 0, 0, 0]));
    }
    for (const [k, n] of Object.entries(this.attrs)) {
      const value = v[k];
      if (value === undefined) throw new Error(`mesh ${this.name}: a vertex has no ${k}`);
      const list = n === 1 ? [value] : value;
      if (list.length !== n) throw new Error(`mesh ${this.name}: ${k} needs ${n} values`);
      this.custom[k].push(...list);
    }
    return this.vertexCount - 1;
  }

  tri(a, b, c) {
    this.indices.push(a, b, c);
  }

  // A grid of (nu + 1) × (nv + 1) vertices from fn(u, v) with u, v in [0, 1]; quads become two
  // triangles. A closed u repeats its first column at u = 1 (same position, own uv).
  grid(nu, nv, fn) {
    const base = this.vertexCount;
    for (let j = 0; j <= nv; j += 1) for (let i = 0; i <= nu; i += 1) this.vertex(fn(i / nu, j / nv, i, j));
    const row = nu + 1;
    for (let j = 0; j < nv; j += 1) {
      for (let i = 0; i < nu; i += 1) {
        const a = base + j * row + i;
        this.tri(a, a + 1, a + row + 1);
        this.tri(a, a + row + 1, a + row);
      }
    }
  }

  // A fan closing a ring of vertices (indices in order) around a centre vertex.
  fan(centre, ring, flip = false) {
    for (let i = 0; i + 1 < ring.length; i += 1) {
      if (flip) this.tri(centre, ring[i + 1], ring[i]);
      else this.tri(centre, ring[i], ring[i + 1]);
    }
  }

  // Face normals summed per position, so duplicated seam vertices share one normal.
  normals() {
    const n = this.vertexCount;
    const key = (i) => `${Math.round(this.positions[3 * i] * 1e6)},${Math.round(this.positions[3 * i + 1] * 1e6)},${Math.round(this.positions[3 * i + 2] * 1e6)}`;
    const groups = new Map();
    const groupOf = new Int32Array(n);
    for (let i = 0; i < n; i += 1) {
      const k = key(i);
      if (!groups.has(k)) groups.set(k, groups.size);
      groupOf[i] = groups.get(k);
    }
    const sums = new Float64Array(groups.size * 3);
    const p = (i) => new Vector3(this.positions[3 * i], this.positions[3 * i + 1], this.positions[3 * i + 2]);
    for (let t = 0; t < this.indices.length; t += 3) {
      const [a, b, c] = [this.indices[t], this.indices[t + 1], this.indices[t + 2]];
      const pa = p(a);
      const f = p(b).sub(pa).cross(p(c).sub(pa));
      for (const v of [a, b, c]) {
        const g = groupOf[v] * 3;
        sums[g] += f.x;
        sums[g + 1] += f.y;
        sums[g + 2] += f.z;
      }
    }
    const out = new Float32Array(n * 3);
    for (let i = 0; i < n; i += 1) {
      const g = groupOf[i] * 3;
      const len = Math.hypot(sums[g], sums[g + 1], sums[g + 2]) || 1;
      out[3 * i] = sums[g] / len;
      out[3 * i + 1] = (len === 1 && sums[g] === 0 ? 1 : sums[g + 1] / len);
      out[3 * i + 2] = sums[g + 2] / len;
    }
    return out;
  }
}

// Frames along a polyline by parallel transport: for each point its tangent, normal and binormal.
export function transportFrames(points, firstNormal = null) {
  const pts = points.map((q) => (Array.isArray(q) ? new Vector3(...q) : q.clone()));
  const tangents = pts.map((q, i) => {
    const a = pts[Math.max(0, i - 1)];
    const b = pts[Math.min(pts.length - 1, i + 1)];
    return b.clone().sub(a).normalize();
  });
  let normal = firstNormal ? new Vector3(...firstNormal) : null;
  if (!normal || Math.abs(normal.dot(tangents[0])) > 0.99) {
    normal = Math.abs(tangents[0].y) < 0.9 ? new Vector3(0, 1, 0) : new Vector3(0, 0, 1);
  }
  normal = normal.clone().sub(tangents[0].clone().multiplyScalar(normal.dot(tangents[0]))).normalize();
  const frames = [];
  for (let i = 0; i < pts.length; i += 1) {
    if (i > 0) {
      const t = tangents[i];
      normal = normal.clone().sub(t.clone().multiplyScalar(normal.dot(t)));
      if (normal.lengthSq() < 1e-12) normal = frames[i - 1].normal.clone();
      normal.normalize();
    }
    frames.push({ point: pts[i], tangent: tangents[i], normal, binormal: tangents[i].clone().cross(normal).normalize() });
  }
  return frames;
}

// A polyline resampled to `count` points evenly by length.
export function resample(points, count) {
  const pts = points.map((q) => (Array.isArray(q) ? new Vector3(...q) : q.clone()));
  const cum = [0];
  for (let i = 1; i < pts.length; i += 1) cum.push(cum[i - 1] + pts[i].distanceTo(pts[i - 1]));
  const total = cum[cum.length - 1];
  const out = [];
  let k = 0;
  for (let i = 0; i < count; i += 1) {
    const d = (total * i) / (count - 1);
    while (k < pts.length - 2 && cum[k + 1] < d) k += 1;
    const span = cum[k + 1] - cum[k];
    out.push(pts[k].clone().lerp(pts[k + 1], span > 0 ? (d - cum[k]) / span : 0));
  }
  return out;
}

// A tube swept along points: section(s, a) gives the [across, up] offset in the frame at share s
// along and angle a round; attrs(s, a, point) the vertex's other attributes.
export function sweep(builder, points, around, section, attrs, { capStart = false, capEnd = false, firstNormal = null, arc = [0, Math.PI * 2] } = {}) {
  const frames = transportFrames(points, firstNormal);
  const last = frames.length - 1;
  const at = (j, i) => {
    const f = frames[j];
    const s = last > 0 ? j / last : 0;
    const a = arc[0] + (i / around) * (arc[1] - arc[0]);
    const [x, y] = section(s, a);
    const p = f.point.clone().addScaledVector(f.normal, x).addScaledVector(f.binormal, y);
    return { p, ...attrs(s, a, p, f) };
  };
  builder.grid(around, last, (u, v, i, j) => at(j, i));
  const cap = (j, flip) => {
    const f = frames[j];
    const s = last > 0 ? j / last : 0;
    const centre = builder.vertex({ p: f.point.clone(), ...attrs(s, arc[0], f.point, f) });
    const ring = [];
    for (let i = 0; i <= around; i += 1) ring.push(builder.vertex(at(j, i)));
    builder.fan(centre, ring, flip);
  };
  if (capStart) cap(0, false);
  if (capEnd) cap(last, true);
  return frames;
}

export const v3 = (x, y, z) => new Vector3(x, y, z);
