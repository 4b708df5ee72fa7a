// The window look: when each lighting group's windows are lit, in which colours and how bright,
// and how the glass reflects and shows the rooms behind it. Shared with the build worker (no
// three.js): the flat widths travel with every chunk job. A record is read field by field; the
// first fault is refused with "window look: …".

export const LIGHTING_GROUPS = Object.freeze(['home', 'shop', 'office', 'civic', 'late']);
export const FINISHES = Object.freeze(['ordinary', 'mirror']);
export const MAX_CURVE_POINTS = 8;
export const MAX_PALETTE = 8;

const deepFreeze = (o) => {
  for (const v of Object.values(o)) if (v && typeof v === 'object') deepFreeze(v);
  return Object.freeze(o);
};

export const DEFAULT_WINDOW_LOOK = deepFreeze({
  groups: {
    home: { curve: [[3, 0.08], [6.5, 0.25], [12, 0.05], [20, 0.7]], flatWidth: 2 },
    shop: { curve: [[8, 0.1], [8.5, 0.9], [20, 0.9], [20.5, 0.1]], flatWidth: 1 },
    office: { curve: [[6, 0.05], [18, 0.6], [22, 0.05]], flatWidth: 6 },
    civic: { curve: [[6, 0.05], [18, 0.3], [22, 0.05]], flatWidth: 3 },
    late: { curve: [[0.5, 0.9], [1, 0.1], [18, 0.1], [19, 0.9]], flatWidth: 1 },
  },
  palette: [
    { colour: [1, 0.64, 0.32], weight: 6 },
    { colour: [1, 0.9, 0.75], weight: 2 },
    { colour: [0.85, 0.93, 1], weight: 1 },
    { colour: [0.45, 0.6, 1], weight: 0.3 },
  ],
  brightness: [0.6, 1.2],
  reflection: { strength: 1, roughness: 0.15, streetBandHeight: 0.25, streetBandStrength: 0.6 },
  interior: { roomDepthM: 4, blindShare: 0.3, fadeM: 120, daylightShare: 0.07 },
  mirror: { metalness: 0.9, roughness: 0.03, tint: [0.77, 0.8, 0.83] },
});

class Refused extends Error {}
const refuse = (path, what, value) => {
  throw new Refused(`window look: ${path} is not ${what}: ${JSON.stringify(value)}`);
};

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

function record(value, path, known) {
  if (!isRecord(value)) refuse(path, 'a record', value);
  for (const key of Object.keys(value)) {
    if (known.includes(key)) continue;
    throw new Refused(path === 'the look' ? `window look: the look has an unknown field "${key}"` : `window look: ${path} has an unknown field "${key}"`);
  }
  for (const key of known) if (!(key in value)) refuse(`${path}.${key}`, 'given', undefined);
  return value;
}

function number(value, path, low, high) {
  if (!isNumber(value) || value < low || value > high) refuse(path, `a number from ${low} to ${high}`, value);
  return value;
}

function colour(value, path, high) {
  if (!Array.isArray(value) || value.length !== 3) refuse(path, 'three numbers', value);
  return value.map((c, i) => number(c, `${path}[${i}]`, 0, high));
}

function readGroup(raw, path) {
  const g = record(raw, path, ['curve', 'flatWidth']);
  const { curve } = g;
  if (!Array.isArray(curve) || curve.length < 1 || curve.length > MAX_CURVE_POINTS) refuse(`${path}.curve`, `1 to ${MAX_CURVE_POINTS} [hour, share] points`, curve);
  const points = curve.map((p, i) => {
    if (!Array.isArray(p) || p.length !== 2) refuse(`${path}.curve[${i}]`, 'an [hour, share] point', p);
    return [number(p[0], `${path}.curve[${i}][0]`, 0, 24), number(p[1], `${path}.curve[${i}][1]`, 0, 1)];
  });
  for (let i = 1; i < points.length; i++) if (!(points[i][0] > points[i - 1][0])) refuse(`${path}.curve[${i}][0]`, `an hour after ${points[i - 1][0]}`, points[i][0]);
  if (!Number.isInteger(g.flatWidth) || g.flatWidth < 1) refuse(`${path}.flatWidth`, 'a whole number from 1', g.flatWidth);
  return { curve: points, flatWidth: g.flatWidth };
}

function readPalette(raw) {
  if (!Array.isArray(raw) || raw.length < 1 || raw.length > MAX_PALETTE) refuse('palette', `1 to ${MAX_PALETTE} entries`, raw);
  return raw.map((entry, i) => {
    const e = record(entry, `palette[${i}]`, ['colour', 'weight']);
    const c = colour(e.colour, `palette[${i}].colour`, 2);
    if (!isNumber(e.weight) || !(e.weight > 0)) refuse(`palette[${i}].weight`, 'a number above 0', e.weight);
    return { colour: c, weight: e.weight };
  });
}

function readBrightness(raw) {
  if (!Array.isArray(raw) || raw.length !== 2) refuse('brightness', 'a [min, max] pair', raw);
  const min = number(raw[0], 'brightness[0]', 0, 4);
  const max = number(raw[1], 'brightness[1]', 0, 4);
  if (!(min > 0)) refuse('brightness[0]', 'a number above 0', min);
  if (min > max) refuse('brightness', 'a [min, max] pair with min at most max', raw);
  return [min, max];
}

function fields(raw, path, bounds) {
  const r = record(raw, path, Object.keys(bounds));
  return Object.fromEntries(Object.entries(bounds).map(([key, [low, high]]) => [key, number(r[key], `${path}.${key}`, low, high)]));
}

// { look } for a sound window look (a fresh frozen copy), or { error } naming its first fault.
export function readWindowLook(value) {
  try {
    const top = record(value, 'the look', ['groups', 'palette', 'brightness', 'reflection', 'interior', 'mirror']);
    const groupsRaw = record(top.groups, 'groups', LIGHTING_GROUPS);
    const groups = Object.fromEntries(LIGHTING_GROUPS.map((name) => [name, readGroup(groupsRaw[name], `groups.${name}`)]));
    const palette = readPalette(top.palette);
    const brightness = readBrightness(top.brightness);
    const reflection = fields(top.reflection, 'reflection', { strength: [0, 2], roughness: [0, 1], streetBandHeight: [0, 1], streetBandStrength: [0, 1] });
    const interior = fields(top.interior, 'interior', { roomDepthM: [0.5, 12], blindShare: [0, 1], fadeM: [10, 1000], daylightShare: [0, 1] });
    const m = record(top.mirror, 'mirror', ['metalness', 'roughness', 'tint']);
    const mirror = { metalness: number(m.metalness, 'mirror.metalness', 0, 1), roughness: number(m.roughness, 'mirror.roughness', 0, 1), tint: colour(m.tint, 'mirror.tint', 1) };
    return { look: deepFreeze({ groups, palette, brightness, reflection, interior, mirror }) };
  } catch (err) {
    if (err instanceof Refused) return { error: err.message };
    throw err;
  }
}

// The flat widths of a look by group, as every chunk job carries them.
export function flatWidthsOf(look = DEFAULT_WINDOW_LOOK) {
  return Object.fromEntries(LIGHTING_GROUPS.map((name) => [name, look.groups[name].flatWidth]));
}

// The lit share of a curve at hour h; across midnight the last point runs on to the first.
export function litShare(curve, hour) {
  const n = curve.length;
  if (n === 1) return curve[0][1];
  const t = ((hour % 24) + 24) % 24;
  const [h0, s0] = curve[0];
  const [hn, sn] = curve[n - 1];
  if (t < h0 || t >= hn) {
    const span = h0 + 24 - hn;
    if (!(span > 0)) return sn;
    const at = t < h0 ? t + 24 : t;
    return sn + ((at - hn) / span) * (s0 - sn);
  }
  for (let i = 1; i < n; i++) {
    const [ha, sa] = curve[i - 1];
    const [hb, sb] = curve[i];
    if (t <= hb) return sa + ((t - ha) / (hb - ha)) * (sb - sa);
  }
  return sn;
}

export const isLit = (seed, share) => (seed + 0.5) / 256 < share;

// The palette's cumulative edges: the running sum of weight over the total.
export function paletteEdges(palette) {
  const total = palette.reduce((sum, e) => sum + e.weight, 0);
  let run = 0;
  return palette.map((e) => (run += e.weight) / total);
}

// A pane's tint byte → { index, level, colour }: its palette entry and brightness level.
export function windowTint(tint, look = DEFAULT_WINDOW_LOOK) {
  const pick = (tint + 0.5) / 256;
  const edges = paletteEdges(look.palette);
  let index = edges.findIndex((edge) => edge > pick);
  if (index < 0) index = edges.length - 1;
  const level = (((tint * 159) % 256) + 0.5) / 256;
  const [min, max] = look.brightness;
  const scale = min + (max - min) * level;
  return { index, level, colour: look.palette[index].colour.map((c) => c * scale) };
}

// The group byte of a pane: group + 8 × finish.
export const groupByte = (group, finish = 'ordinary') => LIGHTING_GROUPS.indexOf(group) + 8 * FINISHES.indexOf(finish);

const CLASS_GROUPS = Object.freeze({
  residential: 'home',
  mixed: 'home',
  hospitality: 'home',
  unknown: 'home',
  retail: 'shop',
  commercial: 'office',
  office: 'office',
  industrial: 'office',
  civic: 'civic',
  worship: 'civic',
  sport: 'civic',
  ancillary: 'civic',
  structure: 'civic',
});

// The lighting group of a building from its use-class chain (the class, its parents, "unknown").
export function lightingGroupOf(chain) {
  for (const cls of chain ?? []) if (Object.hasOwn(CLASS_GROUPS, cls)) return CLASS_GROUPS[cls];
  return 'home';
}

// A shopfront pane is "late" in a hospitality building, else "shop".
export const shopfrontGroupOf = (chain) => ((chain ?? []).includes('hospitality') ? 'late' : 'shop');
