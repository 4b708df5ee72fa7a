// Test fixture writer: packs a world file in memory from a small description, following the
// format's layout tables on its own (it shares nothing with the page's reader).
//
// A description holds the section contents under their header names, and any other header key
// as it should appear. Section contents:
//   terrain, terrain_pregrade: tiles with `heights` (array or typed array) and their header keys
//   centreline: [{ distance_m, x, y, z }]
//   props: [{ kind (name or code), x, z, rotation, scale, surveyed, unseen, variant }]
//   cover: tiles with `classes` (codes)
//   junction_polygons: [{ positions: [x, y, z, ...], indices: [...] }]
//   ridden_path: [{ distance_m, x, y, z, leeway_left_m, leeway_right_m }]
//   pavements: chunks with `points` [{ x_code, z_code, height_code, part, paving, u, v }], `indices`,
//     optional `outline` (flat pairs) and their header keys
//   distant_trees: lists with `trees` [{ x, z, scale, yaw, broadleaf, variant, rank }] (the stored codes)
//   kerb: lines with `points` [{ x, y, z, upstand_m }]
//   paving_cut: cuts with `nodes` [{ node, ground_m }]
//   town, green: areas with `rings` [[[x, y], ...], ...], the outer ring first
//   buildings: with `footprint`, `unseen_walls`, `apparent_sizes`, `abutments` (each with `from`, `to`),
//     `parts` (the same, plus `roof` { surfaces: [[[x, y, z], ...]], holes: [{ surface, points }] })
// Ways, water bodies, water edges and bridges are header keys, written as given, in the layout that
// src/world/build/layout.js reads (tests/ksw/ground.js builds a world with all four).
// Knobs for broken files: `counts` (header keys set after the counts are worked out), `omit`
// (header keys removed), `magic`, `header_text` (the header's bytes as given), `extra` (bytes
// appended after the last section).

const PROP_CODES = { conifer: 0, broadleaf: 1, wall: 2, lamp: 3, shrub: 4, rock: 5, furniture: 6, fence: 7 };

const SECTION_KEYS = new Set([
  'terrain', 'terrain_pregrade', 'centreline', 'props', 'cover', 'junction_polygons', 'ridden_path',
  'pavements', 'distant_trees', 'kerb', 'paving_cut', 'town', 'green', 'buildings',
  'counts', 'omit', 'magic', 'header_text', 'extra',
]);

class Sink {
  constructor() {
    this.buffer = new ArrayBuffer(1 << 16);
    this.view = new DataView(this.buffer);
    this.length = 0;
  }
  room(n) {
    if (this.length + n <= this.buffer.byteLength) return;
    let size = this.buffer.byteLength * 2;
    while (size < this.length + n) size *= 2;
    const grown = new ArrayBuffer(size);
    new Uint8Array(grown).set(new Uint8Array(this.buffer, 0, this.length));
    this.buffer = grown;
    this.view = new DataView(grown);
  }
  u8(v) {
    this.room(1);
    this.view.setUint8(this.length, v);
    this.length += 1;
  }
  u16(v) {
    this.room(2);
    this.view.setUint16(this.length, v, true);
    this.length += 2;
  }
  u32(v) {
    this.room(4);
    this.view.setUint32(this.length, v, true);
    this.length += 4;
  }
  f32(v) {
    this.room(4);
    this.view.setFloat32(this.length, v, true);
    this.length += 4;
  }
  f64(v) {
    this.room(8);
    this.view.setFloat64(this.length, v, true);
    this.length += 8;
  }
  raw(bytes) {
    this.room(bytes.length);
    new Uint8Array(this.buffer, this.length, bytes.length).set(bytes);
    this.length += bytes.length;
  }
  bytes() {
    return new Uint8Array(this.buffer.slice(0, this.length));
  }
}

function bits(value, width, what) {
  if (!Number.isInteger(value) || value < 0 || value >= 2 ** width) {
    throw new Error(`${what} ${value} does not fit in ${width} bits`);
  }
  return value;
}

function without(object, ...keys) {
  const copy = { ...object };
  for (const key of keys) delete copy[key];
  return copy;
}

// Writes the section bodies and works out the header's count keys; `marks` records each section's start.
function body(desc, header, sink, marks) {
  const mark = (name) => marks.push({ name, at: sink.length });

  for (const [name, countKey] of [['terrain', 'tile_heights'], ['terrain_pregrade', 'tile_heights_pregrade']]) {
    mark(name);
    const tiles = desc[name] ?? [];
    header[countKey] = tiles.map((tile) => tile.heights.length);
    header[name] = tiles.map((tile) => without(tile, 'heights'));
    for (const tile of tiles) for (const h of tile.heights) sink.f32(h);
  }

  mark('centreline');
  const centreline = desc.centreline ?? [];
  header.centreline_count = centreline.length;
  for (const p of centreline) {
    sink.f64(p.distance_m);
    sink.f64(p.x);
    sink.f64(p.y);
    sink.f64(p.z);
  }

  mark('props');
  const props = desc.props ?? [];
  header.prop_count = props.length;
  for (const prop of props) {
    sink.u8(typeof prop.kind === 'number' ? prop.kind : PROP_CODES[prop.kind]);
    sink.f64(prop.x);
    sink.f64(prop.z);
    sink.f64(prop.rotation ?? 0);
    sink.f32(prop.scale ?? 1);
    sink.u8((prop.surveyed ? 1 : 0) | (prop.unseen ? 2 : 0));
    sink.u8(prop.variant ?? 0);
  }

  mark('cover');
  const cover = desc.cover ?? [];
  header.cover_classes = cover.map((tile) => tile.classes.length);
  header.cover = cover.map((tile) => without(tile, 'classes'));
  for (const tile of cover) for (const c of tile.classes) sink.u8(c);

  const polygons = desc.junction_polygons ?? [];
  header.junction_polygons = polygons.map((p) => without(p, 'positions', 'indices'));
  header.junction_polygon_position_counts = polygons.map((p) => p.positions.length / 3);
  header.junction_polygon_index_counts = polygons.map((p) => p.indices.length);
  mark('junction positions');
  for (const p of polygons) for (const v of p.positions) sink.f32(v);
  mark('junction indices');
  for (const p of polygons) for (const i of p.indices) sink.u32(i);

  mark('ridden path');
  const ridden = desc.ridden_path ?? [];
  header.ridden_path_count = ridden.length;
  for (const p of ridden) {
    for (const key of ['distance_m', 'x', 'y', 'z', 'leeway_left_m', 'leeway_right_m']) sink.f32(p[key] ?? 0);
  }

  const chunks = desc.pavements ?? [];
  header.pavements = chunks.map((c) => without(c, 'points', 'indices', 'outline'));
  header.pavement_position_counts = chunks.map((c) => c.points.length);
  header.pavement_index_counts = chunks.map((c) => c.indices.length);
  header.pavement_outline_counts = chunks.some((c) => c.outline) ? chunks.map((c) => (c.outline ?? []).length / 2) : [];
  const wide = (c) => c.points.length >= 65536;
  const index = (c, i) => (wide(c) ? sink.u32(i) : sink.u16(i));
  mark('pavement positions');
  for (const c of chunks) {
    for (const p of c.points) {
      const x = bits(p.x_code, 18, 'pavement x code');
      const z = bits(p.z_code, 18, 'pavement z code');
      const h = bits(p.height_code ?? 0, 14, 'pavement height code');
      const part = bits(p.part ?? 0, 3, 'pavement part');
      const paving = bits(p.paving ?? 0, 3, 'pavement paving');
      // A: x in bits 0-17, the low 14 bits of z above it; B: z's high 4 bits, height, part, paving.
      const a = (x | ((z & 0x3fff) << 18)) >>> 0;
      const b = (z >>> 14) | (h << 4) | (part << 18) | (paving << 21);
      sink.u32(a);
      sink.u16(b & 0xffff);
      sink.u8(b >>> 16);
      sink.u16(bits(p.u ?? 0, 16, 'pavement u'));
      sink.u16(bits(p.v ?? 0, 16, 'pavement v'));
    }
  }
  mark('pavement indices');
  for (const c of chunks) for (const i of c.indices) index(c, i);
  mark('pavement outlines');
  for (const c of chunks) for (const i of c.outline ?? []) index(c, i);

  mark('distant trees');
  const distant = desc.distant_trees ?? [];
  header.distant_trees = distant.map((list) => without(list, 'trees'));
  header.distant_tree_counts = distant.map((list) => list.trees.length);
  for (const list of distant) {
    for (const t of list.trees) {
      sink.u16(t.x);
      sink.u16(t.z);
      sink.u8(t.scale ?? 0);
      sink.u8(t.yaw ?? 0);
      sink.u8((t.broadleaf ? 128 : 0) | (t.variant ?? 0));
      sink.u8(t.rank ?? 0);
    }
  }

  if (desc.kerb !== undefined) {
    header.kerb = desc.kerb.map((line) => without(line, 'points'));
    header.kerb_point_counts = desc.kerb.map((line) => line.points.length);
  }
  mark('kerbs');
  for (const line of desc.kerb ?? []) {
    for (const p of line.points) {
      sink.f64(p.x);
      sink.f64(p.y);
      sink.f64(p.z);
      sink.f32(p.upstand_m);
    }
  }

  if (desc.paving_cut !== undefined) {
    header.paving_cut = desc.paving_cut.map((cut) => without(cut, 'nodes'));
    header.paving_cut_counts = desc.paving_cut.map((cut) => cut.nodes.length);
  }
  mark('paving cuts');
  for (const cut of desc.paving_cut ?? []) {
    for (const n of cut.nodes) {
      sink.u32(n.node);
      sink.f32(n.ground_m);
    }
  }

  for (const name of ['town', 'green']) {
    mark(`${name} rings`);
    if (desc[name] === undefined) continue;
    header[name] = desc[name].map((area) => without(area, 'rings'));
    header[`${name}_ring_counts`] = desc[name].map((area) => area.rings.map((ring) => ring.length));
    for (const area of desc[name]) {
      for (const ring of area.rings) {
        for (const [x, y] of ring) {
          sink.f64(x);
          sink.f64(y);
        }
      }
    }
  }

  mark('building geometry');
  if (desc.buildings !== undefined) writeBuildings(desc.buildings, header, sink);
}

function writeBuildings(buildings, header, sink) {
  const counts = [];
  const pointList = (points) => {
    for (const point of points) for (const v of point) sink.f64(v);
  };
  const walls = (list) => {
    for (const [from, to, third] of list) {
      pointList([from, to]);
      sink.f64(third === undefined ? NaN : third);
    }
  };
  const sizes = (list) => {
    for (const [from, to, value] of list) {
      pointList([from, to]);
      sink.f64(value);
    }
  };
  const abutments = (list) => {
    for (const a of list) pointList([a.from, a.to]);
  };
  const headerOf = (thing) => {
    const entry = without(thing, 'footprint', 'unseen_walls', 'apparent_sizes', 'roof', 'parts');
    if (thing.abutments) entry.abutments = thing.abutments.map((a) => without(a, 'from', 'to'));
    return entry;
  };

  header.buildings = buildings.map((building) => {
    const entry = headerOf(building);
    if (building.parts) entry.parts = building.parts.map(headerOf);
    return entry;
  });
  for (const building of buildings) {
    const footprint = building.footprint ?? [];
    const unseen = building.unseen_walls ?? [];
    const apparent = building.apparent_sizes ?? [];
    counts.push(footprint.length, unseen.length, apparent.length);
    pointList(footprint);
    walls(unseen);
    sizes(apparent);
    abutments(building.abutments ?? []);
    for (const part of building.parts ?? []) {
      const partFootprint = part.footprint ?? [];
      counts.push(partFootprint.length);
      pointList(partFootprint);
      if (part.roof) {
        const { surfaces, holes = [] } = part.roof;
        counts.push(surfaces.length + 1, ...surfaces.map((s) => s.length), holes.length);
        for (const hole of holes) counts.push(hole.surface, hole.points.length);
        for (const surface of surfaces) pointList(surface);
        for (const hole of holes) pointList(hole.points);
      } else {
        counts.push(0);
      }
      const partUnseen = part.unseen_walls ?? [];
      const partApparent = part.apparent_sizes ?? [];
      counts.push(partUnseen.length, partApparent.length);
      walls(partUnseen);
      sizes(partApparent);
      abutments(part.abutments ?? []);
    }
  }
  header.building_geometry_counts = counts;
}

// The file's bytes and where each section starts: { bytes, marks: [{ name, at }], headerEnd }.
export function layoutWorld(desc) {
  const header = { format_version: 64 };
  for (const [key, value] of Object.entries(desc)) if (!SECTION_KEYS.has(key)) header[key] = value;
  const sections = new Sink();
  const marks = [];
  body(desc, header, sections, marks);
  Object.assign(header, desc.counts ?? {});
  for (const key of desc.omit ?? []) delete header[key];

  const text = new TextEncoder().encode(desc.header_text ?? JSON.stringify(header));
  const out = new Sink();
  out.raw(new TextEncoder().encode(desc.magic ?? 'KSW1').subarray(0, 4));
  out.u32(text.length);
  out.raw(text);
  const headerEnd = out.length;
  out.raw(sections.bytes());
  for (let i = 0; i < (desc.extra ?? 0); i++) out.u8(0xa5);
  return { bytes: out.bytes(), marks: marks.map((m) => ({ name: m.name, at: headerEnd + m.at })), headerEnd };
}

export function writeWorld(desc) {
  return layoutWorld(desc).bytes;
}

// The smallest description of a world the reader accepts: a ridden path of two points.
export function minimalWorld(extra = {}) {
  return {
    ridden_path: [
      { distance_m: 0, x: 0, y: 0, z: 0, leeway_left_m: 2, leeway_right_m: 2 },
      { distance_m: 10, x: 10, y: 0, z: 0, leeway_left_m: 2, leeway_right_m: 2 },
    ],
    ...extra,
  };
}
