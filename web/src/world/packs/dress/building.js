// Dressing a building: its figures, its parts, walls from the footprint with storeys and bays
// of windows, doors and shopfronts, a plinth and parapet, and a flat or pitched roof, all written
// into the material slots of the pack's index. A building that takes a facade template (at
// "standard" and "rich") is dressed by it, under a flat roof that may carry a mansard.

import { groupByte, lightingGroupOf, shopfrontGroupOf } from '../../buildings/windowLook.js';
import { classStyle } from '../classes.js';
import { H, draw, seedOf } from '../hash.js';
import { atlasGlazings } from '../paint.js';
import { doorStyleOf, groundUseOf, heightOf, parapetOf, windowStyleOf } from '../rules.js';
import { SALTS } from '../salts.js';
import { gableRoof, gableRulesOf } from '../gables.js';
import { frontageOf } from '../frontage.js';
import { laidCodeOf, laysWalls, markLaid } from '../laid.js';
import { chooseTemplate } from '../templates/choose.js';
import { zoneOf } from '../zones.js';
import { roofCoverOf } from '../roofs.js';
import { arcadeOf, ARCADE_MAX_M, dome, dressFacade, insetRing, mansard, mansardAllowed } from './facade.js';
import { centroid, face, flat, normalOf, outward, quad, signedArea } from './geometry.js';

const FIGURE_HALF_M = 0.25;
const SHOPFRONT_BASE_M = 0.05;
const PANE_OUT_M = 0.02;

const near = (a, b, tol) => Math.hypot(a[0] - b[0], a[1] - b[1]) <= tol;

// Whether the wall a → b is one of `walls` ([from, to, ...]) either way round.
const onList = (walls, a, b, tol) => (walls ?? []).some(([p, q]) => (near(p, a, tol) && near(q, b, tol)) || (near(p, b, tol) && near(q, a, tol)));

// The walls of a ring with their place: abutting neighbours and (when unseen buildings are
// skipped) unseen walls are left out.
// With `firewalls`, a wall whose abutting neighbour gives its height is kept from that height up
// (its `from`), as the neighbour hides it only to its top.
export function planWalls(holder, ring, { tolerance, skipUnseen, firewalls = false }) {
  const out = [];
  const abutments = holder.abutments ?? [];
  for (let i = 0; i < ring.length; i++) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    const length = Math.hypot(b[0] - a[0], b[1] - a[1]);
    if (length < 1e-6) continue;
    const neighbour = abutments.find((n) => onList([[n.from, n.to]], a, b, tolerance));
    if (neighbour) {
      if (firewalls && Number.isFinite(neighbour.height_m)) out.push({ edge: i, a, b, length, from: neighbour.height_m });
      continue;
    }
    if (skipUnseen && onList(holder.unseen_walls, a, b, tolerance)) continue;
    out.push({ edge: i, a, b, length });
  }
  return out;
}

// A pane's seed and tint bytes from its building, part, ring, edge, floor and flat.
export function paneBytes(seed, part, ring, edge, floor, flatIndex) {
  let v = seed;
  for (const k of [part, ring, edge, floor, flatIndex]) v = H((v ^ Math.imul(k + 1, 0x9e3779b1)) | 0, 2 ** 31);
  return [H(v ^ SALTS.paneSeed, 256), H(v ^ SALTS.paneTint, 256)];
}

const pick = (list, seed, salt) => (list && list.length > 0 ? list[draw(seed, salt, list.length)] : null);

// The decisions of one building (or part) in a pack; the roof's cover follows the zone it stands in.
export function decide(pack, building, holder = building, zone = null) {
  const seed = seedOf(building.osm_id ?? 0);
  const style = classStyle(pack, building.use_class, building.form);
  const windowIndex = windowStyleOf(style, seed);
  const windowStyle = pack.windowStyles[windowIndex] ?? null;
  const outlierShare = style.outlierShare || pack.outlierShare || 0;
  const outliers = style.outlierPalette ?? pack.outlierPalette;
  const outlier = Array.isArray(outliers) && outliers.length > 0 && draw(seed, SALTS.outlierRoll, 1000) < Math.round(outlierShare * 1000);
  const palette = style.wallPalette ?? [];
  // Which of the class's wall colours it drew (none for an outlier), for the templates' fits.
  const wallIndex = outlier || palette.length === 0 ? null : draw(seed, SALTS.wallKind, palette.length);
  const roof = roofCoverOf(pack, seed, zone);
  const wallColour = (outlier ? pick(outliers, seed, SALTS.outlierPick) : palette[wallIndex]) ?? [0.85, 0.85, 0.85];
  return {
    seed,
    style,
    windowIndex,
    windowStyle,
    doorIndex: doorStyleOf(style, seed),
    groundUse: style.openings === 'windows' ? groundUseOf(pack, style, seed) : null,
    height: heightOf(holder, style, seed),
    parapet: building.roof_shape && building.roof_shape !== 'flat' ? 0 : parapetOf(style.parapetRange, seed),
    wallColour,
    wallIndex,
    roofColour: roof.colour,
    roofCover: roof.cover,
    outlier,
  };
}

// The wall slot: the window style's surface, or the class's surface for "blank" openings.
function wallSlotOf(index, d) {
  if (d.style.openings !== 'windows') {
    const cls = d.style.chain.find((c) => index.classWall[c] !== undefined);
    return cls !== undefined ? index.classWall[cls] : index.wall(d.style.wallSurface);
  }
  return index.styleWall[d.windowIndex] ?? index.wall(d.windowStyle?.surface ?? d.style.wallSurface);
}

function drawFigures(sink, building, slot, base) {
  const bucket = sink.bucket(slot);
  for (const f of building.figures ?? []) {
    const [x, z] = f.position ?? [f.x, f.z];
    if (!Number.isFinite(x) || !Number.isFinite(z)) continue;
    const ring = [[x - FIGURE_HALF_M, z - FIGURE_HALF_M], [x + FIGURE_HALF_M, z - FIGURE_HALF_M], [x + FIGURE_HALF_M, z + FIGURE_HALF_M], [x - FIGURE_HALF_M, z + FIGURE_HALF_M]];
    const y0 = base + (f.base_m ?? 0);
    const y1 = base + (f.top_m ?? 1.8);
    const colour = f.colour ?? [0.5, 0.5, 0.5];
    for (let i = 0; i < 4; i++) quad(bucket, ring[i], ring[(i + 1) % 4], 0, 2 * FIGURE_HALF_M, y0, y1, colour);
    flat(bucket, ring, y1, colour);
  }
}

// Storey floors: the ground storey is groundStoreyRatio storeys high; the rest as many as fit.
export function storeysOf(height, storeyH, groundRatio) {
  const ground = storeyH * groundRatio;
  if (height < ground) return [{ y: 0, h: height, ground: true }];
  const out = [{ y: 0, h: ground, ground: true }];
  for (let y = ground; y + storeyH <= height + 1e-6; y += storeyH) out.push({ y, h: storeyH, ground: false });
  return out;
}

function glazingUv(cells, cell) {
  return [cell / cells, 1, (cell + 1) / cells, 0];
}

// One opening: the reveal (at "standard" and above), a cill and lintel, and the pane.
function opening(ctx, wall, p0, p1, y0, y1, { cell, key, size, reveal, cill, lintel }) {
  const { sink, slots, colour, rich } = ctx;
  const n = normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1]);
  const depth = rich ? reveal : 0;
  if (depth > 0) {
    // The wall is one unbroken face, so the reveal stands out from it as a deep surround with
    // the pane at its back, on the wall's face.
    const walls = sink.bucket(slots.wall);
    const along = [(wall.b[0] - wall.a[0]) / wall.length, (wall.b[1] - wall.a[1]) / wall.length];
    const at = (p, y, out) => [wall.a[0] + along[0] * p + n[0] * out, y, wall.a[1] + along[1] * p + n[2] * out];
    const shade = colour.map((c) => c * 0.8);
    face(walls, [at(p0, y0, 0), at(p0, y1, 0), at(p0, y1, depth), at(p0, y0, depth)], shade, [along[0], 0, along[1]]);
    face(walls, [at(p1, y0, 0), at(p1, y0, depth), at(p1, y1, depth), at(p1, y1, 0)], shade, [-along[0], 0, -along[1]]);
    face(walls, [at(p0, y1, 0), at(p1, y1, 0), at(p1, y1, depth), at(p0, y1, depth)], shade, [0, -1, 0]);
    face(walls, [at(p0, y0, 0), at(p0, y0, depth), at(p1, y0, depth), at(p1, y0, 0)], shade, [0, 1, 0]);
    if (cill) {
      const out = depth + ctx.pack.cillProjectionM;
      face(walls, [at(p0 - 0.05, y0, out), at(p0 - 0.05, y0, 0), at(p1 + 0.05, y0, 0), at(p1 + 0.05, y0, out)], colour, [0, 1, 0]);
      quad(walls, wall.a, wall.b, p0 - 0.05, p1 + 0.05, y0 - 0.08, y0, colour, { out, n, uw: ctx.uw, vh: ctx.vh });
    }
    if (lintel) quad(walls, wall.a, wall.b, p0 - 0.1, p1 + 0.1, y1, y1 + 0.18, colour.map((c) => c * 0.92), { out: depth + 0.03, n, uw: ctx.uw, vh: ctx.vh });
  }
  const glass = sink.bucket(slots.glass);
  const ids = quad(glass, wall.a, wall.b, p0, p1, y0, y1, [1, 1, 1], { out: PANE_OUT_M, uv: glazingUv(ctx.cells, cell), n });
  for (let i = 0; i < ids.length; i++) {
    glass.windowKey(...key);
    glass.paneSize(Math.min(255, Math.round((p1 - p0) * 10)), Math.min(255, Math.round((y1 - y0) * 10)));
  }
}

function door(ctx, wall, at, base) {
  const { sink, slots, pack, d, rich } = ctx;
  if (slots.door === null) return;
  const styles = pack.doorStyles;
  const style = styles[d.doorIndex] ?? styles[0];
  const w = Math.min(style?.widthM ?? 1, wall.length * 0.8);
  const h = Math.min(style?.heightM ?? 2.1, ctx.groundH * 0.95);
  const p0 = Math.max(0, at - w / 2);
  const cells = Math.max(1, styles.length);
  const cell = Math.max(0, styles.indexOf(style));
  const depth = rich ? pack.doorRevealDepthM : 0;
  const n = normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1]);
  quad(sink.bucket(slots.door), wall.a, wall.b, p0, p0 + w, base, base + h, [1, 1, 1], { out: 0.02, uv: [cell / cells, 1, (cell + 1) / cells, 0], n });
  if (depth > 0) {
    const along = [(wall.b[0] - wall.a[0]) / wall.length, (wall.b[1] - wall.a[1]) / wall.length];
    const pt = (p, y, out) => [wall.a[0] + along[0] * p + n[0] * out, y, wall.a[1] + along[1] * p + n[2] * out];
    const walls = sink.bucket(slots.wall);
    const shade = ctx.colour.map((c) => c * 0.8);
    face(walls, [pt(p0, base, 0), pt(p0, base + h, 0), pt(p0, base + h, depth), pt(p0, base, depth)], shade, [along[0], 0, along[1]]);
    face(walls, [pt(p0 + w, base, 0), pt(p0 + w, base, depth), pt(p0 + w, base + h, depth), pt(p0 + w, base + h, 0)], shade, [-along[0], 0, -along[1]]);
    face(walls, [pt(p0, base + h, 0), pt(p0 + w, base + h, 0), pt(p0 + w, base + h, depth), pt(p0, base + h, depth)], shade, [0, -1, 0]);
  }
  return [p0, p0 + w];
}

// Where a wall's entrances stand: every entranceSpacingM from the middle, or one in the middle.
export function entrancesOf(length, spacing) {
  if (!(spacing > 0) || length < 2 * spacing) return [length / 2];
  const count = Math.floor(length / spacing);
  const first = (length - (count - 1) * spacing) / 2;
  return Array.from({ length: count }, (_, k) => first + k * spacing);
}

export const PASSAGE_WIDTH_M = 3.2;
const PASSAGE_HEIGHT_M = 3.6;
const PASSAGE_DEPTH_M = 1.5;

// A passage through the ground storey to the yard: a dark arched recess in the middle of the
// wall; its span along the wall, kept clear of windows and doors.
function passage(ctx, wall, base) {
  const { sink, slots, colour } = ctx;
  const mid = wall.length / 2;
  const [p0, p1] = [mid - PASSAGE_WIDTH_M / 2, mid + PASSAGE_WIDTH_M / 2];
  const h = Math.min(PASSAGE_HEIGHT_M, ctx.groundH - 0.2);
  const n = normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1]);
  const along = [(wall.b[0] - wall.a[0]) / wall.length, (wall.b[1] - wall.a[1]) / wall.length];
  const at = (p, y, out) => [wall.a[0] + along[0] * p + n[0] * out, y, wall.a[1] + along[1] * p + n[2] * out];
  const walls = sink.bucket(slots.wall);
  const dark = colour.map((c) => c * 0.25);
  const side = colour.map((c) => c * 0.6);
  // Its back, two sides and vault, seen through the wall's face (drawn a little out over it).
  face(walls, [at(p0, base, 0.01), at(p1, base, 0.01), at(p1, base + h, 0.01), at(p0, base + h, 0.01)], dark, n);
  face(walls, [at(p0, base, 0.02), at(p0, base + h, 0.02), at(p0, base + h, PASSAGE_DEPTH_M * 0.02), at(p0, base, PASSAGE_DEPTH_M * 0.02)], side, [along[0], 0, along[1]]);
  quad(walls, wall.a, wall.b, p0 - 0.25, p1 + 0.25, base + h, base + h + 0.35, colour.map((c) => Math.min(1, c * 1.08)), { out: 0.06, n });
  return [p0, p1];
}

// The openings of one wall.
function dressWall(ctx, wall, ringIndex) {
  const { pack, d, part, base } = ctx;
  const { style, windowStyle } = d;
  const openings = style.openings === 'windows' && windowStyle;
  const plainOnly = ctx.plain;
  const windows = [];
  if (!openings || wall.length < pack.minOpeningWallM) return windows;
  if (plainOnly && !pack.plainWindows && !(pack.plainWallFromPick && d.windowStyle)) return windows;
  // frontageWindows: only the walls that face a street have windows.
  if (pack.frontageWindows && wall.front === false) return windows;
  const bayW = ctx.bayW;
  const bays = Math.max(1, Math.floor(wall.length / bayW));
  const bay = wall.length / bays;
  const groupChain = style.chain;
  const group = lightingGroupOf(groupChain);
  const flatWidth = Math.max(1, ctx.flatWidths?.[group] ?? 1);
  const cells = ctx.cells;
  const windowCell = Math.min(cells - 1, d.windowIndex);
  const reveal = windowStyle.revealDepthM ?? pack.revealDepthM;
  const tall = style.tallWindows;
  // groundUseFronts: the ground plan's shops stand only on the street side.
  const plan = (pack.groundUseFronts && wall.front === false) || ctx.setbackStorey ? null : (d.groundUse?.plan ?? null);
  const doors = [];
  // Under an arcade the ground storey's openings stand on its wall, set back behind the piers.
  const ground = wall.ground ?? wall;
  if (ctx.passage && wall === ctx.passage.wall) doors.push(passage(ctx, ground, base));
  if (!plainOnly && !ctx.setbackStorey && style.entrances && wall.length >= pack.entranceMinWallM && ringIndex === 0) {
    for (const at of entrancesOf(wall.length, plan?.entranceSpacingM)) {
      const span = door(ctx, ground, at, base);
      if (span) doors.push(span);
    }
  }
  const clear = (p0, p1) => !doors.some(([a, b]) => p1 > a - 0.2 && p0 < b + 0.2);
  for (const [floor, storey] of ctx.storeys.entries()) {
    const h = tall ? Math.max(storey.h, ctx.top * 0.6) : storey.h;
    if (tall && floor > 0) break;
    for (let k = 0; k < bays; k++) {
      const mid = (k + 0.5) * bay;
      const roleOf = storey.ground && plan ? plan.bays[k % plan.bays.length] : 'window';
      if (roleOf === 'pier') continue;
      if (roleOf === 'shopfront' && !plainOnly) {
        const sw = (plan.shopfront?.widthRatio ?? 0.7) * bay;
        const p0 = mid - sw / 2;
        const p1 = mid + sw / 2;
        if (!clear(p0, p1)) continue;
        const y0 = base + pack.shopfrontSillM;
        const y1 = base + Math.min(storey.h - 0.2, plan.shopfront?.heightM ?? pack.shopfrontHeadM);
        const shopGroup = shopfrontGroupOf(groupChain);
        const [seedByte, tint] = paneBytes(d.seed, part, ringIndex, wall.edge, floor, k);
        opening(ctx, ground, p0, p1, Math.max(y0, base + SHOPFRONT_BASE_M), y1, { cell: cells - 1, key: [seedByte, groupByte(shopGroup), tint], reveal: 0.1 });
        windows.push({ floor, bay: k, p0, p1, y0: Math.max(y0, base + SHOPFRONT_BASE_M) - base, y1: y1 - base, shop: true });
        continue;
      }
      const w = windowStyle.widthRatio * bay;
      const wh = windowStyle.heightRatio * h;
      const p0 = mid - w / 2;
      const p1 = mid + w / 2;
      const y0 = base + storey.y + (h - wh) * 0.55;
      if (storey.ground && !clear(p0, p1)) continue;
      const flatIndex = Math.floor(k / flatWidth);
      const [seedByte, tint] = paneBytes(d.seed, part, ringIndex, wall.edge, floor, flatIndex);
      opening(ctx, storey.ground ? ground : wall, p0, p1, y0, y0 + wh, { cell: windowCell, key: [seedByte, groupByte(group), tint], reveal, cill: windowStyle.cill, lintel: windowStyle.lintel });
      windows.push({ floor, bay: k, p0, p1, y0: y0 - base, y1: y0 + wh - base });
    }
  }
  return windows;
}

// The skyline's walls: bands of lit colour storey by storey on a plain wall.
function bandedWall(ctx, wall) {
  const bucket = ctx.sink.bucket(ctx.slots.wall);
  for (const storey of ctx.storeys) {
    const y0 = ctx.base + storey.y;
    quad(bucket, wall.a, wall.b, 0, wall.length, y0, y0 + storey.h * 0.45, ctx.colour, { uw: ctx.bayW, vh: ctx.storeyH });
    quad(bucket, wall.a, wall.b, 0, wall.length, y0 + storey.h * 0.45, y0 + storey.h * 0.8, [0.95, 0.9, 0.7], { uw: ctx.bayW, vh: ctx.storeyH });
    quad(bucket, wall.a, wall.b, 0, wall.length, y0 + storey.h * 0.8, y0 + storey.h, ctx.colour, { uw: ctx.bayW, vh: ctx.storeyH });
  }
}

// Roofs: flat (with its stones), or pitched by roof_shape on a four-cornered footprint (by the
// gable rules where they apply); flat under a facade template.
function roof(ctx, holder, ring, top) {
  const { sink, slots, pack, d } = ctx;
  const slot = slots.roof ?? slots.wall;
  const bucket = sink.bucket(slot);
  const colour = d.roofColour;
  const tile = pack.roofTile;
  const uw = tile ? tile.widthM * 16 : 4;
  const vh = tile ? tile.heightM * 16 : 4;
  const shape = ctx.chosen ? 'flat' : (holder.roof_shape ?? ctx.building.roof_shape);
  if (holder.roof?.surfaces?.length) {
    for (const s of holder.roof.surfaces) {
      if (s.length < 3) continue;
      const [a, b, c] = s;
      const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
      const v = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
      let n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
      const len = Math.hypot(...n) || 1;
      n = n.map((x) => x / len);
      // A part's baked roof stands on the ground under its footprint.
      const lift = ctx.worldBase;
      const ids = s.map((p) => bucket.vertex(p[0], p[1] + lift, p[2], colour, [p[0] / uw, p[2] / vh], n[1] < 0 ? n.map((x) => -x) : n));
      // Wound to face the sky: the points' own turn when their normal points up, else reversed.
      for (let i = 1; i + 1 < ids.length; i++) (n[1] < 0 ? bucket.triangle(ids[0], ids[i + 1], ids[i]) : bucket.triangle(ids[0], ids[i], ids[i + 1]));
    }
    return;
  }
  const pitched = ['gabled', 'hipped', 'pyramidal', 'skillion'].includes(shape) && ring.length === 4;
  const gables = pitched ? gableRulesOf(pack, shape) : null;
  if (gables && gableRoof(ctx, ring, top, gables)) return;
  if (!pitched) {
    flat(bucket, ring, top, colour, uw, vh);
    if (!ctx.plain && !sink.windowBands) roofStones(ctx, ring, top);
    return;
  }
  const rise = Math.min(pack.roofPitch * 3, 0.45 * Math.min(...ring.map((p, i) => Math.hypot(ring[(i + 1) % 4][0] - p[0], ring[(i + 1) % 4][1] - p[1]))) * pack.roofPitch);
  const [cx, cz] = centroid(ring);
  const up = (p, y) => [p[0], y, p[1]];
  const slope = (points) => {
    const [a, b, c] = points;
    const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
    const v = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
    const n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
    const len = Math.hypot(...n) || 1;
    const nn = n.map((x) => x / len);
    const facing = nn[1] < 0 ? nn.map((x) => -x) : nn;
    const pts = nn[1] < 0 ? points : [...points].reverse();
    face(bucket, pts, colour, facing, pts.map((p) => [(p[0] + p[1] * 0.3) / uw, (p[2] + p[1] * 0.3) / vh]));
  };
  if (shape === 'pyramidal' || shape === 'hipped') {
    const apex = [cx, top + rise, cz];
    for (let i = 0; i < 4; i++) slope([up(ring[i], top), up(ring[(i + 1) % 4], top), apex]);
    return;
  }
  // Gabled and skillion: the ridge along the longer sides.
  const l01 = Math.hypot(ring[1][0] - ring[0][0], ring[1][1] - ring[0][1]);
  const l12 = Math.hypot(ring[2][0] - ring[1][0], ring[2][1] - ring[1][1]);
  const r = l01 >= l12 ? ring : [ring[1], ring[2], ring[3], ring[0]];
  const mid = (p, q) => [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
  const walls = sink.bucket(slots.wall);
  if (shape === 'skillion') {
    const hi = top + rise;
    slope([up(r[0], top), up(r[1], top), up(r[2], hi), up(r[3], hi)]);
    for (const [p, q, y0, y1] of [[r[1], r[2], top, hi], [r[3], r[0], hi, top]]) {
      face(walls, [up(p, top), up(q, top), up(q, y0 === top ? y1 : y0), up(p, y0)].filter((_, i) => i < 3), ctx.colour, normalOf(p[0], p[1], q[0], q[1]));
    }
    return;
  }
  const m0 = mid(r[1], r[2]);
  const m1 = mid(r[3], r[0]);
  slope([up(r[0], top), up(r[1], top), up(m0, top + rise), up(m1, top + rise)]);
  slope([up(r[2], top), up(r[3], top), up(m1, top + rise), up(m0, top + rise)]);
  // Gable ends in the wall material.
  for (const [p, q, m] of [[r[1], r[2], m0], [r[3], r[0], m1]]) {
    const n = normalOf(p[0], p[1], q[0], q[1]);
    const ids = [up(p, top), up(q, top), up(m, top + rise)].map((pt) => walls.vertex(pt[0], pt[1], pt[2], ctx.colour, [pt[0] / ctx.bayW, pt[1] / ctx.storeyH], n));
    walls.triangle(ids[0], ids[2], ids[1]);
  }
}

function roofStones(ctx, ring, top) {
  const { sink, d } = ctx;
  const [cx, cz] = centroid(ring);
  const count = draw(d.seed, SALTS.stones, 4);
  for (let k = 0; k < count; k++) {
    const h = draw(d.seed ^ (k * 7919), SALTS.scatter, 1 << 20);
    const s = 0.3 + (h & 15) / 50;
    const x = cx + ((h >>> 4) % 7) * 0.5 - 1.5;
    const z = cz + ((h >>> 8) % 7) * 0.5 - 1.5;
    sink.roofStone(k % 7, [s, 0, 0, 0, 0, s * 0.6, 0, 0, 0, 0, s, 0, x, top + 0.02, z, 1], [0.7, 0.68, 0.64]);
  }
}

// The pack's set-back rule for a templated building of these storeys: its top `storeys` set back
// by depthM, for the templates it names, from minStoreys up; null where it does not apply. The
// main walls end at the floor of the first set-back storey (mainHeight), so that the set-back
// storeys take the rest of the building's height and it keeps its own.
export function setbackOf(pack, chosen, storeys) {
  const rule = pack.setbacks;
  if (!rule || !(rule.depthM > 0)) return null;
  if (Array.isArray(rule.templates) && !rule.templates.includes(chosen.template.name)) return null;
  const k = Math.max(1, rule.storeys ?? 1);
  if (storeys.length < Math.max(rule.minStoreys ?? 0, k + 2)) return null;
  return { k, depthM: rule.depthM, mainHeight: storeys[storeys.length - k].y };
}

// Whether a ring turns a corner inward somewhere (an L or a U): a corner plot.
export function turnsCorner(ring) {
  const sign = signedArea(ring) >= 0 ? 1 : -1;
  return ring.some((p, i) => {
    const a = ring[(i + ring.length - 1) % ring.length];
    const b = ring[(i + 1) % ring.length];
    return sign * ((p[0] - a[0]) * (b[1] - p[1]) - (p[1] - a[1]) * (b[0] - p[0])) < -1e-6;
  });
}

// The template of one footprint: none at "plain", for skyline bands or a part with a baked roof;
// none off the street where the pack does not dress back buildings, nor on a mapped landmark
// where it does not dress those.
function templateOf(sink, pack, d, holder, ring, walls, building, zone) {
  if (sink.detail === 'plain' || sink.windowBands || holder.roof?.surfaces?.length) return null;
  if (!pack.dressesBackBuildings && walls.length > 0 && walls.every((w) => w.front === false)) return null;
  if (building.landmark && !pack.dressesMappedLandmarks) return null;
  const longestWallM = walls.reduce((m, w) => Math.max(m, w.length), 0);
  return chooseTemplate(pack, d, { corner: turnsCorner(ring), longestWallM, zone });
}

// One footprint (the building or one of its parts).
function dressShape(sink, env, building, holder, partIndex) {
  const { pack, index } = env;
  const footprint = holder.footprint;
  if (!footprint || footprint.length < 3) return;
  const ring = outward(footprint);
  const zone = zoneOf(pack, sink.builder.world, ...centroid(ring));
  const d = decide(pack, building, holder, zone);
  const skipUnseen = sink.builder.skipsUnseen?.() ?? true;
  const planned = planWalls(holder, ring, { tolerance: pack.footprintToleranceM, skipUnseen, firewalls: pack.neighbourHidesToItsTop });
  const firewalls = planned.filter((w) => w.from !== undefined);
  const walls = planned.filter((w) => w.from === undefined);
  // The switches that ask which walls face a street.
  // A wall's `front` is null where the world has no streets to ask about.
  const asksFrontage = pack.frontageWindows || pack.groundUseFronts || pack.dressToStreetEave || pack.archetypes.length > 0 || pack.opensBuildingPassages;
  if (asksFrontage && !sink.windowBands) {
    const index = frontageOf(sink.builder);
    for (const wall of walls) wall.front = sink.frontage(() => index.faces(wall.a, wall.b, normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1])));
  }
  const before = new Map([...sink.state.buckets].map(([slot, bucket]) => [slot, bucket.vertexCount]));
  const lows = ring.map(([x, z]) => env.ground(x, z));
  const worldBase = Math.min(...lows);
  // A set-back storey stands on its building's roof.
  const base = holder.setbackBase ?? worldBase + (holder.min_height_m ?? 0);
  const slots = { wall: wallSlotOf(index, d), glass: index.glass, door: index.door, roof: index.roof };
  const chosen = holder.setbackBase === undefined ? templateOf(sink, pack, d, holder, ring, walls, building, zone) : null;
  // A template's grid may set its own storeys and bays.
  const grid = chosen?.template.grid ?? {};
  const storeyH = grid.storeyHeightM ?? d.style.storeyHeightM ?? pack.storeyHeightM;
  const bayW = grid.bayWidthM ?? d.style.bayWidthM ?? pack.bayWidthM;
  const groundRatio = holder.setbackBase === undefined ? (grid.groundStoreyRatio ?? d.style.groundStoreyRatio) : 1;
  const mansardOn = chosen?.template.mansard === true && mansardAllowed(pack, d, chosen.kind);
  const fullHeight = Math.max(1, d.height ?? 6);
  const allStoreys = storeysOf(fullHeight - 0.4, storeyH, groundRatio);
  const setback = chosen && !mansardOn ? setbackOf(pack, chosen, allStoreys) : null;
  const height = setback ? setback.mainHeight : fullHeight;
  const top = base + height;
  const colour = chosen?.palette ?? d.wallColour;
  const ctx = {
    sink,
    pack,
    d,
    building,
    slots,
    colour,
    part: partIndex,
    base,
    worldBase,
    top: height,
    storeyH,
    bayW,
    uw: bayW,
    vh: storeyH,
    groundH: storeyH * groundRatio,
    storeys: setback ? allStoreys.slice(0, -setback.k) : allStoreys,
    // A set-back storey has no doors and no ground plan of its own.
    setbackStorey: holder.setbackBase !== undefined,
    cells: atlasGlazings(pack).length,
    flatWidths: sink.builder.flatWidths,
    plain: sink.detail === 'plain' || sink.windowBands,
    rich: sink.detail !== 'plain' && !sink.windowBands,
    index,
    chosen,
    windowCell: Math.min(atlasGlazings(pack).length - 1, d.windowIndex),
    glazingUv: (cell) => glazingUv(atlasGlazings(pack).length, cell),
    paneBytes,
    // opensBuildingPassages: a templated building's longest street wall of 24 m and more.
    passage: null,
  };
  if (pack.opensBuildingPassages && chosen && !ctx.plain && holder === building) {
    const street = walls.filter((w) => w.front && w.length >= 24).sort((a, b) => b.length - a.length)[0];
    if (street && ctx.groundH >= 3) ctx.passage = { wall: street };
  }
  // An arcade sets the ground storey of the street's walls back behind its piers.
  const arcade = chosen && !ctx.plain ? arcadeOf(chosen.template, d.seed, sink.detail) : null;
  ctx.arcade = arcade;
  if (arcade && holder === building) {
    const depth = Math.min(arcade.depthM ?? 3, ARCADE_MAX_M);
    for (const wall of walls) {
      if (wall.front !== true || wall.length < 2 * bayW || ctx.groundH < 3) continue;
      const n = normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1]);
      const back = (p) => [p[0] - n[0] * depth, p[1] - n[2] * depth];
      wall.ground = { ...wall, a: back(wall.a), b: back(wall.b), depth };
    }
  }
  const wallBucket = sink.bucket(slots.wall);
  const plinth = pack.plinthHeightM > 0 && !ctx.plain && !ctx.setbackStorey ? pack.plinthHeightM : 0;
  // A mansard rises from the wall head, so no parapet stands in front of it.
  const parapet = mansardOn ? 0 : d.parapet;
  for (const wall of walls) {
    if (sink.windowBands) {
      bandedWall(ctx, wall);
      continue;
    }
    const ground = wall.ground ?? wall;
    if (plinth > 0) {
      quad(wallBucket, ground.a, ground.b, 0, wall.length, base - 0.5, base + plinth, pack.plinthColour, { out: 0.04, uw: bayW, vh: storeyH });
    }
    if (wall.ground) quad(wallBucket, ground.a, ground.b, 0, wall.length, base - 0.5, base + ctx.groundH, colour, { uw: bayW, vh: storeyH });
    quad(wallBucket, wall.a, wall.b, 0, wall.length, wall.ground ? base + ctx.groundH : base - 0.5, top + parapet, colour, { uw: bayW, vh: storeyH });
    const windows = dressWall(ctx, wall, 0);
    // dressToStreetEave: the template dresses the street's walls, and the yard's only where the
    // pack dresses walls onto open ground.
    if (chosen && !(pack.dressToStreetEave && wall.front === false && !pack.dressesOpenGroundWalls)) dressFacade(ctx, wall, windows);
  }
  // neighbourHidesToItsTop: a blank firewall over a lower neighbour.
  for (const wall of firewalls) if (wall.from < height) quad(wallBucket, wall.a, wall.b, 0, wall.length, base + wall.from, top + parapet, colour.map((c) => c * 0.92), { uw: bayW, vh: storeyH });
  if (walls.length === 0 && !holder.roof) return;
  if (parapet > 0) {
    // The parapet's inner face and cap.
    for (const wall of walls) {
      const n = normalOf(wall.a[0], wall.a[1], wall.b[0], wall.b[1]);
      quad(wallBucket, wall.b, wall.a, 0, wall.length, top, top + parapet, colour.map((c) => c * 0.85), { out: 0.25, n: [-n[0], 0, -n[2]], uw: bayW, vh: storeyH });
    }
  }
  roof(ctx, holder, ring, top);
  if (mansardOn) mansard(ctx, ring, walls, top);
  if (chosen?.template.dome && !ctx.plain) dome(ctx, ring, mansardOn ? top + Math.min(storeyH * 0.95, 3) : top);
  if (setback) {
    const upper = { footprint: insetRing(ring, setback.depthM), height_m: fullHeight - setback.mainHeight, height_surveyed: true, setbackBase: top };
    dressShape(sink, env, building, upper, partIndex);
  }
  markLaid(sink, index, before, chosen && laysWalls(chosen.template) ? laidCodeOf(pack, d.seed) : null);
}

// Dresses one building of a chunk with the pack.
export function dressBuilding(sink, env, building) {
  const ground = env.ground;
  const footprint = building.footprint ?? [];
  if (footprint.length >= 3) drawFigures(sink, building, wallSlotOf(env.index, decide(env.pack, building)), Math.min(...footprint.map(([x, z]) => ground(x, z))));
  if (Array.isArray(building.parts) && building.parts.length > 0) {
    // A part's height is its own, measured with the part.
    building.parts.forEach((part, i) => dressShape(sink, env, { ...building, ...part, osm_id: building.osm_id, use_class: part.use_class ?? building.use_class, figures: undefined }, { ...part, height_surveyed: true }, i + 1));
    return;
  }
  // A skyline tower keeps the height it was placed for.
  dressShape(sink, env, building, building.skyline_tower ? { ...building, height_surveyed: true } : building, 0);
}
