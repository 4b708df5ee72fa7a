// An arena world's after-dark record and glow record, as the world file's header carries them:
// snake_case keys named after the look fields they replace. A key that is missing or holds the
// wrong shape is left out, and the look keeps its own value there.
//
//   after_dark: { sky_top, sky_bottom, fog_colour, fog_density, hemisphere_sky, hemisphere_ground,
//                 hemisphere_intensity, moon_colour, moon_intensity, palette_tint, exposure,
//                 window_emissive, sky_glow, glow_gain }
//   glow:       { <look key>: { strength, threshold, radius } }

import { blendValues, isLookKey, nightShare } from './looks.js';

// after_dark key → the look field it blends toward (intensities read as given).
export const AFTER_DARK_FIELDS = Object.freeze({
  sky_top: 'skyTop',
  sky_bottom: 'skyBottom',
  fog_colour: 'fogColour',
  fog_density: 'fogDensity',
  hemisphere_sky: 'hemisphereSky',
  hemisphere_ground: 'hemisphereGround',
  hemisphere_intensity: 'hemisphereIntensity',
  moon_colour: 'sunColour',
  moon_intensity: 'sunIntensity',
  palette_tint: 'paletteTint',
  exposure: 'exposure',
  window_emissive: 'windowEmissive',
});

const COLOUR_KEYS = new Set(['sky_top', 'sky_bottom', 'fog_colour', 'hemisphere_sky', 'hemisphere_ground', 'moon_colour', 'palette_tint']);
const isColour = (v) => Array.isArray(v) && v.length === 3 && v.every(Number.isFinite);
const isAmount = (v) => Number.isFinite(v) && v >= 0;

// The usable part of an after_dark record, or null when there is none.
export function readAfterDark(record) {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return null;
  const fields = {};
  for (const [key, field] of Object.entries(AFTER_DARK_FIELDS)) {
    const value = record[key];
    if (COLOUR_KEYS.has(key) ? isColour(value) : isAmount(value)) fields[field] = value;
  }
  return {
    fields,
    skyGlow: isColour(record.sky_glow) ? record.sky_glow : [0, 0, 0],
    glowGain: isAmount(record.glow_gain) ? record.glow_gain : 1,
  };
}

// The look blended toward the after-dark record by the night share of its hour, with the record's
// sky glow and glow gain (black and 1 without a record).
export function blendAfterDark(look, afterDark) {
  if (!afterDark) return { ...look, skyGlow: [0, 0, 0], glowGain: 1 };
  const share = nightShare(look.hour);
  const out = { ...look, skyGlow: afterDark.skyGlow, glowGain: afterDark.glowGain };
  for (const [field, value] of Object.entries(afterDark.fields)) out[field] = blendValues(look[field], value, share);
  return out;
}

const isGlow = (g) => g && typeof g === 'object' && ['strength', 'threshold', 'radius'].every((k) => Number.isFinite(g[k]));

// The usable entries of a glow record by look key, or null when none is.
export function readGlow(record) {
  if (!record || typeof record !== 'object') return null;
  const out = {};
  for (const [key, g] of Object.entries(record)) if (isLookKey(key) && isGlow(g)) out[key] = { strength: g.strength, threshold: g.threshold, radius: g.radius };
  return Object.keys(out).length > 0 ? out : null;
}

// The glow of a look: its two looks' entries blended by its place between them; null when the
// record lacks one of them.
export function glowOfLook(glow, look) {
  if (!glow) return null;
  const [a, b] = look.pair ?? [look.key, look.key];
  if (!glow[a] || !glow[b]) return null;
  return blendValues(glow[a], glow[b], look.t ?? 0);
}
