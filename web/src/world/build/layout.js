// Reads the world's ways, water bodies, water edges and bridges out of the parsed header, which
// the world-file reader passes through untouched. One layout, read here only:
//
//   ways:        [{ id, class, points: [[x, z], ...], width_m: number or one per point, layer,
//                   tunnel, floating, in_paving, deleted: [[from_m, to_m]], tunnels: [[from_m, to_m]],
//                   and optionally surface ("asphalt", "gravel" or "cobbles"), red_surface,
//                   profile: [[along_m, height_m], ...], cross_slope (height per metre leftward),
//                   marked, bus_lanes: [{ side: "left" or "right", from_share, share, red }],
//                   kerbed: [[from_m, to_m]], unseen: [[from_m, to_m]] }]
//                 distances are metres along the way from its first point; route legs' `way`
//                 and bridge runs' `way` name a way by its `id`
//   route legs:  optionally marked: [[from_m, to_m]] in the leg's own metres, as invented_road is,
//                 and invented_road pieces optionally a surface (cobbles or gravel make a plaza)
//   water:       [{ level_m, polygon: [[x, z], ...], holes: [[[x, z], ...], ...] }]
//   water_edges: [{ kind, body, ring, from: { vertex, t }, to: { vertex, t } }]
//                 ring 0 is the body's polygon, ring n its hole n; a run goes forward along the ring
//   bridges:     [{ runs: [{ way, from_m, to_m, width_m }], beneath: { kind: "water", body } or
//                   { kind: "way", way } or absent, further keys }]
//   streams:     [{ points: [[x, z], ...], width_m, levels_m: [level, ...] one a point }]
//   weirs:       [{ line: [[x, z], [x, z]], upper_m, lower_m }]
//
// Each reader keeps its result per world, so every builder sees the same records.

const cache = new WeakMap();

function kept(world, name, read) {
  let entry = cache.get(world);
  if (!entry) cache.set(world, (entry = {}));
  if (!(name in entry)) entry[name] = read(world);
  return entry[name];
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function number(value, what) {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(`${what} is not a finite number: ${JSON.stringify(value) ?? 'absent'}`);
  return value;
}

function flag(value, what) {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw new Error(`${what} is not true or false: ${JSON.stringify(value)}`);
  return value;
}

function points(value, what) {
  if (!Array.isArray(value)) throw new Error(`${what} is not a list of [x, z] points`);
  return value.map((p, i) => {
    if (!Array.isArray(p) || p.length < 2) throw new Error(`${what} point ${i} is not an [x, z] pair`);
    return { x: number(p[0], `${what} point ${i} x`), z: number(p[1], `${what} point ${i} z`) };
  });
}

function spans(value, what) {
  if (value === undefined) return [];
  if (!Array.isArray(value)) throw new Error(`${what} is not a list of [from_m, to_m] spans`);
  return value.map((span, i) => {
    if (!Array.isArray(span) || span.length !== 2) throw new Error(`${what} span ${i} is not a [from_m, to_m] pair`);
    const a = number(span[0], `${what} span ${i} from_m`);
    const b = number(span[1], `${what} span ${i} to_m`);
    return [Math.min(a, b), Math.max(a, b)];
  });
}

function optionalFlag(value, what) {
  return value === undefined ? null : flag(value, what);
}

const SURFACES = ['asphalt', 'gravel', 'cobbles'];

function surface(value, what) {
  if (value === undefined) return null;
  if (!SURFACES.includes(value)) throw new Error(`${what} is not asphalt, gravel or cobbles: ${JSON.stringify(value)}`);
  return value;
}

function share(value, what) {
  const v = number(value, what);
  if (v < 0 || v > 1) throw new Error(`${what} is not a share between 0 and 1: ${v}`);
  return v;
}

// [[along_m, height_m], ...] with distances that only grow, or null.
function profile(value, what) {
  if (value === undefined) return null;
  if (!Array.isArray(value) || value.length === 0) throw new Error(`${what} is not a list of [along_m, height_m] pairs`);
  return value.map((pair, k) => {
    if (!Array.isArray(pair) || pair.length !== 2) throw new Error(`${what} point ${k} is not an [along_m, height_m] pair`);
    const along = number(pair[0], `${what} point ${k} along_m`);
    const height = number(pair[1], `${what} point ${k} height_m`);
    if (k > 0 && along <= value[k - 1][0]) throw new Error(`${what} point ${k} is not further along than point ${k - 1}`);
    return { along, height };
  });
}

function busLanes(value, what) {
  if (value === undefined) return [];
  if (!Array.isArray(value)) throw new Error(`${what} is not a list of lanes`);
  return value.map((lane, k) => {
    const at = `${what} lane ${k}`;
    if (!isObject(lane)) throw new Error(`${at} is not an object`);
    if (lane.side !== 'left' && lane.side !== 'right') throw new Error(`${at} side is not left or right: ${JSON.stringify(lane.side) ?? 'absent'}`);
    const from = lane.from_share === undefined ? 0 : share(lane.from_share, `${at} from_share`);
    const own = share(lane.share, `${at} share`);
    if (from + own > 1 + 1e-9) throw new Error(`${at} runs past the far side: from_share ${from} and share ${own}`);
    return { side: lane.side, fromShare: from, share: own, red: flag(lane.red, `${at} red`) };
  });
}

function listOf(world, key) {
  const value = world[key];
  if (value === undefined) return [];
  if (!Array.isArray(value)) throw new Error(`the world's ${key} is not a list`);
  return value;
}

function readWay(raw, i) {
  const what = `way ${i}`;
  if (!isObject(raw)) throw new Error(`${what} is not an object`);
  const id = number(raw.id, `${what} id`);
  if (typeof raw.class !== 'string') throw new Error(`${what} has no class`);
  const pts = points(raw.points, `${what}`);
  if (pts.length < 2) throw new Error(`${what} has ${pts.length} points; a way needs two or more`);
  let widths;
  if (Array.isArray(raw.width_m)) {
    if (raw.width_m.length !== pts.length) throw new Error(`${what} gives ${raw.width_m.length} widths for ${pts.length} points`);
    widths = raw.width_m.map((w, k) => number(w, `${what} width ${k}`));
  } else {
    const w = number(raw.width_m, `${what} width_m`);
    widths = pts.map(() => w);
  }
  if (widths.some((w) => w < 0)) throw new Error(`${what} has a negative width`);
  // Metres along the way at each point.
  const along = new Float64Array(pts.length);
  for (let k = 1; k < pts.length; k++) along[k] = along[k - 1] + Math.hypot(pts[k].x - pts[k - 1].x, pts[k].z - pts[k - 1].z);
  return {
    index: i,
    id,
    cls: raw.class.endsWith('_link') ? raw.class.slice(0, -5) : raw.class,
    points: pts,
    widths,
    along,
    layer: raw.layer === undefined ? 0 : number(raw.layer, `${what} layer`),
    tunnel: flag(raw.tunnel, `${what} tunnel`),
    floating: flag(raw.floating, `${what} floating`),
    inPaving: flag(raw.in_paving, `${what} in_paving`),
    deleted: spans(raw.deleted, `${what} deleted`),
    tunnels: spans(raw.tunnels, `${what} tunnels`),
    surface: surface(raw.surface, `${what} surface`),
    redSurface: flag(raw.red_surface, `${what} red_surface`),
    profile: profile(raw.profile, `${what} profile`),
    crossSlope: raw.cross_slope === undefined ? 0 : number(raw.cross_slope, `${what} cross_slope`),
    marked: optionalFlag(raw.marked, `${what} marked`),
    busLanes: busLanes(raw.bus_lanes, `${what} bus_lanes`),
    kerbed: spans(raw.kerbed, `${what} kerbed`),
    unseen: spans(raw.unseen, `${what} unseen`),
  };
}

// The ways, each with its points, widths per point and metres along it; `byId` maps ids to ways.
export function world_ways(world) {
  return kept(world, 'ways', () => {
    const ways = listOf(world, 'ways').map(readWay);
    const byId = new Map();
    for (const way of ways) {
      if (byId.has(way.id)) throw new Error(`two ways share the id ${way.id}`);
      byId.set(way.id, way);
    }
    return { ways, byId };
  });
}

// The route's stretches as the world-file reader laid them, each with its `marked` spans mapped
// into route metres: [{ ...stretch, index, marked: [[from_m, to_m]] }].
export function world_route(world) {
  return kept(world, 'route', () => {
    const legs = world.route?.legs ?? [];
    return (world.route?.stretches ?? []).map((stretch, i) => {
      const what = `route leg ${i}`;
      const at = (h) => (stretch.reversed ? stretch.from_m + (stretch.to_arc_m - h) : stretch.from_m + (h - stretch.from_arc_m));
      const marked = spans(legs[i]?.marked, `${what} marked`).map(([a, b]) => [Math.min(at(a), at(b)), Math.max(at(a), at(b))]);
      // A piece's surface is the world's own word ("track" on an arena); only cobbles and gravel make a plaza.
      (stretch.invented_road ?? []).forEach((piece, k) => {
        if (piece?.surface !== undefined && typeof piece.surface !== 'string') throw new Error(`${what} invented_road piece ${k} surface is not a text: ${JSON.stringify(piece.surface)}`);
      });
      return { ...stretch, index: i, marked };
    });
  });
}

// Forgets what the readers kept for a world whose records were edited.
export function forget_layout(world) {
  cache.delete(world);
}

// The water bodies: { index, level, rings: [polygon, ...holes], box: { x0, z0, x1, z1 } or null }.
// A polygon of fewer than three points holds no water, and has no box.
export function world_water(world) {
  return kept(world, 'water', () =>
    listOf(world, 'water').map((raw, i) => {
      const what = `water body ${i}`;
      if (!isObject(raw)) throw new Error(`${what} is not an object`);
      const level = number(raw.level_m, `${what} level_m`);
      const outline = points(raw.polygon, `${what} polygon`);
      const holes = raw.holes === undefined ? [] : (Array.isArray(raw.holes) ? raw.holes : [raw.holes]).map((h, k) => points(h, `${what} hole ${k + 1}`));
      const rings = [outline, ...holes];
      let box = null;
      if (outline.length >= 3) {
        box = { x0: Infinity, z0: Infinity, x1: -Infinity, z1: -Infinity };
        for (const p of outline) {
          box.x0 = Math.min(box.x0, p.x);
          box.z0 = Math.min(box.z0, p.z);
          box.x1 = Math.max(box.x1, p.x);
          box.z1 = Math.max(box.z1, p.z);
        }
      }
      return { index: i, level, rings, box };
    }),
  );
}

// The streams: { index, points, width, levels } with two or more points and one level each.
export function world_streams(world) {
  return kept(world, 'streams', () =>
    listOf(world, 'streams').map((raw, i) => {
      const what = `stream ${i}`;
      if (!isObject(raw)) throw new Error(`${what} is not an object`);
      const pts = points(raw.points, `${what} points`);
      if (pts.length < 2) throw new Error(`${what} has ${pts.length} points; a stream needs two or more`);
      const width = number(raw.width_m, `${what} width_m`);
      if (width <= 0) throw new Error(`${what} width_m is not above 0: ${width}`);
      if (!Array.isArray(raw.levels_m) || raw.levels_m.length !== pts.length) throw new Error(`${what} levels_m is not one level a point`);
      const levels = raw.levels_m.map((v, k) => number(v, `${what} level ${k}`));
      return { index: i, points: pts, width, levels };
    }),
  );
}

// The weirs: { index, line: [a, b], upper, lower }, the upper level at or above the lower.
export function world_weirs(world) {
  return kept(world, 'weirs', () =>
    listOf(world, 'weirs').map((raw, i) => {
      const what = `weir ${i}`;
      if (!isObject(raw)) throw new Error(`${what} is not an object`);
      const line = points(raw.line, `${what} line`);
      if (line.length !== 2) throw new Error(`${what} line has ${line.length} points; a weir runs between two`);
      const upper = number(raw.upper_m, `${what} upper_m`);
      const lower = number(raw.lower_m, `${what} lower_m`);
      if (lower > upper) throw new Error(`${what} lower_m ${lower} lies above its upper_m ${upper}`);
      return { index: i, line, upper, lower };
    }),
  );
}

function ringPlace(raw, ring, what) {
  if (!isObject(raw)) throw new Error(`${what} is not a { vertex, t } place`);
  const vertex = number(raw.vertex, `${what} vertex`);
  if (!Number.isInteger(vertex) || vertex < 0 || vertex >= ring.length) throw new Error(`${what} names vertex ${vertex} of a ring of ${ring.length}`);
  const t = raw.t === undefined ? 0 : number(raw.t, `${what} t`);
  if (t < 0 || t > 1) throw new Error(`${what} t ${t} lies outside 0 to 1`);
  return { vertex, t };
}

// The water edges with their body and ring checked: { kind, body, ring, from, to }.
export function world_water_edges(world) {
  return kept(world, 'waterEdges', () => {
    const bodies = world_water(world);
    return listOf(world, 'water_edges').map((raw, i) => {
      const what = `water edge ${i}`;
      const body = number(raw.body, `${what} body`);
      if (!Number.isInteger(body) || body < 0 || body >= bodies.length) throw new Error(`${what} names water body ${body}, but the world has ${bodies.length}`);
      const ring = raw.ring === undefined ? 0 : number(raw.ring, `${what} ring`);
      const rings = bodies[body].rings;
      if (!Number.isInteger(ring) || ring < 0 || ring >= rings.length) throw new Error(`${what} names ring ${ring} of water body ${body}, which has ${rings.length}`);
      return { kind: raw.kind, body, ring, from: ringPlace(raw.from, rings[ring], `${what} from`), to: ringPlace(raw.to, rings[ring], `${what} to`) };
    });
  });
}

// The bridges: { index, runs: [{ way, from, to, width }], beneathWater: body index or null }.
// A run's width is its own `width_m`, else the way's widest point along the run.
export function world_bridges(world) {
  return kept(world, 'bridges', () => {
    const { byId } = world_ways(world);
    const bodies = world_water(world);
    return listOf(world, 'bridges').map((raw, i) => {
      const what = `bridge ${i}`;
      if (!isObject(raw)) throw new Error(`${what} is not an object`);
      const runs = (raw.runs ?? []).map((run, j) => {
        const way = byId.get(run?.way);
        if (!way) throw new Error(`${what} run ${j} names way ${JSON.stringify(run?.way)}, which the world lacks`);
        const a = number(run.from_m, `${what} run ${j} from_m`);
        const b = number(run.to_m, `${what} run ${j} to_m`);
        const from = Math.min(a, b);
        const to = Math.max(a, b);
        let width = run.width_m === undefined ? null : number(run.width_m, `${what} run ${j} width_m`);
        if (width === null) {
          width = 0;
          for (let k = 0; k < way.points.length; k++) if (way.along[k] >= from - 1e-9 && way.along[k] <= to + 1e-9) width = Math.max(width, way.widths[k]);
          if (width === 0) width = Math.max(...way.widths);
        }
        return { way, from, to, width };
      });
      let beneathWater = null;
      if (isObject(raw.beneath) && raw.beneath.kind === 'water') {
        const body = number(raw.beneath.body, `${what} beneath body`);
        if (!Number.isInteger(body) || body < 0 || body >= bodies.length) throw new Error(`${what} lies over water body ${body}, but the world has ${bodies.length}`);
        beneathWater = body;
      }
      return { index: i, runs, beneathWater };
    });
  });
}

// The part of a way's polyline between two distances along it, as points.
export function way_stretch(way, from, to) {
  const out = [];
  const { points: pts, along } = way;
  const at = (d) => {
    for (let k = 1; k < pts.length; k++) {
      if (d <= along[k] || k === pts.length - 1) {
        const len = along[k] - along[k - 1];
        const t = len > 0 ? Math.min(1, Math.max(0, (d - along[k - 1]) / len)) : 0;
        return { x: pts[k - 1].x + (pts[k].x - pts[k - 1].x) * t, z: pts[k - 1].z + (pts[k].z - pts[k - 1].z) * t };
      }
    }
    return { ...pts[0] };
  };
  out.push(at(from));
  for (let k = 0; k < pts.length; k++) if (along[k] > from && along[k] < to) out.push({ ...pts[k] });
  out.push(at(to));
  return out;
}
