// The footage's light at a time, from the lighting keyframes; the sun's colour by temperature and
// the box its shadows are drawn in.

import { LIGHT } from './constants.js';

const lerp = (a, b, f) => a + (b - a) * f;
const wrap = (deg) => ((deg % 360) + 360) % 360;

// The keyframe in force at t: the last one whose at_s ≤ t, or the first one.
export function keyframeIndex(keys, t) {
  let found = 0;
  for (let i = 0; i < keys.length; i += 1) if (keys[i].at_s <= t) found = i;
  return found;
}

// { azimuthDeg, elevationDeg, intensity, shadowStrength, temperatureK, ambient }, or null without
// keyframes (the sun and sky then stay white).
export function lightingAt(keys, t) {
  if (!Array.isArray(keys) || keys.length === 0) return null;
  const i = keyframeIndex(keys, t);
  const a = keys[i];
  const b = keys[i + 1];
  const f = b && t > a.at_s && b.at_s > a.at_s ? Math.min(1, (t - a.at_s) / (b.at_s - a.at_s)) : 0;
  const to = b ?? a;
  const turn = ((((to.azimuth_deg - a.azimuth_deg) % 360) + 540) % 360) - 180;
  return {
    azimuthDeg: wrap(a.azimuth_deg + turn * f),
    elevationDeg: lerp(a.elevation_deg, to.elevation_deg, f),
    intensity: lerp(a.intensity, to.intensity, f),
    shadowStrength: lerp(a.shadow_strength, to.shadow_strength, f),
    temperatureK: lerp(a.temperature_k, to.temperature_k, f),
    ambient: lerp(a.ambient, to.ambient, f),
  };
}

const clamp255 = (v) => Math.min(255, Math.max(0, v));

// A colour temperature in kelvin to [r, g, b] of 0–255.
export function temperatureColour(kelvin) {
  const t = kelvin / 100;
  const red = t <= 66 ? 255 : 329.698727446 * (t - 60) ** -0.1332047592;
  const green = t <= 66 ? 99.4708025861 * Math.log(t) - 161.1195681661 : 288.1221695283 * (t - 60) ** -0.0755148492;
  const blue = t >= 66 ? 255 : t <= 19 ? 0 : 138.5177312231 * Math.log(t - 10) - 305.0447927307;
  return [clamp255(red), clamp255(green), clamp255(blue)];
}

// The unit direction towards the sun.
export function sunDirection(azimuthDeg, elevationDeg) {
  const az = (azimuthDeg * Math.PI) / 180;
  const el = (elevationDeg * Math.PI) / 180;
  return [Math.sin(az) * Math.cos(el), Math.sin(el), -Math.cos(az) * Math.cos(el)];
}

// The sun's place and shadow box round the riders' feet: { centre, r, position, near, far }.
export function shadowBox(feetList, direction) {
  const n = feetList.length;
  const centre = [0, 1, 2].map((k) => (n ? feetList.reduce((s, f) => s + f[k], 0) / n : 0));
  let farthest = 0;
  for (const f of feetList) farthest = Math.max(farthest, Math.hypot(f[0] - centre[0], f[1] - centre[1], f[2] - centre[2]));
  const r = Math.max(LIGHT.shadowMinR, farthest + LIGHT.shadowPadM);
  const back = r + LIGHT.sunBackM;
  return {
    centre,
    r,
    position: [0, 1, 2].map((k) => centre[k] + direction[k] * back),
    near: LIGHT.shadowNear,
    far: 2 * r + LIGHT.shadowFarPad,
  };
}
