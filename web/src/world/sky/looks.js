// The four looks of the day, their blends by the hour, the weather's cloud amounts and the sky
// weather a look and a weather give. Pure data and arithmetic: no three.js here.

// Intensities of the looks are written for a light factor of 1 and lifted by this one.
export const LIGHT_FACTOR = 2.1;

export const LOOK_KEYS = Object.freeze(['dawn', 'midday', 'golden_hour', 'night']);

// Land-cover classes in code order, with their base colours (linear RGB).
export const COVER_CLASSES = Object.freeze(['water', 'wetland', 'forest', 'scrub', 'grass', 'farmland', 'bare', 'rock', 'snow', 'built', 'paved', 'sand', 'lawn', 'schist']);
export const BASE_COVER = Object.freeze({
  water: [0.22, 0.36, 0.46],
  wetland: [0.34, 0.42, 0.3],
  forest: [0.24, 0.38, 0.2],
  scrub: [0.44, 0.44, 0.26],
  grass: [0.4, 0.58, 0.25],
  farmland: [0.52, 0.52, 0.28],
  bare: [0.46, 0.44, 0.38],
  rock: [0.52, 0.5, 0.46],
  snow: [0.93, 0.94, 0.95],
  built: [0.4, 0.5, 0.3],
  paved: [0.34, 0.34, 0.35],
  sand: [0.68, 0.62, 0.46],
  lawn: [0.24, 0.46, 0.1],
  schist: [0.423, 0.407, 0.376],
});

// The road band base colours.
export const BASE_WAY = Object.freeze({
  carriage: [0.23, 0.24, 0.27],
  resi: [0.23, 0.24, 0.27],
  service: [0.23, 0.24, 0.27],
  cycle: [0.55, 0.52, 0.47],
  foot: [0.55, 0.52, 0.47],
  kerb: [0.6, 0.63, 0.66],
  markings: [0.86, 0.84, 0.78],
});

const WATER = {
  dawn: { shallow: [0.07, 0.14, 0.15], deep: [0.02, 0.06, 0.09], bank: [0.1, 0.1, 0.1], bed: [0.12, 0.11, 0.09] },
  midday: { shallow: [0.09, 0.24, 0.22], deep: [0.02, 0.09, 0.11], bank: [0.16, 0.2, 0.14], bed: [0.2, 0.19, 0.14] },
  golden_hour: { shallow: [0.07, 0.12, 0.12], deep: [0.02, 0.05, 0.07], bank: [0.12, 0.09, 0.08], bed: [0.14, 0.11, 0.08] },
  night: { shallow: [0.015, 0.03, 0.05], deep: [0.005, 0.01, 0.02], bank: [0.02, 0.025, 0.04], bed: [0.03, 0.03, 0.035] },
};

const RAW = {
  dawn: {
    hour: 5.7, skyTop: [0.17, 0.29, 0.48], skyBottom: [0.94, 0.66, 0.55], fogColour: [0.84, 0.65, 0.57], fogDensity: 0, fogNear: 280, fogFar: 2200,
    hazeDensity: 0.00035, hazeScaleHeight_m: 900, hazeTint: [1, 1, 1], hemisphereSky: [0.62, 0.71, 0.85], hemisphereGround: [0.29, 0.29, 0.29], hemisphereIntensity: 0.58,
    sunColour: [1, 0.77, 0.6], sunIntensity: 0.78, sunDirection: [-0.7, 0.36, 0.29], paletteTint: [0.84, 0.78, 0.78], exposure: 0.9, windowEmissive: 0.55, bikeLight: 0.55, wayRelief: 0.008,
  },
  midday: {
    hour: 13, skyTop: [0.25, 0.53, 0.82], skyBottom: [0.81, 0.89, 0.93], fogColour: [0.8, 0.85, 0.89], fogDensity: 0, fogNear: 520, fogFar: 3000,
    hazeDensity: 0.0003, hazeScaleHeight_m: 900, hazeTint: [0.66, 0.78, 0.95], hemisphereSky: [0.79, 0.86, 0.94], hemisphereGround: [0.48, 0.48, 0.48], hemisphereIntensity: 0.8,
    sunColour: [1, 0.96, 0.86], sunIntensity: 1, sunDirection: [0.35, 0.9, 0.25], paletteTint: [1, 1, 1], exposure: 1, windowEmissive: 0, bikeLight: 0, wayRelief: 0.6,
  },
  golden_hour: {
    hour: 19.4, skyTop: [0.42, 0.25, 0.47], skyBottom: [0.94, 0.63, 0.35], fogColour: [0.84, 0.56, 0.37], fogDensity: 0.0004, fogNear: 400, fogFar: 2600,
    hazeDensity: 0.00032, hazeScaleHeight_m: 900, hazeTint: [1, 1, 1], hemisphereSky: [0.91, 0.63, 0.42], hemisphereGround: [0.23, 0.23, 0.23], hemisphereIntensity: 0.72,
    sunColour: [1, 0.69, 0.44], sunIntensity: 0.98, sunDirection: [-0.8, 0.38, 0.32], paletteTint: [1, 0.8, 0.64], exposure: 0.98, windowEmissive: 0.7, bikeLight: 0.18, wayRelief: 0.008,
  },
  night: {
    hour: 22.6, skyTop: [0.03, 0.05, 0.11], skyBottom: [0.11, 0.16, 0.29], fogColour: [0.05, 0.08, 0.14], fogDensity: 0.00072, fogNear: 300, fogFar: 1800,
    hazeDensity: 0.00041, hazeScaleHeight_m: 900, hazeTint: [1, 1, 1], hemisphereSky: [0.16, 0.23, 0.37], hemisphereGround: [0.06, 0.06, 0.06], hemisphereIntensity: 0.52,
    sunColour: [0.62, 0.71, 0.88], sunIntensity: 0.34, sunDirection: [0.3, 0.78, -0.4], paletteTint: [0.51, 0.59, 0.75], exposure: 0.6, windowEmissive: 1, bikeLight: 1, wayRelief: 0.008,
  },
};

const times = (colour, tint, exposure) => colour.map((c, i) => c * tint[i] * exposure);

// The palettes a look derives from its tint and exposure.
export function palettesOf(look) {
  const cover = {};
  for (const name of COVER_CLASSES) cover[name] = times(BASE_COVER[name], look.paletteTint, look.exposure);
  const way = {};
  for (const [name, colour] of Object.entries(BASE_WAY)) way[name] = times(colour, look.paletteTint, look.exposure);
  return { coverPalette: cover, wayPalette: way };
}

function makeLook(key) {
  const raw = RAW[key];
  const look = { key, ...raw, hemisphereIntensity: raw.hemisphereIntensity * LIGHT_FACTOR, sunIntensity: raw.sunIntensity * LIGHT_FACTOR };
  Object.assign(look, palettesOf(look), { waterPalette: WATER[key], pair: [key, key], t: 0 });
  return deepFreeze(look);
}

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

export const LOOKS = Object.freeze(Object.fromEntries(LOOK_KEYS.map((key) => [key, makeLook(key)])));

// Weather keys and their cloud amounts; the labels are the settings' own keys.
export const WEATHER_CLOUDS = Object.freeze({ clear: 0, some_clouds: 0.42, cloudy: 0.82 });
export const DEFAULT_WEATHER = 'some_clouds';
export const WEATHER_LABELS = Object.freeze({ clear: 'settings.labels.weather.clear_name', some_clouds: 'settings.labels.weather.some_clouds_name', cloudy: 'settings.labels.weather.cloudy_name' });
export const LOOK_LABELS = Object.freeze(Object.fromEntries(LOOK_KEYS.map((key) => [key, `settings.labels.look.${key}`])));

export const isLookKey = (key) => typeof key === 'string' && Object.hasOwn(LOOKS, key);

// Linear blend of two records field by field: numbers, and lists of numbers (colours, the sun
// direction) component by component; nested records (the palettes) the same way.
export function blendValues(a, b, t) {
  if (typeof a === 'number' && typeof b === 'number') return a + (b - a) * t;
  if (Array.isArray(a) && Array.isArray(b)) return a.map((v, i) => blendValues(v, b[i], t));
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const out = {};
    for (const k of Object.keys(a)) if (k in b) out[k] = blendValues(a[k], b[k], t);
    return out;
  }
  return t < 1 ? a : b;
}

// The blend of two looks at t, keyed "a~b" (or a's or b's key at the ends), at hour `hour`.
export function blendLooks(a, b, t, hour) {
  const { key: _a, pair: _p, t: _t, hour: _h, ...rest } = a;
  const look = blendValues(rest, b, t);
  look.key = t <= 0 ? a.key : t >= 1 ? b.key : `${a.key}~${b.key}`;
  look.hour = hour;
  look.pair = [a.key, b.key];
  look.t = t;
  return look;
}

const wrapHour = (h) => {
  const r = h % 24;
  return r < 0 ? r + 24 : r;
};

// The two looks whose hours bracket h and how far between them it lies.
export function pairOfHour(hour) {
  const h = wrapHour(hour);
  const first = LOOKS[LOOK_KEYS[0]];
  const last = LOOKS[LOOK_KEYS.at(-1)];
  if (h < first.hour || h > last.hour) {
    const span = 24 - last.hour + first.hour;
    return { a: last, b: first, t: (h > last.hour ? h - last.hour : h + 24 - last.hour) / span, h };
  }
  for (let i = 0; i < LOOK_KEYS.length - 1; i++) {
    const a = LOOKS[LOOK_KEYS[i]];
    const b = LOOKS[LOOK_KEYS[i + 1]];
    if (h <= b.hour) return { a, b, t: (h - a.hour) / (b.hour - a.hour), h };
  }
  return { a: last, b: first, t: 0, h };
}

export function lookOfHour(hour) {
  const { a, b, t, h } = pairOfHour(hour);
  return blendLooks(a, b, t, h);
}

// How much of the night an hour holds: it weighs the stars and the arena's after-dark record.
export function nightShare(hour) {
  const { a, b, t } = pairOfHour(hour);
  if (a.key === 'golden_hour' && b.key === 'night') return t;
  if (a.key === 'night' && b.key === 'dawn') return 1 - t;
  return 0;
}

export function smoothstep(e0, e1, x) {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
}

const mixColour = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

export const cloudAmount = (weather) => WEATHER_CLOUDS[weather] ?? WEATHER_CLOUDS[DEFAULT_WEATHER];

// What the sky dome, the haze and the water read of a look under a weather.
export function skyWeather(look, weather) {
  const cloudCover = cloudAmount(weather);
  const sun = look.sunIntensity / LIGHT_FACTOR;
  const lit = look.sunColour.map((c) => c * sun * 1.15);
  return {
    cloudCover,
    overcast: smoothstep(0.3, 0.95, cloudCover) * 0.85,
    starWeight: nightShare(look.hour),
    sun,
    cloudLit: mixColour(lit, [sun, sun, sun], 0.25),
    cloudAmbient: mixColour(look.skyBottom, look.skyTop, 0.45),
  };
}
