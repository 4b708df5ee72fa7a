// Reader of baked world files (.ksw): a JSON header followed by packed little-endian sections.
// One plain module shared by the ride view, the map-picture job and the build worker.
//
// Bulk numbers come back as typed arrays copied out of the file, never as views onto it, so a
// result may be transferred to another thread without detaching the file's bytes. Building
// geometry comes back as small arrays of points: [x, y] for footprints, walls and sizes,
// [x, y, z] for roof surfaces.

export class WorldFileError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = 'WorldFileError';
  }
}

const MAGIC = 'KSW1';
const FORMAT_VERSION = 64;

const PROP_KINDS = ['conifer', 'broadleaf', 'wall', 'lamp', 'shrub', 'rock', 'furniture', 'fence'];
const COVER_CLASSES = ['water', 'wetland', 'forest', 'scrub', 'grass', 'farmland', 'bare', 'rock', 'snow', 'built', 'paved', 'sand', 'lawn', 'schist'];
const USE_CLASSES = new Set([
  'unknown', 'residential', 'house', 'apartments', 'mixed', 'commercial', 'office', 'retail', 'hospitality',
  'industrial', 'storage', 'civic', 'education', 'health', 'culture', 'worship', 'sport', 'ancillary', 'garage',
  'canopy', 'outbuilding', 'structure', 'tower', 'mast', 'chimney', 'crane', 'tank', 'grandstand', 'wall',
  'monument', 'bridge', 'waterworks',
]);
const USE_SOURCES = new Set(['cadastre', 'osm', 'generated', 'authored']);
const BANK_EDGES = new Set(['quay', 'natural', 'pitched_stone']);
const GIRDER_COLUMNS = new Set(['cast_iron', 'hartung', 'drum', 'pier']);
const GIRDER_SUPPORTS = new Set(['kerb', 'island', 'between']);
const PASSED_LISTS = ['corners', 'landmarks', 'bridges', 'weirs', 'streams', 'squares', 'lamp_plates', 'parks', 'railings'];

// Header keys the reader consumes; they never reach the result.
const COUNT_KEYS = [
  'tile_heights', 'tile_heights_pregrade', 'centreline_count', 'prop_count', 'prop_pits', 'cover_classes',
  'junction_polygon_position_counts', 'junction_polygon_index_counts', 'ridden_path_count',
  'pavement_position_counts', 'pavement_index_counts', 'pavement_outline_counts', 'distant_tree_counts',
  'kerb_point_counts', 'paving_cut_counts', 'town_ring_counts', 'green_ring_counts', 'building_geometry_counts',
];

const COVER_SIDE = 40;
const CHUNK_M = 250;
const LOOP_GAP_M = 25;

// Typed arrays follow the machine's byte order; the fast copies are only valid on little-endian machines.
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export { PROP_KINDS, COVER_CLASSES };

function fail(message) {
  return new WorldFileError(message);
}

function shown(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (value === undefined || Number.isNaN(value)) return String(value);
  return JSON.stringify(value) ?? String(value);
}

function list(holder, key) {
  const value = holder?.[key];
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw fail(`header key ${key} holds ${shown(value)}, which is not a list`);
  return value;
}

function isCount(value) {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0;
}

function count(key, value) {
  if (!isCount(value)) throw fail(`header key ${key} holds ${shown(value)}, which is not a count`);
  return value;
}

function scalarCount(header, key) {
  const value = header[key];
  return value === undefined ? 0 : count(key, value);
}

function countList(header, key) {
  const values = list(header, key);
  for (const value of values) count(key, value);
  return values;
}

function sum(values) {
  let total = 0;
  for (const value of values) total += value;
  return total;
}

function objectOf(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// Walks the building geometry counts as the reader will, to learn how many f64 values follow.
function buildingValueCount(buildings, counts) {
  let k = 0;
  let values = 0;
  const next = () => {
    if (k >= counts.length) throw fail('the building geometry counts end before the buildings do');
    return counts[k++];
  };
  for (const raw of buildings) {
    const building = objectOf(raw);
    values += 2 * next() + 5 * next() + 5 * next() + 4 * list(building, 'abutments').length;
    for (const rawPart of list(building, 'parts')) {
      const part = objectOf(rawPart);
      values += 2 * next();
      const r = next();
      if (r > 0) {
        const surfaces = r - 1;
        for (let s = 0; s < surfaces; s++) values += 3 * next();
        const holes = next();
        for (let h = 0; h < holes; h++) {
          const surface = next();
          if (surface >= surfaces) throw fail(`a roof hole cuts surface ${surface} of ${surfaces}`);
          values += 3 * next();
        }
      }
      values += 5 * next() + 5 * next() + 4 * list(part, 'abutments').length;
    }
  }
  if (k !== counts.length) {
    throw fail(`header declares ${counts.length} building geometry counts, ${counts.length - k} more than its ${buildings.length} buildings have`);
  }
  return values;
}

function useClass(value) {
  return USE_CLASSES.has(value) ? value : 'unknown';
}

// The byte reader over the sections; `at` is the offset of the next section.
class Sections {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = 0;
  }

  // Copies `n` values of a typed-array type: one copy of the bytes into a fresh buffer, which is
  // aligned, or one DataView read each on a big-endian machine.
  typed(Type, n, getter) {
    const size = Type.BYTES_PER_ELEMENT;
    let out;
    if (LITTLE_ENDIAN) {
      out = new Type(this.bytes.slice(this.at, this.at + n * size).buffer);
    } else {
      out = new Type(n);
      const view = this.view;
      for (let i = 0, p = this.at; i < n; i++, p += size) out[i] = view[getter](p, true);
    }
    this.at += n * size;
    return out;
  }

  f32(n) {
    return this.typed(Float32Array, n, 'getFloat32');
  }
  f64(n) {
    return this.typed(Float64Array, n, 'getFloat64');
  }
  u16(n) {
    return this.typed(Uint16Array, n, 'getUint16');
  }
  u32(n) {
    return this.typed(Uint32Array, n, 'getUint32');
  }
  u8(n) {
    const out = this.bytes.slice(this.at, this.at + n);
    this.at += n;
    return out;
  }
  skip(n) {
    this.at += n;
  }
}

function readTiles(sections, name, tiles, counts, keep) {
  const out = [];
  for (let i = 0; i < tiles.length; i++) {
    const tile = objectOf(tiles[i]);
    const cells = tile.cells;
    if (typeof cells !== 'number' || !Number.isInteger(cells) || cells < 1) {
      throw fail(`${name} tile ${i} declares ${plain(cells)} cells; it needs at least one`);
    }
    const needed = (cells + 1) * (cells + 1);
    if (needed !== counts[i]) {
      throw fail(`${name} tile ${i} declares ${cells} cells, so ${needed} heights, but holds ${counts[i]}`);
    }
    if (keep) out.push({ ...tile, heights: sections.f32(needed) });
    else sections.skip(4 * needed);
  }
  return out;
}

function readCentreline(sections, n) {
  const { view } = sections;
  const out = new Array(n);
  for (let i = 0, p = sections.at; i < n; i++, p += 32) {
    out[i] = { distance_m: view.getFloat64(p, true), x: view.getFloat64(p + 8, true), y: view.getFloat64(p + 16, true), z: view.getFloat64(p + 24, true) };
  }
  sections.skip(32 * n);
  return out;
}

function readProps(sections, n) {
  const { view, bytes } = sections;
  const out = new Array(n);
  for (let i = 0, p = sections.at; i < n; i++, p += 31) {
    const code = bytes[p];
    if (code >= PROP_KINDS.length) throw fail(`unknown prop kind code ${code}`);
    const flags = bytes[p + 29];
    const prop = {
      kind: PROP_KINDS[code],
      x: view.getFloat64(p + 1, true),
      z: view.getFloat64(p + 9, true),
      rotation: view.getFloat64(p + 17, true),
      scale: view.getFloat32(p + 25, true),
      surveyed: (flags & 1) !== 0,
      variant: bytes[p + 30],
    };
    if (flags & 2) prop.unseen = true;
    out[i] = prop;
  }
  sections.skip(31 * n);
  return out;
}

function attachPits(props, pits) {
  for (const entry of pits) {
    const index = entry?.prop;
    if (!Number.isInteger(index) || index < 0 || index >= props.length) {
      throw fail(`a tree pit names prop ${shown(index)} of ${props.length}`);
    }
    if (props[index].pit === undefined) {
      const { prop: _, ...pit } = entry;
      props[index].pit = pit;
    }
  }
}

function readRiddenPath(sections, n) {
  const { view } = sections;
  const columns = { distance_m: new Float32Array(n), x: new Float32Array(n), y: new Float32Array(n), z: new Float32Array(n), leeway_left_m: new Float32Array(n), leeway_right_m: new Float32Array(n) };
  const { distance_m, x, y, z, leeway_left_m, leeway_right_m } = columns;
  for (let i = 0, p = sections.at; i < n; i++, p += 24) {
    distance_m[i] = view.getFloat32(p, true);
    x[i] = view.getFloat32(p + 4, true);
    y[i] = view.getFloat32(p + 8, true);
    z[i] = view.getFloat32(p + 12, true);
    leeway_left_m[i] = view.getFloat32(p + 16, true);
    leeway_right_m[i] = view.getFloat32(p + 20, true);
  }
  sections.skip(24 * n);
  return columns;
}

function readPavementPositions(sections, chunk, n) {
  const b = sections.bytes;
  const positions = new Float32Array(3 * n);
  const parts = new Uint8Array(n);
  const pavings = new Uint8Array(n);
  const uvs = new Float32Array(2 * n);
  const x0 = chunk.chunk_x * CHUNK_M;
  const z0 = chunk.chunk_z * CHUNK_M;
  const base = Math.fround(chunk.height_base_m ?? 0);
  const step = Math.fround(chunk.height_step_m ?? 0);
  for (let i = 0, p = sections.at; i < n; i++, p += 11) {
    const a = (b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (b[p + 3] << 24)) >>> 0;
    const bb = b[p + 4] | (b[p + 5] << 8) | (b[p + 6] << 16);
    positions[3 * i] = x0 + (a & 0x3ffff) / 1024;
    positions[3 * i + 2] = z0 + ((a >>> 18) | ((bb & 0xf) << 14)) / 1024;
    positions[3 * i + 1] = base + ((bb >>> 4) & 0x3fff) * step;
    parts[i] = (bb >>> 18) & 7;
    pavings[i] = (bb >>> 21) & 7;
    uvs[2 * i] = (b[p + 7] | (b[p + 8] << 8)) / 256;
    uvs[2 * i + 1] = (b[p + 9] | (b[p + 10] << 8)) / 256;
  }
  sections.skip(11 * n);
  return { positions, parts, pavings, uvs };
}

function indexWidth(positions) {
  return positions < 65536 ? 2 : 4;
}

function readIndices(sections, n, width) {
  return width === 2 ? sections.u16(n) : sections.u32(n);
}

function readDistantTrees(sections, raw, n) {
  const { view, bytes } = sections;
  const entry = objectOf(raw);
  const { kind, tile_x, tile_z, span_m } = entry;
  const trees = {
    kind, tile_x, tile_z, span_m, count: n,
    x_m: new Float64Array(n), z_m: new Float64Array(n), scale: new Float32Array(n), yaw_rad: new Float32Array(n),
    broadleaf: new Uint8Array(n), variant: new Uint8Array(n), rank: new Uint8Array(n),
  };
  const xBase = tile_x * span_m;
  const zBase = tile_z * span_m;
  for (let i = 0, p = sections.at; i < n; i++, p += 8) {
    trees.x_m[i] = xBase + (view.getUint16(p, true) * span_m) / 65536;
    trees.z_m[i] = zBase + (view.getUint16(p + 2, true) * span_m) / 65536;
    trees.scale[i] = 1.1 + ((1.8 - 1.1) * bytes[p + 4]) / 255;
    trees.yaw_rad[i] = (bytes[p + 5] / 256) * 2 * Math.PI;
    trees.broadleaf[i] = bytes[p + 6] >> 7;
    trees.variant[i] = bytes[p + 6] & 0x7f;
    trees.rank[i] = bytes[p + 7];
  }
  sections.skip(8 * n);
  return trees;
}

function readKerbLine(sections, line, n) {
  const { view } = sections;
  const points = new Float64Array(3 * n);
  const upstand = new Float32Array(n);
  for (let i = 0, p = sections.at; i < n; i++, p += 28) {
    points[3 * i] = view.getFloat64(p, true);
    points[3 * i + 1] = view.getFloat64(p + 8, true);
    points[3 * i + 2] = view.getFloat64(p + 16, true);
    upstand[i] = view.getFloat32(p + 24, true);
  }
  sections.skip(28 * n);
  return { ...objectOf(line), points, upstand_m: upstand };
}

function readPavingCut(sections, cut, n) {
  const { view } = sections;
  const nodes = new Uint32Array(n);
  const ground = new Float32Array(n);
  for (let i = 0, p = sections.at; i < n; i++, p += 8) {
    nodes[i] = view.getUint32(p, true);
    ground[i] = view.getFloat32(p + 4, true);
  }
  sections.skip(8 * n);
  return { ...objectOf(cut), nodes, ground_m: ground };
}

function readAreas(sections, areas, ringCounts) {
  return areas.map((raw, i) => {
    const { holes: _, ...area } = objectOf(raw);
    const rings = ringCounts[i].map((n) => sections.f64(2 * n));
    area.outer = rings[0] ?? new Float64Array(0);
    if (rings.length > 1) area.holes = rings.slice(1);
    return area;
  });
}

// Reads the building geometry stream in the order the counts walk gives; counts were checked before.
function readBuildings(buildings, counts, values) {
  let k = 0;
  let v = 0;
  const next = () => counts[k++];
  const pair = () => [values[v++], values[v++]];
  const triple = () => [values[v++], values[v++], values[v++]];
  const points = (n, take) => {
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = take();
    return out;
  };
  const walls = (n) =>
    points(n, () => {
      const wall = [pair(), pair()];
      const third = values[v++];
      if (!Number.isNaN(third)) wall.push(third);
      return wall;
    });
  const sizes = (n) => points(n, () => [pair(), pair(), values[v++]]);
  const abutments = (holder) =>
    holder.abutments === undefined || holder.abutments === null
      ? undefined
      : holder.abutments.map((raw) => {
          const abutment = { ...objectOf(raw), from: pair(), to: pair() };
          if ('use_class' in abutment) abutment.use_class = useClass(abutment.use_class);
          return abutment;
        });
  const shape = (target, footprint, unseenWalls, apparentSizes) => {
    if (footprint.length > 0) target.footprint = footprint;
    if (unseenWalls.length > 0) target.unseen_walls = unseenWalls;
    if (apparentSizes.length > 0) target.apparent_sizes = apparentSizes;
  };

  return buildings.map((raw) => {
    const building = { ...objectOf(raw) };
    const footprint = points(next(), pair);
    const unseenWalls = walls(next());
    const apparentSizes = sizes(next());
    shape(building, footprint, unseenWalls, apparentSizes);
    const ownAbutments = abutments(building);
    if (ownAbutments) building.abutments = ownAbutments;
    if (building.parts !== undefined && building.parts !== null) {
      building.parts = building.parts.map((rawPart) => {
        const part = { ...objectOf(rawPart) };
        const partFootprint = points(next(), pair);
        const r = next();
        let roof;
        if (r > 0) {
          const surfaceCounts = points(r - 1, next);
          const holeCounts = points(next(), () => [next(), next()]);
          roof = { surfaces: surfaceCounts.map((n) => points(n, triple)) };
          if (holeCounts.length > 0) roof.holes = holeCounts.map(([surface, n]) => ({ surface, points: points(n, triple) }));
        }
        shape(part, partFootprint, walls(next()), sizes(next()));
        if (roof) part.roof = roof;
        const partAbutments = abutments(part);
        if (partAbutments) part.abutments = partAbutments;
        return part;
      });
    }
    building.use_class = useClass(building.use_class);
    if (!USE_SOURCES.has(building.use_source)) building.use_source = 'generated';
    return building;
  });
}

function checkWaterEdges(edges) {
  for (const edge of edges) {
    const kind = objectOf(edge).kind;
    if (!BANK_EDGES.has(kind)) throw fail(`unknown bank edge kind ${shown(kind)}`);
  }
}

function plain(value) {
  return typeof value === 'string' ? value : shown(value);
}

function readViaducts(viaducts) {
  return viaducts.map((raw) => {
    const viaduct = objectOf(raw);
    const spans = list(viaduct, 'girder_spans').map((rawSpan) => {
      const span = objectOf(rawSpan);
      if (span.columns !== undefined && !GIRDER_COLUMNS.has(span.columns)) {
        throw fail(`a girder span's columns are of no form this build knows: ${plain(span.columns)}`);
      }
      const supports = list(span, 'supports');
      for (const support of supports) {
        const kind = objectOf(support).kind;
        if (!GIRDER_SUPPORTS.has(kind)) throw fail(`a girder span's support line is of no kind this build knows: ${plain(kind)}`);
      }
      return { ...span, supports };
    });
    return {
      ...viaduct,
      crossings: list(viaduct, 'crossings'),
      units: list(viaduct, 'units'),
      fronts: list(viaduct, 'fronts'),
      girder_spans: spans,
    };
  });
}

// Lays the route's legs end to end from 0 m and maps invented-road pieces into route metres.
function buildRoute(raw) {
  const route = objectOf(raw);
  let total = 0;
  const legs = [];
  const stretches = [];
  for (const rawLeg of list(route, 'legs')) {
    const leg = { ...objectOf(rawLeg), invented_road: list(rawLeg, 'invented_road') };
    legs.push(leg);
    const s = Math.min(leg.from_arc_m, leg.to_arc_m);
    const e = Math.max(leg.from_arc_m, leg.to_arc_m);
    const reversed = leg.to_arc_m < leg.from_arc_m;
    const at = (h) => (reversed ? total + (e - h) : total + (h - s));
    const invented = leg.invented_road
      .map((piece) => {
        const a = at(piece.from_m);
        const b = at(piece.to_m);
        return { ...piece, from_m: Math.min(a, b), to_m: Math.max(a, b) };
      })
      .sort((p, q) => p.from_m - q.from_m);
    const stretch = { from_m: total, to_m: total + (e - s) };
    if (leg.way !== undefined) stretch.way = leg.way;
    Object.assign(stretch, { from_arc_m: s, to_arc_m: e, reversed, source: leg.source, invented_road: invented });
    if (leg.gap !== undefined) stretch.gap = leg.gap;
    stretches.push(stretch);
    total += e - s;
  }
  return { ...route, legs, stretches };
}

function toBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  return new Uint8Array(input);
}

// Reads a world file's bytes (ArrayBuffer or a view) into a ParsedWorld; throws WorldFileError.
// With `pregrade` false the pre-grading tiles are checked and their heights skipped.
export function parse_world(input, { pregrade = true } = {}) {
  const bytes = toBytes(input);
  if (bytes.length < 8) throw fail('not a world file: too short for a header');
  const magic = new TextDecoder('utf-8').decode(bytes.subarray(0, 4));
  if (magic !== MAGIC) throw fail(`not a world file: expected ${MAGIC}, found ${magic}`);
  const headerLength = new DataView(bytes.buffer, bytes.byteOffset, 8).getUint32(4, true);
  if (bytes.length < 8 + headerLength) {
    throw fail(`world file is truncated: header declares ${8 + headerLength} bytes, ${bytes.length} present`);
  }
  let parsedHeader;
  try {
    parsedHeader = JSON.parse(new TextDecoder('utf-8').decode(bytes.subarray(8, 8 + headerLength)));
  } catch (err) {
    throw new WorldFileError(err.message, { cause: err });
  }
  const header = objectOf(parsedHeader);

  if (header.format_version !== FORMAT_VERSION) {
    throw fail(`world declares format version ${plain(header.format_version)}, this build reads ${FORMAT_VERSION}`);
  }
  const riddenCount = scalarCount(header, 'ridden_path_count');
  if (riddenCount < 2) throw fail(`world carries ${riddenCount} ridden-path points; a format-64 world needs a ridden path`);

  // Each count list against its list, in the order the format gives.
  const matched = (countKey, listKey, message) => {
    const counts = countList(header, countKey);
    const items = list(header, listKey);
    if (counts.length !== items.length) throw fail(message(counts.length, items.length));
    return [counts, items];
  };
  const [tileHeights, terrain] = matched('tile_heights', 'terrain', (c, n) => `header declares ${c} tile height counts for ${n} tiles`);
  const [pregradeHeights, terrainPregrade] = matched('tile_heights_pregrade', 'terrain_pregrade', (c, n) => `header declares ${c} pre-grading tile height counts for ${n} pre-grading tiles`);
  const [coverCounts, cover] = matched('cover_classes', 'cover', (c, n) => `header declares ${c} cover class counts for ${n} cover tiles`);
  const [junctionPositions, junctions] = matched('junction_polygon_position_counts', 'junction_polygons', (c, n) => `header declares ${c} junction polygon position counts for ${n} junction polygons`);
  const [junctionIndices] = matched('junction_polygon_index_counts', 'junction_polygons', (c, n) => `header declares ${c} junction polygon index counts for ${n} junction polygons`);
  const pavements = list(header, 'pavements');
  const pavementPositions = countList(header, 'pavement_position_counts');
  const pavementIndices = countList(header, 'pavement_index_counts');
  if (pavementPositions.length !== pavements.length || pavementIndices.length !== pavements.length) {
    throw fail(`header declares ${pavementPositions.length} pavement position counts and ${pavementIndices.length} index counts for ${pavements.length} pavement chunks`);
  }
  const pavementOutlines = countList(header, 'pavement_outline_counts');
  if (pavementOutlines.length !== 0 && pavementOutlines.length !== pavements.length) {
    throw fail(`header declares ${pavementOutlines.length} pavement outline counts for ${pavements.length} pavement chunks`);
  }
  const [distantCounts, distant] = matched('distant_tree_counts', 'distant_trees', (c, n) => `header declares ${c} distant tree counts for ${n} distant tree lists`);
  const [kerbCounts, kerb] = matched('kerb_point_counts', 'kerb', (c, n) => `header declares ${c} kerb point counts for ${n}`);
  const [cutCounts, cuts] = matched('paving_cut_counts', 'paving_cut', (c, n) => `header declares ${c} paving cut counts for ${n}`);
  const ringLists = (countKey, listKey, name) => {
    const rings = list(header, countKey);
    const areas = list(header, listKey);
    if (rings.length !== areas.length) throw fail(`header declares ${rings.length} ${name} counts for ${areas.length}`);
    return [rings.map((entry) => {
      if (!Array.isArray(entry)) throw fail(`header key ${countKey} holds ${shown(entry)}, which is not a list`);
      for (const value of entry) count(countKey, value);
      return entry;
    }), areas];
  };
  const [townRings, town] = ringLists('town_ring_counts', 'town', 'town ring');
  const [greenRings, green] = ringLists('green_ring_counts', 'green', 'green ring');

  const buildings = list(header, 'buildings');
  const geometryCounts = countList(header, 'building_geometry_counts');
  if (buildings.length > 0 && geometryCounts.length === 0) {
    throw fail(`header declares no building geometry counts for ${buildings.length} buildings`);
  }
  const buildingValues = buildingValueCount(buildings, geometryCounts);

  const centrelineCount = scalarCount(header, 'centreline_count');
  const propCount = scalarCount(header, 'prop_count');
  let pavementBytes = 0;
  for (let i = 0; i < pavements.length; i++) {
    const outline = pavementOutlines.length ? pavementOutlines[i] : 0;
    pavementBytes += 11 * pavementPositions[i] + (pavementIndices[i] + 2 * outline) * indexWidth(pavementPositions[i]);
  }
  const expected = 8 + headerLength
    + 4 * sum(tileHeights) + 4 * sum(pregradeHeights)
    + 32 * centrelineCount + 31 * propCount + sum(coverCounts)
    + 12 * sum(junctionPositions) + 4 * sum(junctionIndices)
    + 24 * riddenCount + pavementBytes + 8 * sum(distantCounts)
    + 28 * sum(kerbCounts) + 8 * sum(cutCounts)
    + 16 * (sum(townRings.map(sum)) + sum(greenRings.map(sum)))
    + 8 * buildingValues;
  if (bytes.length < expected) throw fail(`world file is truncated: ${expected} bytes declared, ${bytes.length} present`);

  const sections = new Sections(bytes);
  sections.at = 8 + headerLength;
  const terrainTiles = readTiles(sections, 'terrain', terrain, tileHeights, true);
  const pregradeTiles = readTiles(sections, 'terrain_pregrade', terrainPregrade, pregradeHeights, pregrade);
  const centreline = readCentreline(sections, centrelineCount);
  const props = readProps(sections, propCount);
  attachPits(props, list(header, 'prop_pits'));
  const coverTiles = cover.map((tile, i) => ({ ...objectOf(tile), classes: sections.u8(coverCounts[i]) }));
  const junctionPolygons = junctions.map((polygon) => ({ ...objectOf(polygon) }));
  junctionPolygons.forEach((polygon, i) => (polygon.positions = sections.f32(3 * junctionPositions[i])));
  junctionPolygons.forEach((polygon, i) => (polygon.indices = sections.u32(junctionIndices[i])));
  const riddenPath = readRiddenPath(sections, riddenCount);

  const chunks = pavements.map((raw, i) => {
    const source = objectOf(raw);
    const chunk = {
      chunk_x: source.chunk_x,
      chunk_z: source.chunk_z,
      height_base_m: source.height_base_m ?? 0,
      height_step_m: source.height_step_m ?? 0,
    };
    Object.assign(chunk, readPavementPositions(sections, chunk, pavementPositions[i]));
    chunk.paving_table = list(source, 'paving_table');
    chunk.paved_ways = list(source, 'paved_ways');
    for (const key of ['tile', 'seen_index_count', 'seen_position_count']) {
      if (source[key] !== undefined) chunk[key] = source[key];
    }
    return chunk;
  });
  chunks.forEach((chunk, i) => (chunk.indices = readIndices(sections, pavementIndices[i], indexWidth(pavementPositions[i]))));
  chunks.forEach((chunk, i) => {
    const n = pavementOutlines.length ? pavementOutlines[i] : 0;
    if (n > 0) chunk.outline = readIndices(sections, 2 * n, indexWidth(pavementPositions[i]));
  });

  const distantTrees = distant.map((entry, i) => readDistantTrees(sections, entry, distantCounts[i]));
  const kerbLines = kerb.map((line, i) => readKerbLine(sections, line, kerbCounts[i]));
  const pavingCuts = cuts.map((cut, i) => readPavingCut(sections, cut, cutCounts[i]));
  const townAreas = readAreas(sections, town, townRings);
  const greenAreas = readAreas(sections, green, greenRings);
  const geometry = sections.f64(buildingValues);

  const world = { ...header };
  for (const key of COUNT_KEYS) delete world[key];
  world.buildings = readBuildings(buildings, geometryCounts, geometry);
  const waterEdges = list(header, 'water_edges');
  checkWaterEdges(waterEdges);
  world.viaducts = readViaducts(list(header, 'viaducts'));
  world.route = buildRoute(header.route);

  world.terrain = terrainTiles;
  world.terrain_pregrade = pregradeTiles;
  world.centreline = centreline;
  world.props = props;
  world.cover = coverTiles;
  world.junction_polygons = junctionPolygons;
  world.ridden_path = riddenPath;
  world.pavements = chunks;
  world.distant_trees = distantTrees;
  world.water_edges = waterEdges;
  for (const key of PASSED_LISTS) world[key] = list(header, key);
  if (header.park_life !== undefined) {
    const life = objectOf(header.park_life);
    world.park_life = { ...life, boats: list(life, 'boats'), moorings: list(life, 'moorings'), basking: list(life, 'basking') };
  }
  if (header.kerb !== undefined) world.kerb = kerbLines;
  if (header.paving_cut !== undefined) world.paving_cut = pavingCuts;
  if (header.town !== undefined) world.town = townAreas;
  if (header.green !== undefined) world.green = greenAreas;
  world.pavement_source = header.pavement_source ?? 'none';
  world.driving_side = header.driving_side ?? 'right';
  return world;
}

// The route's length in metres: the last stretch's end, else the last centreline distance, else 0.
export function world_route_length(world) {
  const stretches = world.route?.stretches ?? [];
  if (stretches.length > 0) return stretches[stretches.length - 1].to_m;
  const centreline = world.centreline ?? [];
  return centreline.length > 0 ? centreline[centreline.length - 1].distance_m : 0;
}

// Whether the centreline closes on itself: its ends lie within 25 m in the x–z plane.
export function world_loops(world) {
  const centreline = world.centreline ?? [];
  if (centreline.length < 2) return false;
  const first = centreline[0];
  const last = centreline[centreline.length - 1];
  return Math.hypot(last.x - first.x, last.z - first.z) <= LOOP_GAP_M;
}

// A route distance brought onto the route: wrapped round on a loop, clamped on an open route.
export function wrap_world_distance(world, distance) {
  const length = world_route_length(world);
  if (!(length > 0)) return 0;
  if (world_loops(world)) {
    const wrapped = distance % length;
    return wrapped < 0 ? wrapped + length : wrapped;
  }
  return Math.min(Math.max(distance, 0), length);
}
