// Which facade template a building takes: none outside the pack's template classes; a church's
// worship template; a corner building's corner template; else a showpiece on the share of
// buildings its roll gives; else an arcade over shops; else an ordinary one (first fit or
// weighted). Each draw has its salt.

import { draw } from '../hash.js';
import { SALTS } from '../salts.js';

const inRange = (v, range) => !Array.isArray(range) || (v >= range[0] && v <= range[1]);

// Whether a template suits a building's decisions: its window style, height, palette, classes
// and the length of its longest wall.
export function fits(template, d, { longestWallM = Infinity } = {}) {
  const f = template.fits ?? {};
  if (Array.isArray(f.windowStyles) && !f.windowStyles.includes(d.windowIndex)) return false;
  if (!inRange(d.height, f.heightM)) return false;
  if (Array.isArray(f.palettes) && !f.palettes.includes(d.wallIndex)) return false;
  if (Array.isArray(f.classes) && !d.style.chain.some((c) => f.classes.includes(c))) return false;
  if (f.minWallM > longestWallM) return false;
  return true;
}

const weightOf = (t) => Math.max(1, Math.round(t.weight ?? 1));

// A weighted pick of `list` by the draw of `salt`.
export function weightedPick(list, seed, salt) {
  if (list.length === 0) return null;
  const total = list.reduce((sum, t) => sum + weightOf(t), 0);
  let r = draw(seed, salt, total);
  for (const t of list) {
    r -= weightOf(t);
    if (r < 0) return t;
  }
  return list[list.length - 1];
}

// Whether a building's showpiece roll falls within the pack's share.
export const rollsShowpiece = (pack, seed) => draw(seed, SALTS.showpieceRoll, 1000) < Math.round((pack.showpieceShare ?? 0) * 1000);

// The kinds of the ordinary pool: ordinary ones, and prefabricated panels where the pack allows
// them.
const ordinaryKind = (pack, kind) => kind === 'ordinary' || kind === undefined || (kind === 'plattenbau' && pack.plattenbau === true);

const pickOf = (pack, pool, seed) => (pack.archetypePick === 'weighted' ? weightedPick(pool, seed, SALTS.ordinaryPick) : (pool[0] ?? null));

// The template of a building, or null: { template, kind, palette, variant, tallWindows }.
// `d` holds the building's decisions (seed, style, windowIndex, height, wallIndex, groundUse).
export function chooseTemplate(pack, d, { corner = false, longestWallM = Infinity, zone = null } = {}) {
  const all = pack.archetypes ?? [];
  if (all.length === 0) return null;
  const { seed, style } = d;
  const byName = (name) => all.find((t) => t.name === name) ?? null;
  let template = null;
  let kind = null;
  if (style.chain.includes('worship') && pack.worshipArchetype) {
    const names = [].concat(pack.worshipArchetype);
    template = byName(names[draw(seed, SALTS.ordinaryPick, names.length)]);
    kind = 'worship';
  } else {
    // The building's own class must be one of them: a house does not take its parent's.
    if (!(pack.archetypeClasses ?? []).includes(style.chain[0])) return null;
    // The worship templates stand only on churches.
    const worship = new Set([].concat(pack.worshipArchetype ?? []));
    // A zone keeps its own templates.
    const zoned = Array.isArray(zone?.templates) ? new Set(zone.templates) : null;
    const fitting = all.filter((t) => !worship.has(t.name) && (!zoned || zoned.has(t.name)) && fits(t, d, { longestWallM }));
    const ofKind = (k) => fitting.filter((t) => t.kind === k);
    if (corner && ofKind('corner').length > 0) {
      template = weightedPick(ofKind('corner'), seed, SALTS.corner);
      kind = 'corner';
    } else if (rollsShowpiece(zone?.showpieceShare === undefined ? pack : zone, seed) && ofKind('showpiece').length > 0) {
      template = weightedPick(ofKind('showpiece'), seed, SALTS.showpiecePick);
      kind = 'showpiece';
    } else if (d.groundUse?.name === 'shop' && ofKind('arcade').length > 0) {
      // A building with shops on its ground floor takes an arcade where one fits.
      template = pickOf(pack, ofKind('arcade'), seed);
      kind = 'arcade';
    } else {
      template = pickOf(pack, fitting.filter((t) => ordinaryKind(pack, t.kind)), seed);
      kind = template?.kind ?? 'ordinary';
    }
  }
  if (!template) return null;
  const palettes = template.palettes ?? [];
  return {
    template,
    kind,
    palette: palettes.length > 0 ? palettes[draw(seed, SALTS.templatePalette, palettes.length)] : null,
    variant: draw(seed, SALTS.templateVariant, Math.max(1, template.variants ?? 1)),
    tallWindows: kind === 'worship',
  };
}
