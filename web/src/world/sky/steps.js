// The sky's entries of the scene's content table: the dome and its weather first (so that water
// reads the scene's sky weather after a change), then the lights, fog and haze of a look, then
// the sun's shadow.

import * as THREE from 'three';
import { colourDome, makeSkyDome, weatherDome } from './dome.js';
import { patchAerialHaze, SKYLINE_CAP, writeHaze, writeHazeWeather } from './haze.js';
import { cloudNoiseTexture } from './noise.js';
import { RiderShadow } from './riderShadow.js';
import { configureSunShadow } from './sun.js';

const setColour = (colour, rgb) => colour.setRGB(rgb[0], rgb[1], rgb[2]);

function useNoise(scene) {
  const u = scene.skyDome.material.uniforms;
  if (u.noise.value || !(scene.skyWeather?.cloudCover > 0)) return;
  u.noise.value = cloudNoiseTexture();
  u.hasNoise.value = 1;
}

export const SKY_STEP = Object.freeze({
  name: 'sky',
  build(scene) {
    scene.skyDome = makeSkyDome();
    scene.add('sky', scene.skyDome);
    scene.recolourOnLook((look) => {
      scene.scene.background = new THREE.Color().setRGB(...look.skyBottom);
      colourDome(scene.skyDome, look);
      weatherDome(scene.skyDome, scene.skyWeather);
    });
  },
  setWeather(scene) {
    weatherDome(scene.skyDome, scene.skyWeather);
  },
  animateSky(scene, t) {
    scene.skyDome.material.uniforms.time.value = t;
  },
  followSkyDome(scene) {
    scene.skyDome.position.copy(scene.camera.position);
    scene.skyDome.updateMatrixWorld();
    useNoise(scene);
  },
  dispose(scene) {
    // The noise's bytes stay for the page's life; only its GPU copy goes with the scene.
    const u = scene.skyDome?.material.uniforms;
    u?.noise.value?.dispose();
    if (u) u.noise.value = null;
  },
});

// Every mesh material that takes fog, under `root`.
function foggedMaterials(root, out = []) {
  root.traverse((o) => {
    if (!o.isMesh && !o.isInstancedMesh && !o.isPoints && !o.isLine) return;
    for (const m of Array.isArray(o.material) ? o.material : [o.material]) if (m?.fog === true) out.push({ material: m, skyline: o.userData.group === 'skyline' });
  });
  return out;
}

function hazeUnder(scene, root) {
  if (!scene.hazeUniforms) return 0;
  let patched = 0;
  for (const { material, skyline } of foggedMaterials(root)) if (patchAerialHaze(material, { uniforms: scene.hazeUniforms, cap: skyline ? SKYLINE_CAP : null, edgeFog: scene.edgeFog })) patched += 1;
  return patched;
}

export const LOOKS_STEP = Object.freeze({
  name: 'looks',
  build(scene) {
    scene.recolourOnLook((look) => {
      setColour(scene.hemisphere.color, look.hemisphereSky);
      setColour(scene.hemisphere.groundColor, look.hemisphereGround);
      scene.hemisphere.intensity = look.hemisphereIntensity;
      setColour(scene.sun.color, look.sunColour);
      scene.sun.intensity = look.sunIntensity;
      scene.sunDirection.set(...look.sunDirection).normalize();
      scene.aimSun(scene.sunAt);
    });
    scene.recolourOnLook((look) => {
      const fog = scene.fogSettings();
      if (fog.kind === 'exp2') {
        if (!scene.scene.fog?.isFogExp2) scene.scene.fog = new THREE.FogExp2(0, fog.density);
        scene.scene.fog.density = fog.density;
      } else {
        if (!scene.scene.fog?.isFog) scene.scene.fog = new THREE.Fog(0, fog.near, fog.far);
        scene.scene.fog.near = fog.near;
        scene.scene.fog.far = fog.far;
      }
      setColour(scene.scene.fog.color, look.fogColour);
    });
    scene.recolourOnLook((look) => {
      if (!scene.hazeUniforms) return;
      writeHaze(scene.hazeUniforms, look);
      writeHazeWeather(scene.hazeUniforms, scene.skyWeather);
    });
  },
  setWeather(scene) {
    if (scene.hazeUniforms) writeHazeWeather(scene.hazeUniforms, scene.skyWeather);
  },
  hazeEveryFoggedMaterial(scene) {
    hazeUnder(scene, scene.scene);
  },
  // Riders come and dress while the ride runs: theirs are looked at every frame.
  followSkyDome(scene) {
    hazeUnder(scene, scene.group('riders'));
    hazeUnder(scene, scene.group('self'));
  },
});

export const SHADOWS_STEP = Object.freeze({
  name: 'shadows',
  build(scene) {
    configureSunShadow(scene.sun);
    scene.riderShadow = new RiderShadow();
  },
  renderRiderShadows(scene, renderer) {
    scene.riderShadow.render(scene, renderer);
  },
  dispose(scene) {
    scene.riderShadow?.dispose();
    scene.riderShadow = null;
  },
});
