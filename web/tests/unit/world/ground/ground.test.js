import { createHash } from 'node:crypto';
import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { cover_noise_texture } from '../../../../src/world/build/cover.js';
import { DETAIL_KINDS, DETAIL_SIZE, detail_bytes, detailArrayState, groundNoiseTexture, road_gravel_bytes } from '../../../../src/world/ground/detailTextures.js';
import { distant_hash, groundProgramKey, groundUniforms, setPalette, terrainMaterial } from '../../../../src/world/ground/groundPatch.js';
import { GroundShading, packPavedColour } from '../../../../src/world/ground/groundShading.js';
import { groundLevelOf } from '../../../../src/world/ground/levels.js';
import { patchWayWear, setLook, wearProgramKey, wearUniforms } from '../../../../src/world/ground/wayWear.js';
import { BASE_COVER, LOOKS } from '../../../../src/world/sky/looks.js';
import { DETAIL_DIGEST, ROAD_GRAVEL_DIGEST } from '../../../support/ground-digests.js';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const tile = { kind: 'near', tile_x: 1, tile_z: -1, cells: 32, spacing_m: 4 };
const coverOf = (codes) => ({ kind: 'near', tile_x: 1, tile_z: -1, cell_m: 3.2, classes: Uint8Array.from({ length: 1600 }, (_, i) => codes(i)) });

describe('ground textures', () => {
  it('paint the detail array and the road gravel to their committed digests', () => {
    const bytes = detail_bytes();
    expect(bytes.length).toBe(DETAIL_SIZE * DETAIL_SIZE * 4 * DETAIL_KINDS.length);
    expect(sha256(bytes)).toBe(DETAIL_DIGEST);
    expect(sha256(road_gravel_bytes())).toBe(ROAD_GRAVEL_DIGEST);
    // Normalised: every layer's colour sits about mid-grey, and its height is not flat.
    const texels = DETAIL_SIZE * DETAIL_SIZE;
    for (let layer = 0; layer < DETAIL_KINDS.length; layer++) {
      const sums = [0, 0, 0];
      let lo = 255;
      let hi = 0;
      for (let i = 0; i < texels; i++) {
        const at = (layer * texels + i) * 4;
        for (let c = 0; c < 3; c++) sums[c] += bytes[at + c];
        lo = Math.min(lo, bytes[at + 3]);
        hi = Math.max(hi, bytes[at + 3]);
      }
      for (const s of sums) expect(Math.abs(s / texels - 127.5), DETAIL_KINDS[layer]).toBeLessThan(1.5);
      expect(hi - lo, DETAIL_KINDS[layer]).toBeGreaterThan(10);
    }
  });

  it('put the cover builder’s own noise on the GPU', () => {
    expect(groundNoiseTexture().image.data).toBe(cover_noise_texture());
  });

  // Worked with integer arithmetic: h = x·0x8da6b343 + y·0xd8163841 + salt (mod 2³²), then the
  // mixing steps, its top 24 bits as the fraction.
  it.each([
    [0, 0, 0, 0],
    [1, 2, 0, 1215037961 >>> 8],
    [-3, 7, 0x1b873593, 210972256 >>> 8],
    [123456789, -987654, 0x3c6ef372, 3240060614 >>> 8],
  ])('hashes the distant cell (%i, %i) exactly', (x, y, salt, top) => {
    expect(distant_hash(x, y, salt)).toBe(top / 16777216);
  });
});

describe('the detail array’s filtering', () => {
  it('follows the level’s anisotropy, and stays unfiltered while the core says the processor paints', () => {
    const seen = [];
    const ground = new GroundShading({ groundTier: { level: 2 }, world: {} });
    seen.push(detailArrayState().anisotropy);
    ground.setPaintsOnCpu(true);
    seen.push(detailArrayState().anisotropy);
    ground.setLevel('high');
    seen.push(detailArrayState().anisotropy);
    ground.setPaintsOnCpu(false);
    seen.push(detailArrayState().anisotropy);
    new GroundShading({ groundTier: { level: 2 }, world: {}, paintsOnCpu: true });
    seen.push(detailArrayState().anisotropy);
    expect(seen).toEqual([8, 1, 1, 16, 1]);
  });
});

describe('the terrain material', () => {
  it('reads cover codes, unknown ones as grass, with nearest filtering and no mipmaps', () => {
    const material = terrainMaterial({ tile, cover: coverOf((i) => (i === 0 ? 200 : i % 14)) });
    const map = material.map;
    expect([map.image.data[0], map.image.data[1], map.image.data[13]]).toEqual([4, 1, 13]);
    expect([map.magFilter, map.minFilter, map.generateMipmaps]).toEqual([THREE.NearestFilter, THREE.NearestFilter, false]);
    expect([material.roughness, material.metalness]).toEqual([0.95, 0]);
    expect(material.userData.groundUniforms.coverOrigin.value.toArray()).toEqual([128, -128]);
  });

  it.each([
    [true, () => 10, [0.22, 0.65]],
    [false, () => 10, [0.95, 0]],
    [true, (i) => (i === 5 ? 4 : 10), [0.95, 0]],
  ])('polishes an all-paved tile only on an arena (arena %s)', (arena, codes, expected) => {
    const material = terrainMaterial({ tile, cover: coverOf(codes), arena });
    expect([material.roughness, material.metalness]).toEqual(expected);
  });

  it('keys its programs by level and distant ground, flat-shaded unless distant ground is drawn', () => {
    const material = terrainMaterial({ tile, level: 'off' });
    expect(material.map).toBe(null);
    const seen = [];
    for (const level of ['off', 'low', 'standard', 'high']) {
      material.setLevel(level);
      seen.push([material.customProgramCacheKey(), material.flatShading]);
    }
    material.setDistantGround(false);
    seen.push([material.customProgramCacheKey(), material.flatShading]);
    expect(seen).toEqual([
      ['|cover-palette|ground-detail:0|rider-shadow-mask', true],
      ['|cover-palette|ground-detail:1|rider-shadow-mask', false],
      ['|cover-palette|ground-detail:2|rider-shadow-mask', false],
      ['|cover-palette|ground-detail:3|rider-shadow-mask', false],
      ['|cover-palette|ground-detail:3|no-distant-ground|rider-shadow-mask', true],
    ]);
    expect(material.userData.groundUniforms.detailReach.value).toBe(120);
  });

  it('takes and lets go of a way-edge raster', () => {
    const material = terrainMaterial({ tile });
    material.setWayEdge({ data: new Uint8Array(256 * 256).fill(7), size: 256 });
    const own = material.userData.groundUniforms;
    expect([own.wayEdgeOn.value, own.wayEdge.value.image.width]).toEqual([1, 256]);
    material.setWayEdge(null);
    expect(own.wayEdgeOn.value).toBe(0);
  });
});

describe('ground palettes', () => {
  const rgb = (colour) => colour.toArray().map((v) => Math.round(v * 10000) / 10000);

  it('writes the look’s cover colours, the water bed and a pack’s paved ground', () => {
    setPalette(LOOKS.night, { base: BASE_COVER });
    expect(rgb(groundUniforms.coverPalette.value[4])).toEqual([0.1224, 0.2053, 0.1125]);
    setPalette(LOOKS.midday, { base: BASE_COVER, water: LOOKS.midday.waterPalette.bed, paved: [0.5, 0.4, 0.3] });
    expect(rgb(groundUniforms.coverPalette.value[0])).toEqual([0.2, 0.19, 0.14]);
    expect(rgb(groundUniforms.coverPalette.value[10])).toEqual([0.5, 0.4, 0.3]);
    // At midday the distant broadleaf is its own sRGB (70, 92, 44), in linear terms.
    expect(groundUniforms.distantColours.value[0].getHexString(THREE.SRGBColorSpace)).toBe('465c2c');
  });

  it.each([
    ['no provider answer', { vernacular_pack: () => null }, null],
    ['its own paved ground', { vernacular_pack: () => ({ pavedGround: [0.3, 0.3, 0.3] }) }, [0.3, 0.3, 0.3]],
    ["the mean of its pavings' averages", { vernacular_pack: () => ({ pavings: { a: { average: [0.2, 0.4, 0.6] }, b: { average: [0.4, 0.6, 0.8] }, c: { colour: [1, 1, 1] } } }) }, [0.30000000000000004, 0.5, 0.7]],
  ])('takes the paved colour from %s', (_, provider, expected) => {
    expect(packPavedColour(provider, 'berlin')).toEqual(expected);
  });
});

describe('way wear', () => {
  it('keys the wear by kind and level, and writes the look’s wear uniforms', () => {
    const traffic = patchWayWear(new THREE.MeshStandardMaterial(), 'traffic', { level: 'low' });
    const path = patchWayWear(new THREE.MeshStandardMaterial(), 'path', { level: 'standard', dust: false });
    expect(traffic.customProgramCacheKey()).toBe('|way-wear:traffic:1');
    expect(path.customProgramCacheKey()).toBe('|way-wear:path:2|no-edge-dust');
    expect(wearProgramKey('path', 'high')).toBe('|way-wear:path:3');
    // Taken back from the program cache, a level's program keeps the uniforms of the material's
    // last compile: even "off" hands them all over.
    const off = patchWayWear(new THREE.MeshStandardMaterial(), 'path', { level: 'off' });
    const shader = { uniforms: {}, vertexShader: '#include <common>', fragmentShader: '#include <common>' };
    off.onBeforeCompile(shader);
    expect(Object.keys(shader.uniforms).sort()).toEqual(Object.keys(wearUniforms).sort());
    setLook(LOOKS.midday);
    expect(wearUniforms.wearRelief.value).toBeCloseTo(0.21);
    expect(wearUniforms.wearCarriage.value.toArray().map((v) => Math.round(v * 100) / 100)).toEqual([0.23, 0.24, 0.27]);
  });
});

describe('refused input', () => {
  it.each([
    [() => groundLevelOf('medium'), 'ground detail "medium" is none of off, low, standard, high'],
    [() => groundLevelOf(4), 'ground detail 4 is none of off, low, standard, high'],
    [() => groundLevelOf(null), 'ground detail null is none of off, low, standard, high'],
    [() => groundProgramKey('ultra'), 'ground detail "ultra" is none of off, low, standard, high'],
    [() => patchWayWear(new THREE.MeshStandardMaterial(), 'lorry'), 'way wear "lorry" is none of traffic, path, paint'],
    [() => terrainMaterial({ tile, level: 'max' }), 'ground detail "max" is none of off, low, standard, high'],
  ])('refuses %#', (call, message) => {
    expect(call).toThrow(message);
  });
});
