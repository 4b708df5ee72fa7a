import { createHash } from 'node:crypto';
import * as THREE from 'three';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { blendAfterDark, glowOfLook, readAfterDark, readGlow } from '../../../../src/world/sky/afterDark.js';
import { fitLook } from '../../../../src/world/sky/fit.js';
import { LOOKS, lookOfHour, nightShare, skyWeather } from '../../../../src/world/sky/looks.js';
import { cloudNoiseBytes } from '../../../../src/world/sky/noise.js';
import { createLookSchedule } from '../../../../src/world/sky/schedule.js';
import { SHADOW_TEXEL_M, lightAxes, snappedTarget } from '../../../../src/world/sky/sun.js';
import { WorldScene } from '../../../../src/world/worldScene.js';

const place = { kind: 'place', look_default: 'midday' };
const arena = {
  kind: 'arena',
  look_default: 'night',
  after_dark: { fog_colour: [0.02, 0.01, 0.05], fog_density: 0.0009, moon_colour: [0.6, 0.7, 1], moon_intensity: 0.3, sky_glow: [0.5, 0.1, 0.6], glow_gain: 1.3, exposure: 'bright' },
  glow: { golden_hour: { strength: 0.45, threshold: 0.72, radius: 0.6 }, night: { strength: 0.8, threshold: 0.55, radius: 0.7 }, noon: { strength: 9, threshold: 9, radius: 9 } },
};

describe('the look of an hour', () => {
  it.each([
    [13, 'midday', 1, 0],
    [16.2, 'midday~golden_hour', 0.5, 0],
    [20, 'golden_hour~night', 0.1875, 0.1875],
    [23, 'night~dawn', 0.056338, 0.943662],
    [2, 'night~dawn', 0.478873, 0.521127],
    [-1, 'night~dawn', 0.056338, 0.943662],
    [47, 'night~dawn', 0.056338, 0.943662],
    [5.7, 'dawn', 0, 0],
  ])('at %s is %s at t %s with stars %s', (hour, key, t, stars) => {
    const look = lookOfHour(hour);
    expect(look.key).toBe(key);
    expect(look.t).toBeCloseTo(t, 6);
    expect(nightShare(hour)).toBeCloseTo(stars, 6);
    expect(look.hour).toBeCloseTo(((hour % 24) + 24) % 24, 9);
  });

  it('blends every colour and the sun direction, and lifts the intensities by 2.1', () => {
    expect(LOOKS.midday.hemisphereIntensity).toBeCloseTo(1.68, 9);
    expect(LOOKS.midday.sunIntensity).toBeCloseTo(2.1, 9);
    const half = lookOfHour(16.2);
    expect(half.skyTop[0]).toBeCloseTo((0.25 + 0.42) / 2, 9);
    expect(half.sunDirection[0]).toBeCloseTo((0.35 - 0.8) / 2, 9);
    // The palettes blend as they stand, not through the blended tint.
    expect(half.wayPalette.carriage[1]).toBeCloseTo((0.24 + 0.24 * 0.8 * 0.98) / 2, 9);
    expect(LOOKS.night.coverPalette.grass).toEqual([0.4 * 0.51 * 0.6, 0.58 * 0.59 * 0.6, 0.25 * 0.75 * 0.6]);
  });

  it('gives the sky weather: overcast by weather, the sun by look, stars at night', () => {
    expect(skyWeather(LOOKS.midday, 'clear').overcast).toBe(0);
    expect(skyWeather(LOOKS.midday, 'some_clouds').overcast).toBeCloseTo(0.076214, 6);
    expect(skyWeather(LOOKS.midday, 'cloudy').overcast).toBeCloseTo(0.7616, 6);
    expect(skyWeather(LOOKS.midday, 'clear').sun).toBeCloseTo(1, 9);
    const night = skyWeather(LOOKS.night, 'cloudy');
    expect(night.sun).toBeCloseTo(0.34, 9);
    expect(night.starWeight).toBe(1);
    expect(night.cloudCover).toBe(0.82);
    expect(skyWeather(LOOKS.midday, 'clear').starWeight).toBe(0);
  });
});

describe('the look schedule', () => {
  afterEach(() => vi.useRealTimers());
  const at = (text) => new Date(`2025-06-21T${text}`);
  const start = (time, pinned = null) => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: at(time) });
    const applied = [];
    const schedule = createLookSchedule({ clock: () => new Date(), timers: globalThis, apply: (look) => applied.push(look), pinned });
    return { applied, schedule };
  };

  it('applies the half hour the clock is in, and the next one when it comes', () => {
    const { applied } = start('17:45:00');
    expect(applied.map((l) => l.hour)).toEqual([17.5]);
    vi.advanceTimersByTime(15 * 60 * 1000 - 1);
    expect(applied).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(applied.map((l) => l.hour)).toEqual([17.5, 18]);
    expect(vi.getTimerCount()).toBe(1);
    expect(start('17:29:59').applied.map((l) => l.hour)).toEqual([17]);
    expect(start('23:15:00').applied[0].t).toBeCloseTo(0.056338, 6);
  });

  it('holds a pinned look with no timer, and takes the clock for a key that names no look', () => {
    const night = start('17:45:00', 'night');
    expect(night.applied.map((l) => l.key)).toEqual(['night']);
    expect(vi.getTimerCount()).toBe(0);
    const sunset = start('12:10:00', 'sunset');
    expect(sunset.applied.map((l) => l.hour)).toEqual([12]);
    expect(vi.getTimerCount()).toBe(1);
  });

  it('applies a new pin at once and restarts the timer; stop leaves none', () => {
    const { applied, schedule } = start('10:10:00');
    schedule.setPin('dawn');
    expect(applied.map((l) => l.key)).toEqual(['dawn~midday', 'dawn']);
    expect(vi.getTimerCount()).toBe(0);
    schedule.setPin(null);
    expect(applied.at(-1).hour).toBe(10);
    expect(vi.getTimerCount()).toBe(1);
    schedule.stop();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(3 * 3600 * 1000);
    expect(applied).toHaveLength(3);
  });
});

describe('fitting a look to the view', () => {
  it('scales fog near and far down to the view, keeping their ratio', () => {
    const near = fitLook(LOOKS.midday, { fogFarMaxM: 950 });
    expect(near.fogNear).toBeCloseTo(164.667, 3);
    expect(near.fogFar).toBe(950);
    expect(fitLook(LOOKS.midday, { fogFarMaxM: 3000 })).toBe(LOOKS.midday);
  });

  it('takes an explicit window’s fog far, scaling near, densities and scale height with it', () => {
    const fitted = fitLook(LOOKS.midday, { fogFarMaxM: 950, window: { fogFarM: 1500 } });
    expect([fitted.fogNear, fitted.fogFar, fitted.hazeScaleHeight_m]).toEqual([260, 1500, 450]);
    expect(fitted.hazeDensity).toBeCloseTo(0.0006, 9);
    const scene = new WorldScene(place, { viewDistance: 'near' });
    scene.setExplicitWindow({ fogFarM: 1500 });
    expect([scene.scene.fog.near, scene.scene.fog.far]).toEqual([1200, 1500]);
    expect(scene.hazeUniforms.hazeScaleHeight.value).toBe(450);
    scene.setExplicitWindow(null);
    scene.setViewDistance('far');
    expect(scene.hazeReach()).toBe(3000);
  });

  it('fogs a place linearly at the far end; an arena by its look’s density, else linearly', () => {
    const scene = new WorldScene(place, { viewDistance: 'near' });
    expect(scene.scene.fog.isFog && [scene.scene.fog.near, scene.scene.fog.far]).toEqual([760, 950]);
    const lit = new WorldScene({ ...arena, after_dark: undefined }, { viewDistance: 'far' });
    lit.applyLook('night');
    expect(lit.scene.fog.isFogExp2 && lit.scene.fog.density).toBe(0.00072);
    expect(lit.hazeUniforms).toBeNull();
    lit.applyLook('midday');
    expect(lit.scene.fog.isFog && [lit.scene.fog.near, lit.scene.fog.far]).toEqual([520, 3000]);
  });
});

describe('the scene’s looks', () => {
  it('starts from the world’s look, midday when it names none, and lights by it', () => {
    expect(new WorldScene({ kind: 'place', look_default: 'teatime' }).appliedLook.key).toBe('midday');
    const scene = new WorldScene({ kind: 'place', look_default: 'night' });
    expect(scene.appliedLook.key).toBe('night');
    expect(scene.sunIntensity()).toBeCloseTo(0.34 * 2.1, 9);
    expect(scene.hemisphere.intensity).toBeCloseTo(0.52 * 2.1, 9);
    expect(scene.sunDirection.toArray().map((v) => +v.toFixed(6))).toEqual(new THREE.Vector3(0.3, 0.78, -0.4).normalize().toArray().map((v) => +v.toFixed(6)));
    const dome = scene.groups.get('sky').getObjectByName('sky-dome');
    expect(dome.material.uniforms.starWeight.value).toBe(1);
    scene.setWeather('cloudy');
    expect([scene.weather, dome.material.uniforms.overcast.value]).toEqual(['cloudy', expect.closeTo(0.7616, 6)]);
    expect(scene.hazeUniforms.hazeOvercast.value).toBeCloseTo(0.7616, 6);
  });

  it('blends an arena toward its after-dark record by the night share, glow by the hour’s looks', () => {
    const scene = new WorldScene(arena);
    expect(scene.sun.color.toArray()).toEqual([0.6, 0.7, 1]);
    expect(scene.sunIntensity()).toBe(0.3);
    expect(scene.scene.fog.density).toBe(0.0009);
    // The bad exposure is left out: the look keeps its own.
    expect(scene.appliedLook.exposure).toBe(0.6);
    expect(scene.appliedLook.glowGain).toBe(1.3);
    expect(scene.skyDome.material.uniforms.skyGlow.value.toArray()).toEqual([0.5, 0.1, 0.6]);
    scene.applyLook('midday');
    expect(scene.sunIntensity()).toBeCloseTo(2.1, 9);
    expect(scene.sun.color.toArray()).toEqual([1, 0.96, 0.86]);
    const halfway = lookOfHour(19.4 + (22.6 - 19.4) / 2);
    scene.applyLook(halfway);
    expect(scene.currentGlow.strength).toBeCloseTo(0.625, 9);
    expect(scene.currentGlow.threshold).toBeCloseTo(0.635, 9);
    expect(scene.currentGlow.radius).toBeCloseTo(0.65, 9);
    expect(scene.sunIntensity()).toBeCloseTo((((0.98 + 0.34) / 2) * 2.1 + 0.3) / 2, 9);
  });

  it('reads only the well-formed parts of the after-dark and glow records', () => {
    expect(readAfterDark(null)).toBeNull();
    expect(readAfterDark([1, 2])).toBeNull();
    const read = readAfterDark({ sky_top: [1, 2], moon_intensity: -1, hemisphere_intensity: 0.4 });
    expect(read).toEqual({ fields: { hemisphereIntensity: 0.4 }, skyGlow: [0, 0, 0], glowGain: 1 });
    expect(blendAfterDark(LOOKS.midday, read).hemisphereIntensity).toBe(LOOKS.midday.hemisphereIntensity);
    expect(readGlow({ noon: { strength: 1, threshold: 1, radius: 1 } })).toBeNull();
    expect(glowOfLook(readGlow({ night: { strength: 1, threshold: 1, radius: 1 } }), lookOfHour(20))).toBeNull();
  });

  it('during a map capture only remembers another look and the weather, and sees through fog and haze', () => {
    const scene = new WorldScene(place);
    scene.mapCapture = { look: 'midday' };
    scene.applyLook('midday');
    expect([scene.fittedLook.fogDensity, scene.scene.fog.near, scene.scene.fog.far, scene.hazeUniforms.hazeDensity.value]).toEqual([0, 100000, 200000, 0]);
    scene.applyLook('night');
    expect(scene.requestedLook.key).toBe('night');
    expect(scene.appliedLook.key).toBe('midday');
    const overcast = scene.skyDome.material.uniforms.overcast.value;
    scene.setWeather('cloudy');
    expect(scene.weather).toBe('cloudy');
    expect(scene.skyDome.material.uniforms.overcast.value).toBe(overcast);
  });
});

describe('the sun', () => {
  it('keeps its target for a 0.1 m move across the light, and moves it one texel for 0.3 m', () => {
    const direction = new THREE.Vector3(0.35, 0.9, 0.25).normalize();
    const { u } = lightAxes(direction);
    const start = snappedTarget(direction, new THREE.Vector3(0, 0, 0));
    expect(snappedTarget(direction, u.clone().multiplyScalar(0.1)).distanceTo(start)).toBeLessThan(1e-9);
    expect(snappedTarget(direction, u.clone().multiplyScalar(0.3)).distanceTo(start)).toBeCloseTo(0.25390625, 9);
    expect(SHADOW_TEXEL_M).toBe(0.25390625);
    // Straight overhead the axes still stand.
    expect(lightAxes(new THREE.Vector3(0, 1, 0)).u.toArray()).toEqual([1, 0, 0]);
  });

  it('casts a 2048² map over ±260 m from 600 m away', () => {
    const scene = new WorldScene(place);
    scene.aimSun(new THREE.Vector3(0, 0, 0));
    const { shadow } = scene.sun;
    expect([shadow.mapSize.x, shadow.camera.left, shadow.camera.top, shadow.camera.near, shadow.camera.far, shadow.intensity, shadow.bias, shadow.normalBias]).toEqual([2048, -260, 260, 210, 990, 0.85, -0.00015, 0.06]);
    expect(scene.sun.position.distanceTo(scene.sun.target.position)).toBeCloseTo(600, 6);
  });
});

describe('the cloud noise', () => {
  it('is the same bytes on every build, with red and blue spread across the range', () => {
    const a = cloudNoiseBytes();
    const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
    expect(digest(cloudNoiseBytes())).toBe(digest(a));
    const red = a.filter((_, i) => i % 4 === 0);
    const blue = a.filter((_, i) => i % 4 === 2);
    expect(Math.min(...red)).toBe(0);
    expect(Math.max(...red)).toBe(255);
    expect(Math.max(...blue) - Math.min(...blue)).toBeGreaterThan(150);
  });
});
