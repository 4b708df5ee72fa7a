// The "pavement" job: one baked pavement chunk split into a pavement mesh and an apron mesh, with
// per-vertex material codes, smooth normals merged across seams, and compact indices.

import { BufferAttribute, BufferGeometry } from 'three';

export const PART_TOP = 0;
export const PART_EDGING = 2;
export const PART_APRON = 3;
export const PART_KERBSTONE = 4;

// [x, y, z, radius] of a position array, by three.js as on every side.
export function bounding_sphere(positions) {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.computeBoundingSphere();
  const { center, radius } = geometry.boundingSphere;
  return [center.x, center.y, center.z, radius];
}

// 16-bit indices for a mesh of fewer than 65535 vertices, else 32-bit.
function compactIndices(list, vertexCount) {
  return vertexCount < 65535 ? Uint16Array.from(list) : Uint32Array.from(list);
}

// Packs unit-or-not normals as 16-bit × 32767; a zero normal points up.
function packNormals(sums, count) {
  const out = new Int16Array(3 * count);
  for (let v = 0; v < count; v++) {
    const x = sums[3 * v];
    const y = sums[3 * v + 1];
    const z = sums[3 * v + 2];
    const length = Math.hypot(x, y, z);
    if (!(length > 0)) {
      out[3 * v + 1] = 32767;
      continue;
    }
    out[3 * v] = Math.round((x / length) * 32767);
    out[3 * v + 1] = Math.round((y / length) * 32767);
    out[3 * v + 2] = Math.round((z / length) * 32767);
  }
  return out;
}

function mesh(chunk, triangles, colourOf, withUvs) {
  const { positions: source, uvs: sourceUvs, indices } = chunk;
  const newOf = new Map();
  const order = [];
  const list = new Array(triangles.length * 3);
  let at = 0;
  for (const t of triangles) {
    for (let k = 0; k < 3; k++) {
      const v = indices[3 * t + k];
      let n = newOf.get(v);
      if (n === undefined) {
        n = order.length;
        newOf.set(v, n);
        order.push(v);
      }
      list[at++] = n;
    }
  }
  const count = order.length;
  const positions = new Float32Array(3 * count);
  const colors = new Uint8Array(3 * count);
  const uvs = new Float32Array(2 * count);
  order.forEach((v, n) => {
    positions.set(source.subarray(3 * v, 3 * v + 3), 3 * n);
    colors.set(colourOf(v), 3 * n);
    if (withUvs) uvs.set(sourceUvs.subarray(2 * v, 2 * v + 2), 2 * n);
  });

  const sums = new Float64Array(3 * count);
  for (let i = 0; i < list.length; i += 3) {
    const [a, b, c] = [list[i], list[i + 1], list[i + 2]];
    const ux = positions[3 * b] - positions[3 * a];
    const uy = positions[3 * b + 1] - positions[3 * a + 1];
    const uz = positions[3 * b + 2] - positions[3 * a + 2];
    const wx = positions[3 * c] - positions[3 * a];
    const wy = positions[3 * c + 1] - positions[3 * a + 1];
    const wz = positions[3 * c + 2] - positions[3 * a + 2];
    const nx = uy * wz - uz * wy;
    const ny = uz * wx - ux * wz;
    const nz = ux * wy - uy * wx;
    for (const v of [a, b, c]) {
      sums[3 * v] += nx;
      sums[3 * v + 1] += ny;
      sums[3 * v + 2] += nz;
    }
  }
  // Seams: red-coded vertices at exactly one position share the sum of their normals.
  const groups = new Map();
  for (let v = 0; v < count; v++) {
    if (colors[3 * v] !== 255) continue;
    const key = `${positions[3 * v]},${positions[3 * v + 1]},${positions[3 * v + 2]}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(v);
  }
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const s = [0, 0, 0];
    for (const v of group) for (let k = 0; k < 3; k++) s[k] += sums[3 * v + k];
    for (const v of group) sums.set(s, 3 * v);
  }
  return { material: 0, positions, colors, uvs, normals: packNormals(sums, count), indices: compactIndices(list, count) };
}

// The "pavement" job: the request's own chunk, else the world's; no chunk gives no delivery.
export function build_pavement(context, request, now = () => performance.now()) {
  const started = now();
  const chunk = request.chunk ?? context.pavement(request.chunk_x, request.chunk_z, request.tile ?? 0);
  if (!chunk) return undefined;
  const layers = new Map(request.layers ?? []);
  const { parts, pavings, indices } = chunk;
  const table = chunk.paving_table ?? [];
  const seen = request.seenOnly === true;
  const indexCount = Math.min(indices.length, seen ? (chunk.seen_index_count ?? indices.length) : indices.length);
  const positionCount = Math.min(parts.length, seen ? (chunk.seen_position_count ?? parts.length) : parts.length);

  const pavement = [];
  const apron = [];
  for (let t = 0; 3 * t + 2 < indexCount; t++) {
    const a = indices[3 * t];
    const b = indices[3 * t + 1];
    const c = indices[3 * t + 2];
    if (a >= positionCount || b >= positionCount || c >= positionCount) continue;
    (parts[a] === PART_APRON ? apron : pavement).push(t);
  }

  const withTable = table.length > 0;
  const pavementColour = withTable
    ? (v) => {
        const part = parts[v];
        const layer = layers.get(table[pavings[v]]);
        return [part === PART_TOP || part === PART_KERBSTONE ? 255 : 0, layer === undefined ? 255 : layer, part === PART_KERBSTONE ? 0 : 255];
      }
    : (v) => (parts[v] === PART_TOP ? [255, 255, 255] : [0, 0, 0]);
  const white = () => [255, 255, 255];

  const kinds = [];
  const meshes = [];
  if (pavement.length > 0) {
    kinds.push('pavement');
    meshes.push(mesh(chunk, pavement, pavementColour, withTable));
  }
  if (apron.length > 0) {
    kinds.push('apron');
    meshes.push(mesh(chunk, apron, white, false));
  }
  if (meshes.length === 0) return undefined;
  return { kinds, meshes, spheres: meshes.map((m) => bounding_sphere(m.positions)), ms: now() - started };
}
