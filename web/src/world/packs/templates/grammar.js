// The facade grammar: a template's rules laid over one wall's grid of storeys and bays by storey
// role. Pure placements (which element goes on which storey and bay, which runs at which height);
// the elements' shapes are the element library's.

import { draw } from '../hash.js';
import { SALTS } from '../salts.js';

export const ROLES = Object.freeze(['first', 'second', 'middle', 'top']);

// A storey's role: the ground storey is "first", the last "top", the one over the ground "second"
// when there are three or more, the rest "middle".
export function roleOf(floor, floors) {
  if (floor === 0) return 'first';
  if (floor === floors - 1) return 'top';
  if (floor === 1) return 'second';
  return 'middle';
}

// The grid of one wall: its storeys (from the bottom, each with y, h and role) and bays.
export function wallGrid(length, storeys, bayWidthM) {
  const bays = Math.max(1, Math.floor(length / bayWidthM));
  return {
    length,
    bays,
    bay: length / bays,
    storeys: storeys.map((s, floor) => ({ ...s, floor, role: roleOf(floor, storeys.length) })),
  };
}

const rolesOf = (rule) => (Array.isArray(rule.roles) ? rule.roles : typeof rule.role === 'string' ? [rule.role] : ROLES);

// Whether a rule draws at a detail: nothing at "plain"; a rule marked rich only at "rich".
export const drawsAt = (rule, detail) => detail !== 'plain' && (rule.rich !== true || detail === 'rich');

// The element of a cell on a bay: its own, or from its pick list by the bay's parity.
export function cellElement(cell, bay) {
  if (Array.isArray(cell.pick) && cell.pick.length > 0) return cell.pick[bay % cell.pick.length];
  return cell.element ?? null;
}

// Every cell's element on every window of its roles: [{ floor, bay, element, cell }]. `windows`
// (floor, bay) says whether a window stands there (a pier or a shopfront holds none).
export function cellsOn(template, grid, { detail = 'standard', windows = () => true } = {}) {
  const out = [];
  for (const cell of template.cells ?? []) {
    if (!drawsAt(cell, detail)) continue;
    const roles = rolesOf(cell);
    for (const storey of grid.storeys) {
      if (!roles.includes(storey.role)) continue;
      for (let bay = 0; bay < grid.bays; bay++) {
        if (!windows(storey.floor, bay)) continue;
        const element = cellElement(cell, bay);
        if (element) out.push({ floor: storey.floor, bay, element, cell });
      }
    }
  }
  return out;
}

// The bottom edge of a role's first storey and the top of its last; null when the wall has none.
export function roleSpan(grid, role) {
  const storeys = grid.storeys.filter((s) => s.role === role);
  if (storeys.length === 0) return null;
  const last = storeys[storeys.length - 1];
  return { y0: storeys[0].y, y1: last.y + last.h };
}

// The bay edges (0 … bays) a pilaster rule stands on.
export function pilasterEdges(bays, which = 'ends') {
  const all = Array.from({ length: bays + 1 }, (_, k) => k);
  if (which === 'every') return all;
  if (which === 'every-other') return all.filter((k) => k % 2 === 0);
  return [0, bays];
}

// The runs of a template: bands at their role's bottom edge, the cornice at the top role's
// bottom edge, pilasters from the bottom of one role to the top of another.
// [{ kind, y } for bands and cornices, { kind, y0, y1, edges } for pilasters, each with its element].
export function runsOn(template, grid, { detail = 'standard' } = {}) {
  const out = [];
  for (const run of template.runs ?? []) {
    if (!drawsAt(run, detail)) continue;
    const element = run.element ?? { kind: run.kind };
    if (run.kind === 'pilaster') {
      const from = roleSpan(grid, run.from ?? 'first');
      const to = roleSpan(grid, run.to ?? 'top');
      if (!from || !to || to.y1 <= from.y0) continue;
      out.push({ kind: 'pilaster', y0: from.y0, y1: to.y1, edges: pilasterEdges(grid.bays, run.bays), element, run });
      continue;
    }
    const span = roleSpan(grid, run.kind === 'cornice' ? 'top' : (run.role ?? 'second'));
    if (span) out.push({ kind: run.kind, y: span.y0, element, run });
  }
  return out;
}

// The bays of a balcony position, as spans [from, to] (inclusive).
export function balconySpans(position, bays) {
  const singles = (list) => list.map((k) => [k, k]);
  switch (position) {
    case 'centre':
      return bays % 2 === 1 ? singles([(bays - 1) / 2]) : singles([bays / 2 - 1, bays / 2]);
    case 'ends':
      return bays === 1 ? singles([0]) : singles([0, bays - 1]);
    case 'every-other':
      return singles(Array.from({ length: bays }, (_, k) => k).filter((k) => k % 2 === 0));
    case 'pairs': {
      // Two bays side by side, then a bay without.
      const out = [];
      for (let k = 0; k + 1 < bays; k += 3) out.push([k, k + 1]);
      return out;
    }
    case 'run':
      return [[0, bays - 1]];
    default:
      return [];
  }
}

// Whether a building's draw gives it a balcony rule of this share (no share: every building).
export const hasBalconies = (rule, seed) => !(rule.share < 1) || draw(seed, SALTS.balcony, 100) < Math.round(rule.share * 100);

// The balconies of a template on a wall: [{ floor, from, to, type, element }]; none on the ground
// storey whatever its roles say, since a balcony stands over the street.
export function balconiesOn(template, grid, seed, { detail = 'standard' } = {}) {
  const out = [];
  for (const rule of template.balconies ?? []) {
    if (!drawsAt(rule, detail) || !hasBalconies(rule, seed)) continue;
    const roles = rolesOf(rule);
    for (const storey of grid.storeys) {
      if (storey.floor === 0 || !roles.includes(storey.role)) continue;
      for (const [from, to] of balconySpans(rule.position, grid.bays)) out.push({ floor: storey.floor, from, to, type: rule.type ?? 'balcony', element: rule.element ?? { kind: rule.type ?? 'balcony', railing: true }, rule });
    }
  }
  return out;
}

// The wall surface a template gives a role, or null where it gives none; a rule listing several
// surfaces gives each building one of them by its template-surface draw, the same on every wall.
export function surfaceOfRole(template, role, seed = 0) {
  for (const [k, s] of (template.surfaces ?? []).entries()) {
    if (!rolesOf(s).includes(role)) continue;
    if (typeof s.surface === 'string') return s.surface;
    if (Array.isArray(s.surface) && s.surface.length > 0) return s.surface[draw(seed ^ Math.imul(k + 1, 0x9e3779b1), SALTS.templateSurface, s.surface.length)];
  }
  return null;
}

// The parts of a template a building has (an arcade, a flagship's arcade): each on the share of
// buildings its template-part draw gives (no share: every building), by detail as other rules.
export function partsOf(template, seed, { detail = 'standard' } = {}) {
  return (template.parts ?? []).filter((part, k) => drawsAt(part, detail) && (!(part.share < 1) || draw(seed ^ Math.imul(k + 1, 0x9e3779b1), SALTS.templatePart, 100) < Math.round(part.share * 100)));
}
