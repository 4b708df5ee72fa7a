// Dressing a wall with its building's facade template (cells on its windows, runs, balconies
// and the surfaces of its roles), and the mansard and corner dome a template may set on the flat
// roof it gives.

import { groupByte, lightingGroupOf } from '../../buildings/windowLook.js';
import { draw } from '../hash.js';
import { SALTS } from '../salts.js';
import { buildElement, freeBlock, wallFrame } from '../elements/library.js';
import { balconiesOn, cellsOn, partsOf, runsOn, surfaceOfRole, wallGrid } from '../templates/grammar.js';
import { face, normalOf, quad, signedArea } from './geometry.js';

// The slot an element draws in: ornament, railing and signage where the index holds them, a
// named wall surface, else the building's own wall.
export function elementSlot(index, element, wallSlot) {
  if (element.railing === true && index.railing !== null) return index.railing;
  if (element.signs === true && index.signage !== null) return index.signage;
  if (element.surface === 'ornament') return index.ornament ?? wallSlot;
  if (typeof element.surface === 'string' && index.walls?.[element.surface] !== undefined) return index.walls[element.surface];
  return wallSlot;
}

const ORNAMENT_TINT = 1.08;

// One wall's template dressing. `windows` holds the wall's window boxes by floor and bay
// ({ floor, bay, p0, p1, y0, y1 }, heights from the building's foot).
export function dressFacade(ctx, wall, windows) {
  const { sink, index, chosen, base } = ctx;
  const template = chosen.template;
  const frame = wallFrame(wall);
  // The ground storey's elements go on its own wall, set back under an arcade.
  const groundFrame = wall.ground ? wallFrame(wall.ground) : frame;
  const grid = wallGrid(wall.length, ctx.storeys, ctx.bayW);
  const detail = sink.detail;
  const colour = ctx.colour;
  const ornamentColour = colour.map((c) => Math.min(1, c * ORNAMENT_TINT));
  const at = new Map(windows.map((w) => [`${w.floor}:${w.bay}`, w]));
  const draw = (element, box, on = frame) => {
    const slot = elementSlot(index, element, ctx.slots.wall);
    const tint = element.surface === 'ornament' ? ornamentColour : element.railing ? [0.16, 0.16, 0.17] : colour;
    buildElement(sink.bucket(slot), on, { p0: box.p0, p1: box.p1, y0: base + box.y0, y1: base + box.y1 }, element, tint);
  };
  // The surfaces of the roles, as a skin over the wall storey by storey.
  for (const storey of grid.storeys) {
    const surface = surfaceOfRole(template, storey.role, ctx.d.seed);
    if (surface === null || index.walls?.[surface] === undefined) continue;
    const on = storey.floor === 0 ? (wall.ground ?? wall) : wall;
    quad(sink.bucket(index.walls[surface]), on.a, on.b, 0, wall.length, base + storey.y, base + storey.y + storey.h, colour, { out: 0.01, uw: ctx.bayW, vh: ctx.storeyH });
  }
  for (const { floor, bay, element } of cellsOn(template, grid, { detail, windows: (f, b) => at.has(`${f}:${b}`) })) draw(element, at.get(`${floor}:${bay}`), floor === 0 ? groundFrame : frame);
  for (const run of runsOn(template, grid, { detail })) {
    if (run.kind === 'pilaster') {
      for (const edge of run.edges) draw(run.element, { p0: edge * grid.bay, p1: edge * grid.bay, y0: run.y0, y1: run.y1 });
    } else {
      draw(run.element, { p0: 0, p1: wall.length, y0: run.y, y1: run.y });
    }
  }
  for (const b of balconiesOn(template, grid, ctx.d.seed, { detail })) {
    const first = at.get(`${b.floor}:${b.from}`);
    const last = at.get(`${b.floor}:${b.to}`);
    const storey = grid.storeys[b.floor];
    const p0 = first?.p0 ?? b.from * grid.bay + 0.3;
    const p1 = last?.p1 ?? (b.to + 1) * grid.bay - 0.3;
    draw(b.element, { p0, p1, y0: storey.y, y1: storey.y + storey.h });
  }
  if (wall.ground) buildArcade(ctx, wall, grid, ctx.arcade);
}

export const PART_KINDS = Object.freeze(['arcade', 'flagship-arcade']);
export const ARCADE_MAX_M = 4;
const PIER_M = 0.6;
const SIGN_COLOUR = [0.95, 0.93, 0.86];

// The arcade among a building's template parts (the parts its template-part draws give), or null.
export function arcadeOf(template, seed, detail) {
  return partsOf(template, seed, { detail }).find((part) => PART_KINDS.includes(part.kind)) ?? null;
}

// An arcade on a street wall whose ground storey stands set back (wall.ground): piers on the
// building line at every bay edge, the ceiling over the walk under them and the sides closed; a
// flagship's arcade also carries its sign over the middle of the arcade.
export function buildArcade(ctx, wall, grid, part) {
  const { sink, index, base } = ctx;
  const frame = wallFrame(wall);
  const bucket = sink.bucket(elementSlot(index, { ...part, signs: false }, ctx.slots.wall));
  const colour = part.surface === 'ornament' ? ctx.colour.map((c) => Math.min(1, c * ORNAMENT_TINT)) : ctx.colour;
  const depth = wall.ground.depth;
  const y1 = base + ctx.groundH;
  for (let k = 0; k <= grid.bays; k++) {
    const p = Math.min(wall.length - PIER_M / 2, Math.max(PIER_M / 2, k * grid.bay));
    // The end piers run back to the set-back wall and close the walk's sides.
    const back = k === 0 || k === grid.bays ? -depth : -PIER_M;
    freeBlock(bucket, frame, p - PIER_M / 2, p + PIER_M / 2, base - 0.5, y1, back, 0, colour);
  }
  face(bucket, [frame.at(0, y1, 0), frame.at(wall.length, y1, 0), frame.at(wall.length, y1, -depth), frame.at(0, y1, -depth)], colour.map((c) => c * 0.75), [0, -1, 0]);
  if (part.kind === 'flagship-arcade' && index.signage !== null) {
    const [p0, p1] = [wall.length * 0.2, wall.length * 0.8];
    const [s0, s1] = [y1 + 0.05, y1 + 0.55];
    face(sink.bucket(index.signage), [frame.at(p0, s0, 0.04), frame.at(p1, s0, 0.04), frame.at(p1, s1, 0.04), frame.at(p0, s1, 0.04)], part.signColour ?? SIGN_COLOUR, frame.n, [[0, 0], [1, 0], [1, 1], [0, 1]]);
  }
}

// The ring moved inward by `inset` m, each corner where its two edges' inset lines meet.
export function insetRing(ring, inset) {
  const n = ring.length;
  const sign = signedArea(ring) >= 0 ? 1 : -1;
  return ring.map((p, i) => {
    const prev = ring[(i + n - 1) % n];
    const next = ring[(i + 1) % n];
    const n0 = normalOf(prev[0], prev[1], p[0], p[1]);
    const n1 = normalOf(p[0], p[1], next[0], next[1]);
    const dot = n0[0] * n1[0] + n0[2] * n1[2];
    const k = (sign * inset) / Math.max(0.2, 1 + dot);
    return [p[0] - (n0[0] + n1[0]) * k, p[1] - (n0[2] + n1[2]) * k];
  });
}

// Whether the pack's mansard rule lets this building have one: its classes, the least height
// and the template kinds it names.
export function mansardAllowed(pack, d, kind) {
  if (!pack.mansard) return false;
  const where = pack.mansardWhere;
  if (!where) return true;
  if (Array.isArray(where.classes) && !d.style.chain.some((c) => where.classes.includes(c))) return false;
  if (where.minHeightM > d.height) return false;
  if (Array.isArray(where.kinds) && !where.kinds.includes(kind)) return false;
  return true;
}

const MANSARD_INSET_M = 0.9;
const SLATE = [0.32, 0.33, 0.36];
const TILE = [0.56, 0.3, 0.22];
const POTS = [0.6, 0.34, 0.26];

// The mansard's upper roof: slate on half the buildings, tile on the rest; a pack that names only
// one of them has that one.
export function mansardCoverOf(colours, seed) {
  const { slate, tile } = colours ?? {};
  if (slate && !tile) return { cover: 'slate', colour: slate };
  if (tile && !slate) return { cover: 'tile', colour: tile };
  return draw(seed, SALTS.mansardCover, 2) === 0 ? { cover: 'slate', colour: slate ?? SLATE } : { cover: 'tile', colour: tile ?? TILE };
}

// How many chimney stacks a mansard carries (one to three, by its draw), and where: the middle
// of an edge of its upper roof in turn, 0.8 m in from it.
export function chimneyStacksOf(inner, seed) {
  const count = 1 + draw(seed, SALTS.mansardStack, 3);
  const edges = inner.map((a, i) => ({ a, b: inner[(i + 1) % inner.length], i })).map((e) => ({ ...e, length: Math.hypot(e.b[0] - e.a[0], e.b[1] - e.a[1]) })).filter((e) => e.length >= 2);
  edges.sort((p, q) => q.length - p.length || p.i - q.i);
  return edges.slice(0, count).map((e) => ({ wall: e, at: e.length / 2 }));
}

const STACK_HALF_M = 0.45;
const STACK_M = 1.2;

// Chimney stacks in the wall's colour on the upper roof, each with two pots.
function chimneys(ctx, inner, y, colours) {
  const { sink, index, d } = ctx;
  const stacks = sink.bucket(ctx.slots.wall);
  const pots = sink.bucket(index.roof ?? ctx.slots.wall);
  const stackColour = ctx.colour.map((c) => c * 0.85);
  const potColour = colours.pots ?? POTS;
  for (const { wall, at } of chimneyStacksOf(inner, d.seed)) {
    const frame = wallFrame(wall);
    freeBlock(stacks, frame, at - STACK_HALF_M, at + STACK_HALF_M, y - 0.1, y + STACK_M, -1.3, -0.8, stackColour);
    for (const p of [at - 0.22, at + 0.22]) freeBlock(pots, frame, p - 0.09, p + 0.09, y + STACK_M, y + STACK_M + 0.35, -1.14, -0.96, potColour);
  }
}
const DORMER_IN_M = 0.2;

// A mansard over the flat roof at `top`: steep faces from the walls up to an inset ring, an upper
// roof of slate or tile with its chimney stacks and pots, and a dormer on each bay of every wall
// that gets openings, glazed with panes of the building's group. The steep faces and dormers are
// zinc where the pack has zinc, else roof.
export function mansard(ctx, ring, walls, top) {
  const { sink, index, pack, d } = ctx;
  const colours = pack.mansard ?? {};
  const zinc = colours.zinc ?? [0.55, 0.58, 0.6];
  const slot = index.zinc ?? index.roof ?? ctx.slots.wall;
  const bucket = sink.bucket(slot);
  const h = Math.min(ctx.storeyH * 0.95, 3);
  const inner = insetRing(ring, MANSARD_INSET_M);
  const y1 = top + h;
  const seams = pack.zincSeams?.spacingM ?? 1;
  for (let i = 0; i < ring.length; i++) {
    const [a, b] = [ring[i], ring[(i + 1) % ring.length]];
    const [ia, ib] = [inner[i], inner[(i + 1) % ring.length]];
    const n = normalOf(a[0], a[1], b[0], b[1]);
    const len = Math.hypot(b[0] - a[0], b[1] - a[1]);
    const tilt = [n[0] * h, MANSARD_INSET_M, n[2] * h];
    const tl = Math.hypot(...tilt) || 1;
    face(bucket, [[a[0], top, a[1]], [b[0], top, b[1]], [ib[0], y1, ib[1]], [ia[0], y1, ia[1]]], zinc, tilt.map((v) => v / tl), [[0, 0], [len / seams / 4, 0], [len / seams / 4, 1], [0, 1]]);
  }
  // The upper roof over the steep faces: slate or tile by the building's draw, in the roof slot.
  const cover = mansardCoverOf(colours, d.seed);
  const roofSlot = index.roof ?? slot;
  const upper = sink.bucket(roofSlot);
  const tile = pack.roofTile;
  const [uw, vh] = tile ? [tile.widthM * 16, tile.heightM * 16] : [4, 4];
  const ids = inner.map(([x, z]) => upper.vertex(x, y1, z, cover.colour, [x / uw, z / vh], [0, 1, 0]));
  for (let i = 1; i + 1 < ids.length; i++) upper.triangle(ids[0], ids[i + 1], ids[i]);
  chimneys(ctx, inner, y1, colours);
  // Dormers.
  const glass = sink.bucket(index.glass);
  const group = lightingGroupOf(d.style.chain);
  const trim = colours.trim ?? [0.92, 0.92, 0.9];
  for (const wall of walls) {
    if (wall.length < pack.minOpeningWallM) continue;
    const bays = Math.max(1, Math.floor(wall.length / ctx.bayW));
    const bay = wall.length / bays;
    const frame = wallFrame(wall);
    const w = Math.min(1.2, bay * 0.4);
    for (let k = 0; k < bays; k++) {
      const mid = (k + 0.5) * bay;
      const [p0, p1, ya, yb] = [mid - w / 2, mid + w / 2, top + 0.25, top + Math.min(h - 0.3, 1.7)];
      // The dormer's cheeks and roof stand back from the wall line into the slope.
      face(bucket, [frame.at(p0, ya, -DORMER_IN_M), frame.at(p0, yb, -DORMER_IN_M), frame.at(p0, yb, -MANSARD_INSET_M), frame.at(p0, ya, -MANSARD_INSET_M)], zinc, [-frame.along[0], 0, -frame.along[1]]);
      face(bucket, [frame.at(p1, ya, -DORMER_IN_M), frame.at(p1, ya, -MANSARD_INSET_M), frame.at(p1, yb, -MANSARD_INSET_M), frame.at(p1, yb, -DORMER_IN_M)], zinc, [frame.along[0], 0, frame.along[1]]);
      face(bucket, [frame.at(p0 - 0.1, yb, -DORMER_IN_M + 0.1), frame.at(p0 - 0.1, yb, -MANSARD_INSET_M), frame.at(p1 + 0.1, yb, -MANSARD_INSET_M), frame.at(p1 + 0.1, yb, -DORMER_IN_M + 0.1)], zinc, [0, 1, 0]);
      quad(sink.bucket(ctx.slots.wall), wall.a, wall.b, p0 - 0.06, p1 + 0.06, ya - 0.06, yb + 0.06, trim, { out: -DORMER_IN_M });
      const ids2 = quad(glass, wall.a, wall.b, p0, p1, ya, yb, [1, 1, 1], { out: -DORMER_IN_M + 0.02, uv: ctx.glazingUv(ctx.windowCell) });
      const [seedByte, tint] = ctx.paneBytes(d.seed, ctx.part, 0, wall.edge, ctx.storeys.length, Math.floor(k / Math.max(1, ctx.flatWidths?.[group] ?? 1)));
      for (let i = 0; i < ids2.length; i++) {
        glass.windowKey(seedByte, groupByte(group), tint);
        glass.paneSize(Math.min(255, Math.round((p1 - p0) * 10)), Math.min(255, Math.round((yb - ya) * 10)));
      }
    }
  }
  return y1;
}

const DOME_SEGMENTS = 12;

// The street corner of a corner building: the corner opposite its inward one, else its first.
export function streetCorner(ring) {
  const sign = signedArea(ring) >= 0 ? 1 : -1;
  const n = ring.length;
  const reflex = ring.findIndex((p, i) => {
    const a = ring[(i + n - 1) % n];
    const b = ring[(i + 1) % n];
    return sign * ((p[0] - a[0]) * (b[1] - p[1]) - (p[1] - a[1]) * (b[0] - p[0])) < -1e-6;
  });
  if (reflex < 0) return ring[0];
  // Half the ring round from the inward corner: an L's outer corner.
  return ring[(reflex + Math.floor(n / 2)) % n];
}

// A dome over the street corner, on the share of buildings the dome draw gives (template.dome:
// true for all, or a share): a drum and a ribbed cap of zinc (or roof), a little in from the corner.
export function dome(ctx, ring, top) {
  const { sink, index, pack, d, chosen } = ctx;
  const share = chosen.template.dome === true ? 1 : Number(chosen.template.dome) || 0;
  if (!(share > 0) || draw(d.seed, SALTS.dome, 100) >= Math.round(share * 100)) return false;
  const corner = streetCorner(ring);
  const [cx, cz] = ring.reduce(([x, z], p) => [x + p[0] / ring.length, z + p[1] / ring.length], [0, 0]);
  const toward = Math.hypot(cx - corner[0], cz - corner[1]) || 1;
  const r = Math.min(3, toward * 0.35);
  const c = [corner[0] + ((cx - corner[0]) / toward) * r * 1.4, corner[1] + ((cz - corner[1]) / toward) * r * 1.4];
  const bucket = sink.bucket(index.zinc ?? index.roof ?? ctx.slots.wall);
  const walls = sink.bucket(ctx.slots.wall);
  const colour = pack.mansard?.zinc ?? [0.5, 0.54, 0.57];
  const drum = 1.8;
  const at = (k, radius, y) => [c[0] + Math.cos((2 * Math.PI * k) / DOME_SEGMENTS) * radius, y, c[1] + Math.sin((2 * Math.PI * k) / DOME_SEGMENTS) * radius];
  for (let k = 0; k < DOME_SEGMENTS; k++) {
    const mid = (2 * Math.PI * (k + 0.5)) / DOME_SEGMENTS;
    const n = [Math.cos(mid), 0, Math.sin(mid)];
    face(walls, [at(k + 1, r, top), at(k, r, top), at(k, r, top + drum), at(k + 1, r, top + drum)], ctx.colour, n);
    // The cap in three rings up to its lantern.
    for (let ringK = 0; ringK < 3; ringK++) {
      const [a0, a1] = [(ringK / 3) * (Math.PI / 2), ((ringK + 1) / 3) * (Math.PI / 2)];
      const [y0, y1] = [top + drum + Math.sin(a0) * r * 1.1, top + drum + Math.sin(a1) * r * 1.1];
      const [r0, r1] = [Math.cos(a0) * r, Math.max(0.2, Math.cos(a1) * r)];
      const up = [n[0] * Math.cos((a0 + a1) / 2), Math.sin((a0 + a1) / 2), n[2] * Math.cos((a0 + a1) / 2)];
      face(bucket, [at(k + 1, r0, y0), at(k, r0, y0), at(k, r1, y1), at(k + 1, r1, y1)], colour, up);
    }
  }
  return true;
}
