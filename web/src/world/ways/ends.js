// How the ends of the ways meet: the world's junction polygons with their outlines, the nodes the
// ways share, and the one rule that says whether an end is cut, level or continuing.

const NODE_CM = 100;
// An end this close outside a junction's outline still belongs to it.
const JUNCTION_REACH_M = 1;

export const nodeKey = (x, z) => `${Math.round(x * NODE_CM)}:${Math.round(z * NODE_CM)}`;

// The junction polygons as outlines: [{ index, record, ways (Set of ids, or null), positions,
// indices, edges: [[ax, az, bx, bz]], centre: { x, z } }]. A record that holds no triangle is left out.
export function junctionOutlines(world) {
  const out = [];
  (world.junction_polygons ?? []).forEach((record, index) => {
    const positions = record.positions ?? [];
    const indices = record.indices ?? [];
    if (indices.length < 3) return;
    const count = new Map();
    for (let t = 0; t + 2 < indices.length; t += 3) {
      for (const [a, b] of [[indices[t], indices[t + 1]], [indices[t + 1], indices[t + 2]], [indices[t + 2], indices[t]]]) {
        const key = a < b ? `${a}:${b}` : `${b}:${a}`;
        const seen = count.get(key);
        count.set(key, seen ? { ...seen, n: seen.n + 1 } : { a, b, n: 1 });
      }
    }
    const edges = [...count.values()].filter((e) => e.n === 1).map(({ a, b }) => [positions[3 * a], positions[3 * a + 2], positions[3 * b], positions[3 * b + 2]]);
    let cx = 0;
    let cz = 0;
    const n = positions.length / 3;
    for (let k = 0; k < n; k++) {
      cx += positions[3 * k] / n;
      cz += positions[3 * k + 2] / n;
    }
    let x0 = Infinity;
    let z0 = Infinity;
    let x1 = -Infinity;
    let z1 = -Infinity;
    for (let k = 0; k < n; k++) {
      x0 = Math.min(x0, positions[3 * k]);
      x1 = Math.max(x1, positions[3 * k]);
      z0 = Math.min(z0, positions[3 * k + 2]);
      z1 = Math.max(z1, positions[3 * k + 2]);
    }
    out.push({ index, record, ways: Array.isArray(record.ways) ? new Set(record.ways) : null, positions, indices, edges, centre: { x: cx, z: cz }, box: { x0, z0, x1, z1 } });
  });
  return out;
}

const BUCKET_M = 32;
const grids = new WeakMap();

// The junctions whose outline, widened by the reach, may hold (x, z), from 32 m buckets.
function junctionsNear(junctions, x, z) {
  let grid = grids.get(junctions);
  if (!grid) {
    grid = new Map();
    for (const j of junctions) {
      const { x0, z0, x1, z1 } = j.box;
      for (let bx = Math.floor((x0 - JUNCTION_REACH_M) / BUCKET_M); bx <= Math.floor((x1 + JUNCTION_REACH_M) / BUCKET_M); bx++) {
        for (let bz = Math.floor((z0 - JUNCTION_REACH_M) / BUCKET_M); bz <= Math.floor((z1 + JUNCTION_REACH_M) / BUCKET_M); bz++) {
          const key = `${bx}:${bz}`;
          if (!grid.has(key)) grid.set(key, []);
          grid.get(key).push(j);
        }
      }
    }
    grids.set(junctions, grid);
  }
  return grid.get(`${Math.floor(x / BUCKET_M)}:${Math.floor(z / BUCKET_M)}`) ?? [];
}

function insideTriangles(j, x, z) {
  const p = j.positions;
  const i = j.indices;
  for (let t = 0; t + 2 < i.length; t += 3) {
    const [ax, az, bx, bz, cx, cz] = [p[3 * i[t]], p[3 * i[t] + 2], p[3 * i[t + 1]], p[3 * i[t + 1] + 2], p[3 * i[t + 2]], p[3 * i[t + 2] + 2]];
    const d1 = (x - bx) * (az - bz) - (ax - bx) * (z - bz);
    const d2 = (x - cx) * (bz - cz) - (bx - cx) * (z - cz);
    const d3 = (x - ax) * (cz - az) - (cx - ax) * (z - az);
    const neg = d1 < 0 || d2 < 0 || d3 < 0;
    const pos = d1 > 0 || d2 > 0 || d3 > 0;
    if (!(neg && pos)) return true;
  }
  return false;
}

function edgeDistance([ax, az, bx, bz], x, z) {
  const ex = bx - ax;
  const ez = bz - az;
  const len2 = ex * ex + ez * ez;
  const s = len2 > 0 ? Math.min(1, Math.max(0, ((x - ax) * ex + (z - az) * ez) / len2)) : 0;
  return Math.hypot(x - (ax + ex * s), z - (az + ez * s));
}

// Where segment q→p crosses an edge: the share along q→p, or null.
function crossing([ax, az, bx, bz], q, p) {
  const rx = p.x - q.x;
  const rz = p.z - q.z;
  const sx = bx - ax;
  const sz = bz - az;
  const den = rx * sz - rz * sx;
  if (Math.abs(den) < 1e-12) return null;
  const t = ((ax - q.x) * sz - (az - q.z) * sx) / den;
  const u = ((ax - q.x) * rz - (az - q.z) * rx) / den;
  return t >= 0 && t <= 1 && u >= 0 && u <= 1 ? t : null;
}

// Every way's point keys: node key → [{ way, k }].
export function wayNodes(ways) {
  const nodes = new Map();
  for (const way of ways) {
    way.points.forEach((p, k) => {
      const key = nodeKey(p.x, p.z);
      if (!nodes.has(key)) nodes.set(key, []);
      nodes.get(key).push({ way, k });
    });
  }
  return nodes;
}

// The two ends of a way: [start, end], each { kind, node, junction, cut }.
//   cut:        the end lies in a junction polygon that names the way (or names none), within 1 m
//               of its outline; the cut is the direction of the outline edge the way's last
//               segment crosses going in (the nearest edge when it crosses none), so the ribbon
//               ends square to the junction's edge and the polygon's fill covers the rest;
//   continuing: another way shares the end's point and no junction is there: a bend between
//               two ways, drawn with the joint as inside one way;
//   level:      neither, a free end.
export function wayEnds(way, { junctions, nodes }) {
  const pts = way.points;
  return [0, pts.length - 1].map((k) => {
    const p = pts[k];
    const q = pts[k === 0 ? 1 : k - 1];
    const node = nodeKey(p.x, p.z);
    for (const j of junctionsNear(junctions, p.x, p.z)) {
      if (j.ways && !j.ways.has(way.id)) continue;
      const inside = insideTriangles(j, p.x, p.z) || j.edges.some((e) => edgeDistance(e, p.x, p.z) <= JUNCTION_REACH_M);
      if (!inside) continue;
      let best = null;
      let bestT = -Infinity;
      for (const e of j.edges) {
        const t = crossing(e, q, p);
        if (t !== null && t > bestT) {
          bestT = t;
          best = e;
        }
      }
      if (!best) best = j.edges.reduce((a, e) => (edgeDistance(e, p.x, p.z) < edgeDistance(a, p.x, p.z) ? e : a));
      const len = Math.hypot(best[2] - best[0], best[3] - best[1]);
      const cut = len > 0 ? { x: (best[2] - best[0]) / len, z: (best[3] - best[1]) / len } : null;
      return { kind: 'cut', node, junction: j, cut };
    }
    const others = (nodes.get(node) ?? []).filter((n) => n.way !== way);
    return { kind: others.length > 0 ? 'continuing' : 'level', node, junction: null, cut: null };
  });
}
