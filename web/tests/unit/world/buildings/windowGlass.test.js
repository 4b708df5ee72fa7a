import { describe, expect, it } from 'vitest';
import * as THREE from 'three';
import { glassProgramKey, SKYLINE_TARGET, skylineColoursOf, WindowGlass } from '../../../../src/world/buildings/windowGlass.js';
import { DEFAULT_WINDOW_LOOK } from '../../../../src/world/buildings/windowLook.js';
import { LOOKS } from '../../../../src/world/sky/looks.js';

const round = (values, places = 4) => Array.from(values, (v) => Number(v.toFixed(places)));

describe('the window glass uniforms', () => {
  it('packs the default look into 5 × 8 hours and shares, with its palette edges', () => {
    const { uniforms: u } = new WindowGlass();
    expect(Array.from(u.wgLengths.value)).toEqual([4, 4, 3, 3, 4]);
    expect(u.wgHours.value).toHaveLength(40);
    expect(Array.from(u.wgHours.value.subarray(0, 8))).toEqual([3, 6.5, 12, 20, 0, 0, 0, 0]);
    expect(round(u.wgShares.value.subarray(32, 36))).toEqual([0.9, 0.1, 0.1, 0.9]);
    expect(round(u.wgEdges.value.subarray(0, 4))).toEqual([0.6452, 0.8602, 0.9677, 1]);
    expect(u.wgPaletteCount.value).toBe(4);
    expect(u.wgPalette.value[3].toArray()).toEqual([0.45, 0.6, 1]);
    expect(u.wgBrightness.value.toArray()).toEqual([0.6, 1.2]);
    expect(round(u.wgReflection.value.toArray())).toEqual([1, 0.15, 0.25, 0.6]);
    expect(round(u.wgMirror.value.toArray())).toEqual([0.9, 0.03]);
    expect(round(u.wgInterior.value.toArray())).toEqual([4, 0.3, 120]);
    expect(u.wgGlazing.value.toArray()).toEqual([1, 0.5 / 128]);
    // No document here: no room atlas, but its mean all the same.
    expect(u.wgRooms.value).toBeNull();
    expect(u.wgRoomMean.value.x).toBeGreaterThan(0);
  });

  it('moves the skyline colours 65 % toward the dusk blue only when the pack sets skylineReflection', () => {
    const palette = [[1, 0, 0], [0, 1, 0], [0.5, 0.5, 0.5], ...Array.from({ length: 7 }, () => [0.2, 0.2, 0.2])];
    const plain = skylineColoursOf({ defaultWallPalette: palette });
    expect(plain.skyline).toEqual([]);
    const mean = [0, 1, 2].map((k) => palette.reduce((s, c) => s + c[k], 0) / palette.length);
    round(plain.street).forEach((v, k) => expect(v).toBeCloseTo(mean[k], 4));
    const reflecting = skylineColoursOf({ defaultWallPalette: palette, skylineReflection: true });
    expect(reflecting.skyline).toHaveLength(8);
    reflecting.skyline[0].forEach((v, k) => expect(v).toBeCloseTo([1, 0, 0][k] + (SKYLINE_TARGET[k] - [1, 0, 0][k]) * 0.65, 10));
    reflecting.street.forEach((v, k) => expect(v).toBeCloseTo(mean[k] + (SKYLINE_TARGET[k] - mean[k]) * 0.65, 10));
    // The look's tint and exposure go on as the sky is set.
    const glass = new WindowGlass();
    const night = LOOKS.night;
    glass.setSky(night, [0.1, 0.05, 0], reflecting.street, reflecting.skyline);
    const u = glass.uniforms;
    expect(u.wgSkylineCount.value).toBe(8);
    expect(u.wgSkyline.value[0].x).toBeCloseTo(reflecting.skyline[0][0] * night.paletteTint[0] * night.exposure, 6);
    expect([u.wgHour.value, u.wgGlow.value]).toEqual([22.6, 1]);
    expect(u.wgSkyGlow.value.toArray()).toEqual([0.1, 0.05, 0]);
    glass.setSky(night, [0, 0, 0], plain.street, plain.skyline);
    expect(u.wgSkylineCount.value).toBe(0);
  });

  it('lights the rooms by sky × tint × exposure × intensity × the daylight share', () => {
    const glass = new WindowGlass();
    const { hemisphereSky: sky, paletteTint: tint, exposure, hemisphereIntensity: intensity } = LOOKS.golden_hour;
    glass.setInteriorLight(sky.map((c, i) => c * tint[i] * exposure), intensity);
    glass.uniforms.wgInteriorLight.value.toArray().forEach((v, i) => expect(v).toBeCloseTo(sky[i] * tint[i] * exposure * intensity * 0.07, 10));
  });

  it('keys the glass program by its level and patches only the levels above plain', () => {
    const glass = new WindowGlass();
    let level = 0;
    const material = new THREE.MeshStandardMaterial();
    glass.patch(material, () => level);
    const compiled = () => {
      const shader = { uniforms: {}, defines: {}, vertexShader: THREE.ShaderLib.standard.vertexShader, fragmentShader: THREE.ShaderLib.standard.fragmentShader };
      material.onBeforeCompile(shader);
      return shader;
    };
    expect([0, 1, 2].map((l) => ((level = l), material.customProgramCacheKey()))).toEqual([0, 1, 2].map(glassProgramKey));
    expect(glassProgramKey(2)).toBe('window-glass-2');
    for (const l of [0, 1, 2]) {
      level = l;
      const shader = compiled();
      expect(shader.defines.WINDOW_GLASS_LEVEL).toBe(l);
      expect(shader.uniforms.wgShares).toBe(glass.uniforms.wgShares);
      for (const hook of ['wgEmission', 'wgMirrorPane', 'wgSky(wgR']) expect(shader.fragmentShader).toContain(hook);
    }
    glass.setLook({ ...DEFAULT_WINDOW_LOOK, palette: [{ colour: [1, 1, 1], weight: 1 }] });
    expect(glass.uniforms.wgPaletteCount.value).toBe(1);
    expect(glass.uniforms.wgEdges.value[0]).toBe(1);
  });
});
