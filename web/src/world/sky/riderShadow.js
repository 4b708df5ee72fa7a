// The rider's soft ground shadow: the riders near the followed one drawn flat onto their ground
// along the sun into a mask over a 48 m square, blurred, and read by the ground's materials to
// darken their light. It shows where the sun's shadow map is too coarse for a rider.

import * as THREE from 'three';
import { FullScreenQuad } from 'three/examples/jsm/postprocessing/Pass.js';

export const RIDER_SHADOW = Object.freeze({ strength: 0.85, sky: 0.55, softnessM: 0.05, extentM: 48, resolution: 1024, casterLayer: 5, reachM: 48 / 2 + 3 });
export const RIDER_SHADOW_KEY = '|rider-shadow-mask';
const GAUSS = [0.227027027, 0.1945945946, 0.1216216216, 0.0540540541, 0.0162162162];

// The uniforms every masked material shares with the pass.
export const riderShadowUniforms = {
  riderShadowMask: { value: null },
  riderShadowCentre: { value: new THREE.Vector2() },
  riderShadowExtent: { value: RIDER_SHADOW.extentM },
  riderShadowOn: { value: 0 },
};
const readers = new Set();

const silhouetteVertex = /* glsl */ `
#include <common>
#include <skinning_pars_vertex>
uniform float groundY;
uniform vec2 shear;
void main() {
  #include <skinbase_vertex>
  #include <begin_vertex>
  #include <skinning_vertex>
  vec4 world = modelMatrix * vec4(transformed, 1.0);
  #ifdef USE_INSTANCING
  world = modelMatrix * instanceMatrix * vec4(transformed, 1.0);
  #endif
  vec2 onGround = world.xz + shear * max(world.y - groundY, 0.0);
  gl_Position = projectionMatrix * viewMatrix * vec4(onGround.x, groundY, onGround.y, 1.0);
}
`;

const blurFragment = /* glsl */ `
uniform sampler2D source;
uniform vec2 direction;
varying vec2 vUv;
void main() {
  float sum = texture2D(source, vUv).r * ${GAUSS[0].toFixed(10)};
  ${GAUSS.slice(1)
    .map((w, i) => `sum += (texture2D(source, vUv + direction * ${(i + 1).toFixed(1)}).r + texture2D(source, vUv - direction * ${(i + 1).toFixed(1)}).r) * ${w.toFixed(10)};`)
    .join('\n  ')}
  gl_FragColor = vec4(sum, sum, sum, 1.0);
}
`;

const blurVertex = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}
`;

const targetOptions = { type: THREE.UnsignedByteType, depthBuffer: false };

export class RiderShadow {
  constructor() {
    const size = RIDER_SHADOW.resolution;
    this.mask = new THREE.WebGLRenderTarget(size, size, { samples: 4 });
    this.across = new THREE.WebGLRenderTarget(size, size, targetOptions);
    this.blurred = new THREE.WebGLRenderTarget(size, size, targetOptions);
    this.silhouette = new THREE.ShaderMaterial({ name: 'rider-shadow-silhouette', uniforms: { groundY: { value: 0 }, shear: { value: new THREE.Vector2() } }, vertexShader: silhouetteVertex, fragmentShader: 'void main() { gl_FragColor = vec4(1.0); }', fog: false, side: THREE.DoubleSide });
    this.blur = new THREE.ShaderMaterial({ name: 'rider-shadow-blur', uniforms: { source: { value: null }, direction: { value: new THREE.Vector2() } }, vertexShader: blurVertex, fragmentShader: blurFragment, depthTest: false, depthWrite: false });
    this.quad = new FullScreenQuad(this.blur);
    const half = RIDER_SHADOW.extentM / 2;
    this.camera = new THREE.OrthographicCamera(-half, half, half, -half, 1, 4000);
    this.camera.up.set(0, 0, -1);
    this.camera.layers.set(RIDER_SHADOW.casterLayer);
    this.drawn = 0;
  }

  // The casters: the followed rider when shown and dressed, and every shown rider near it.
  casters(scene) {
    const self = scene.rider;
    if (!self.visible || self.children.length === 0) return [];
    const out = [self];
    for (const { holder } of scene.riders.others.values()) {
      if (!holder.visible) continue;
      if (Math.abs(holder.position.x - self.position.x) <= RIDER_SHADOW.reachM && Math.abs(holder.position.z - self.position.z) <= RIDER_SHADOW.reachM) out.push(holder);
    }
    return out;
  }

  render(scene, renderer) {
    const casters = readers.size > 0 && !scene.mapCapture ? this.casters(scene) : [];
    riderShadowUniforms.riderShadowOn.value = casters.length > 0 ? 1 : 0;
    if (casters.length === 0) return;
    const texel = RIDER_SHADOW.extentM / RIDER_SHADOW.resolution;
    const at = scene.rider.position;
    const cx = Math.round(at.x / texel) * texel;
    const cz = Math.round(at.z / texel) * texel;
    this.camera.position.set(cx, at.y + 2000, cz);
    this.camera.lookAt(cx, at.y, cz);
    this.camera.updateMatrixWorld();
    const sun = scene.sunDirection;
    this.silhouette.uniforms.shear.value.set(-sun.x, -sun.z).divideScalar(Math.max(sun.y, 0.15));

    const gl = { target: renderer.getRenderTarget(), autoClear: renderer.autoClear, shadows: renderer.shadowMap.autoUpdate, background: scene.scene.background, override: scene.scene.overrideMaterial, clear: renderer.getClearColor(new THREE.Color()), alpha: renderer.getClearAlpha() };
    renderer.shadowMap.autoUpdate = false;
    scene.scene.background = null;
    scene.scene.overrideMaterial = this.silhouette;
    renderer.setRenderTarget(this.mask);
    renderer.setClearColor(0x000000, 1);
    renderer.clear();
    renderer.autoClear = false;
    for (const root of casters) {
      root.traverse((o) => o.layers.enable(RIDER_SHADOW.casterLayer));
      this.silhouette.uniforms.groundY.value = root.getWorldPosition(new THREE.Vector3()).y;
      renderer.render(scene.scene, this.camera);
      root.traverse((o) => o.layers.disable(RIDER_SHADOW.casterLayer));
    }
    const step = Math.max(RIDER_SHADOW.softnessM / 1.75, texel / 2) / RIDER_SHADOW.extentM;
    this.blurPass(renderer, this.mask.texture, this.across, step, 0);
    this.blurPass(renderer, this.across.texture, this.blurred, 0, step);
    renderer.setRenderTarget(gl.target);
    renderer.autoClear = gl.autoClear;
    renderer.shadowMap.autoUpdate = gl.shadows;
    renderer.setClearColor(gl.clear, gl.alpha);
    scene.scene.background = gl.background;
    scene.scene.overrideMaterial = gl.override;
    riderShadowUniforms.riderShadowMask.value = this.blurred.texture;
    riderShadowUniforms.riderShadowCentre.value.set(cx, cz);
    this.drawn += 1;
  }

  blurPass(renderer, source, target, dx, dy) {
    this.blur.uniforms.source.value = source;
    this.blur.uniforms.direction.value.set(dx, dy);
    renderer.setRenderTarget(target);
    this.quad.render(renderer);
  }

  dispose() {
    riderShadowUniforms.riderShadowOn.value = 0;
    riderShadowUniforms.riderShadowMask.value = null;
    for (const t of [this.mask, this.across, this.blurred]) t.dispose();
    this.silhouette.dispose();
    this.blur.dispose();
    this.quad.dispose();
  }
}

const maskPars = /* glsl */ `
varying vec3 vRiderShadowOffset;
uniform sampler2D riderShadowMask;
uniform vec2 riderShadowCentre;
uniform float riderShadowExtent;
uniform float riderShadowOn;
float riderShadowAt() {
  if (riderShadowOn < 0.5) return 0.0;
  vec3 world = cameraPosition + vRiderShadowOffset;
  vec2 uv = vec2((world.x - riderShadowCentre.x) / riderShadowExtent + 0.5, 0.5 - (world.z - riderShadowCentre.y) / riderShadowExtent);
  vec2 edge = abs(uv - 0.5) * 2.0;
  float fade = 1.0 - smoothstep(0.95, 1.0, max(edge.x, edge.y));
  return texture2D(riderShadowMask, clamp(uv, 0.0, 1.0)).r * fade;
}
`;

// Darkens a ground material's light where the mask lies: direct light by 0.85, sky light by 0.55.
export function patchRiderShadowMask(material) {
  if (!material || material.userData.riderShadowMask) return false;
  const before = material.onBeforeCompile;
  const keyBefore = material.customProgramCacheKey === THREE.Material.prototype.customProgramCacheKey ? () => String(before) : material.customProgramCacheKey;
  material.onBeforeCompile = function (shader, renderer) {
    before?.call(this, shader, renderer);
    if (!shader.fragmentShader.includes('#include <lights_fragment_end>') || !shader.vertexShader.includes('#include <project_vertex>')) return;
    Object.assign(shader.uniforms, riderShadowUniforms);
    shader.vertexShader = `varying vec3 vRiderShadowOffset;\n${shader.vertexShader.replace('#include <project_vertex>', '#include <project_vertex>\nvRiderShadowOffset = mvPosition.xyz * mat3(viewMatrix);')}`;
    shader.fragmentShader = maskPars + shader.fragmentShader.replace(
      '#include <lights_fragment_end>',
      `#include <lights_fragment_end>
      {
        float riderMask = riderShadowAt();
        reflectedLight.directDiffuse *= 1.0 - riderMask * ${RIDER_SHADOW.strength.toFixed(2)};
        reflectedLight.directSpecular *= 1.0 - riderMask * ${RIDER_SHADOW.strength.toFixed(2)};
        reflectedLight.indirectDiffuse *= 1.0 - riderMask * ${RIDER_SHADOW.sky.toFixed(2)};
      }`,
    );
  };
  material.customProgramCacheKey = function () {
    return `${keyBefore.call(this)}${RIDER_SHADOW_KEY}`;
  };
  material.userData.riderShadowMask = true;
  material.needsUpdate = true;
  readers.add(material);
  material.addEventListener('dispose', () => readers.delete(material));
  return true;
}
