// The tree look: how dense, large, bent, varied and windblown the grown trees are, and each
// species' leaf, bark and tint. A look is read field by field; the first fault is refused with
// "tree look: {problem}".

import { SPECIES_NAMES } from './species.js';

export const LEAF_KINDS = Object.freeze(['heart', 'lobed', 'round', 'small', 'palmate', 'plane', 'compound', 'pinnate', 'needle']);
export const BARK_KINDS = Object.freeze(['plain', 'furrowed', 'plane', 'birch', 'chestnut']);

// Each global field: its default and range.
export const GLOBAL_FIELDS = Object.freeze({
  density: [1, 0.4, 2],
  cardSize: [1, 0.5, 2],
  bend: [0.8, 0, 1],
  ao: [0.7, 0, 1],
  vary: [0.6, 0, 1],
  wind: [0.4, 0, 1],
  translucency: [0.5, 0, 1],
  barkStretch: [0.25, 0, 0.5],
  barkTone: [0.12, 0, 0.3],
  versions: [6, 1, 8],
  forkSpread: [0.25, 0, 0.5],
  thickSpread: [0.22, 0, 0.5],
  lobeJitter: [0.6, 0, 1.5],
  scars: [2, 0, 8],
  burls: [1, 0, 6],
});

const SPECIES_RANGES = Object.freeze({ density: [0.25, 3], card: [0.25, 3], open: [0, 0.9], hang: [0, 1] });
const TINT_RANGE = [0, 2];

// leaf, bark, tint, density, card, open, hang
const SPECIES_DEFAULTS = {
  spruce: ['needle', 'furrowed', [0.72, 0.88, 0.95], 1, 1, 0, 0],
  fir: ['needle', 'plain', [0.78, 0.94, 0.9], 1, 1, 0, 0],
  pine: ['needle', 'furrowed', [1, 1, 0.85], 0.8, 1.1, 0.2, 0],
  'clipped-cone': ['needle', 'plain', [0.55, 0.72, 0.6], 1, 1, 0, 0],
  lime: ['heart', 'plain', [1, 1, 1], 1, 1, 0, 0],
  oak: ['lobed', 'furrowed', [0.85, 0.92, 0.8], 0.9, 1.05, 0.15, 0],
  poplar: ['round', 'furrowed', [0.95, 1.05, 0.9], 1.1, 0.8, 0, 0.45],
  birch: ['small', 'birch', [1.1, 1.08, 0.8], 2.2, 1.1, 0.05, 0.5],
  maple: ['palmate', 'plain', [1, 0.98, 0.9], 1.1, 1, 0, 0],
  plane: ['plane', 'plane', [1.08, 1.06, 0.86], 1, 1.25, 0.1, 0],
  chestnut: ['compound', 'chestnut', [0.82, 0.92, 0.82], 1.2, 1.2, 0, 0],
  robinia: ['pinnate', 'furrowed', [1.1, 1.1, 0.78], 1.05, 1.3, 0.25, 0.15],
};

const deepFreeze = (o) => {
  for (const v of Object.values(o)) if (v && typeof v === 'object') deepFreeze(v);
  return Object.freeze(o);
};

export const DEFAULT_TREE_LOOK = deepFreeze({
  global: Object.fromEntries(Object.entries(GLOBAL_FIELDS).map(([k, [d]]) => [k, d])),
  species: Object.fromEntries(
    Object.entries(SPECIES_DEFAULTS).map(([name, [leaf, bark, tint, density, card, open, hang]]) => [name, { leaf, bark, tint: [...tint], density, card, open, hang }]),
  ),
});

class Refused extends Error {}
const refuse = (problem) => {
  throw new Refused(`tree look: ${problem}`);
};

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function record(value, path, known) {
  if (!isRecord(value)) refuse(`${path} must be an object`);
  for (const key of Object.keys(value)) if (!known.includes(key)) refuse(`${path} has an unknown field "${key}"`);
  return value;
}

function number(value, path, [low, high]) {
  if (typeof value !== 'number' || !Number.isFinite(value)) refuse(`${path} must be a number`);
  if (value < low || value > high) refuse(`${path} is ${value}, outside ${low}..${high}`);
  return value;
}

function oneOf(value, path, list) {
  if (typeof value !== 'string') refuse(`${path} must be a text`);
  if (!list.includes(value)) refuse(`${path} is ${value}, not one of ${list.join(', ')}`);
  return value;
}

function readGlobal(raw) {
  const g = record(raw, 'global', Object.keys(GLOBAL_FIELDS));
  const out = {};
  for (const [key, [, low, high]] of Object.entries(GLOBAL_FIELDS)) {
    if (!(key in g)) refuse(`global.${key} is missing`);
    out[key] = number(g[key], `global.${key}`, [low, high]);
  }
  if (!Number.isInteger(out.versions)) refuse(`global.versions is ${out.versions}, not a whole number`);
  return out;
}

function readSpecies(raw, name) {
  if (raw === undefined) refuse(`species ${name} is missing`);
  const path = `species.${name}`;
  const s = record(raw, path, ['leaf', 'bark', 'tint', ...Object.keys(SPECIES_RANGES)]);
  for (const key of ['leaf', 'bark', 'tint', ...Object.keys(SPECIES_RANGES)]) if (!(key in s)) refuse(`${path}.${key} is missing`);
  const out = { leaf: oneOf(s.leaf, `${path}.leaf`, LEAF_KINDS), bark: oneOf(s.bark, `${path}.bark`, BARK_KINDS) };
  if (!Array.isArray(s.tint) || s.tint.length !== 3 || !s.tint.every((v) => typeof v === 'number' && Number.isFinite(v))) refuse(`species ${name} tint must be three numbers`);
  out.tint = s.tint.map((v, i) => number(v, `${path}.tint[${i}]`, TINT_RANGE));
  for (const [key, range] of Object.entries(SPECIES_RANGES)) out[key] = number(s[key], `${path}.${key}`, range);
  return out;
}

// { look } for a sound tree look (a fresh copy), or { error } naming its first fault.
export function readTreeLook(value) {
  try {
    const top = record(value, 'the look', ['global', 'species']);
    const global = readGlobal(top.global);
    const species = record(top.species, 'species', SPECIES_NAMES);
    return { look: deepFreeze({ global, species: Object.fromEntries(SPECIES_NAMES.map((name) => [name, readSpecies(species[name], name)])) }) };
  } catch (err) {
    if (err instanceof Refused) return { error: err.message };
    throw err;
  }
}
