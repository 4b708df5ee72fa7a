// The cut and warp passes' shaders. Both undo the lens with the same iterations as lens.js and map
// into the oversized rider picture the same way.

import { DEPTH, LENS, OVERLAY, PASSES, VISIBILITY } from './constants.js';

const f = (n) => (Number.isInteger(n) ? `${n}.0` : String(n));

export const VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}
`;

const COMMON = /* glsl */ `
precision ${PASSES.precision} float;
uniform vec4 lensF; // fx, fy, cx, cy
uniform vec4 lensK; // k1, k2, p1, p2
uniform vec2 lensSize;
uniform sampler2D riderColour;
uniform sampler2D riderDepth;
uniform sampler2D layers;
uniform vec2 layerSize; // one half, in pixels
varying vec2 vUv;

// A footage pixel (y down) to undistorted normalised coordinates.
vec2 undistort(vec2 px) {
  vec2 d = (px - lensF.zw) / lensF.xy;
  vec2 p = d;
  for (int i = 0; i < ${LENS.undistortIterations}; i++) {
    float r2 = dot(p, p);
    float radial = 1.0 + lensK.x * r2 + lensK.y * r2 * r2;
    vec2 t = vec2(2.0 * lensK.z * p.x * p.y + lensK.w * (r2 + 2.0 * p.x * p.x), lensK.z * (r2 + 2.0 * p.y * p.y) + 2.0 * lensK.w * p.x * p.y);
    p = (d - t) / radial;
  }
  return p;
}

vec2 riderUv(vec2 p) {
  return vec2(0.5 + lensF.y * p.x / (${f(PASSES.oversize)} * lensSize.x), 0.5 - lensF.y * p.y / (${f(PASSES.oversize)} * lensSize.y));
}

bool insideRiders(vec2 uv) {
  return uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0;
}

float depthOfValue(float v) {
  return ${f(DEPTH.nearestM)} * exp(v * log(${f(DEPTH.farthestM / DEPTH.nearestM)}));
}

vec4 leftAt(vec2 st) { return texture2D(layers, vec2(st.x * 0.5, st.y)); }
vec4 rightAt(vec2 st) { return texture2D(layers, vec2(0.5 + st.x * 0.5, st.y)); }
`;

export const CUT = /* glsl */ `
${COMMON}
uniform sampler2D previous;
uniform float haveLayers;
uniform float rate;
uniform mat3 cameraToWorld;
uniform float cameraHeight;
uniform vec4 probeDepth;
uniform vec4 probeAgrees;

float linearDepth(float d) {
  return ${f(PASSES.near)} * ${f(PASSES.far)} / (${f(PASSES.far)} - d * (${f(PASSES.far - PASSES.near)}));
}

void main() {
  vec2 st = vUv;
  vec2 p = undistort(vec2(st.x * lensSize.x, (1.0 - st.y) * lensSize.y));
  vec2 uv = riderUv(p);
  float d = insideRiders(uv) ? texture2D(riderDepth, uv).r : 1.0;
  if (haveLayers < 0.5 || d >= 1.0) {
    gl_FragColor = vec4(1.0);
    return;
  }
  float zr = linearDepth(d);
  float zv = depthOfValue(leftAt(st).r);
  float margin = ${f(PASSES.marginBase)} + ${f(PASSES.marginPerM)} * zr;
  float band = ${f(PASSES.bandBase)} + ${f(PASSES.bandPerM)} * zr;
  // The ray with a camera-space z of −1, so that the road's distance along it is a depth.
  vec3 ray = cameraToWorld * vec3(p.x, -p.y, -1.0);
  float down = -ray.y;
  bool road = down > 0.0 && zv > ${f(VISIBILITY.roadRatio)} * (cameraHeight / down);
  bool kept = false;
  if (zr > ${f(VISIBILITY.farFromM)}) {
    bool agrees = false;
    for (int i = 0; i < ${PASSES.farRiders}; i++) {
      if (probeAgrees[i] > 0.5 && abs(probeDepth[i] - zr) <= ${f(PASSES.farProbeWithinM)}) agrees = true;
    }
    kept = zv > ${f(VISIBILITY.farRatio)} * zr || (agrees && zv > ${f(VISIBILITY.farRatioOnRoad)} * zr);
  }
  float vis = road || kept ? 1.0 : smoothstep(-band, band, zv - (zr - margin));
  vec2 step = vec2(1.0 / layerSize.x, 1.0 / layerSize.y);
  float c0 = rightAt(st).r;
  float mx = max(c0, max(max(rightAt(st + vec2(step.x, 0.0)).r, rightAt(st - vec2(step.x, 0.0)).r), max(rightAt(st + vec2(0.0, step.y)).r, rightAt(st - vec2(0.0, step.y)).r)));
  if (mx > ${f(DEPTH.roadUserNone)} / 255.0 && c0 > ${f(PASSES.roadUserShare)} * mx && depthOfValue(mx) < zr - ${f(PASSES.roadUserMarginM)}) vis = 0.0;
  gl_FragColor = vec4(vec3(mix(texture2D(previous, st).r, vis, rate)), 1.0);
}
`;

export const WARP = /* glsl */ `
${COMMON}
uniform sampler2D visibility;
uniform int view; // 0 footage, 1 depth, 2 road users, 3 cut

vec3 ramp(float v) {
  // Red, yellow, green, blue over the log depth.
  vec3 a = vec3(1.0, 0.0, 0.0);
  vec3 b = vec3(1.0, 1.0, 0.0);
  vec3 c = vec3(0.0, 0.8, 0.0);
  vec3 e = vec3(0.0, 0.2, 1.0);
  float t = clamp(v, 0.0, 1.0) * 3.0;
  return t < 1.0 ? mix(a, b, t) : t < 2.0 ? mix(b, c, t - 1.0) : mix(c, e, t - 2.0);
}

void main() {
  vec2 st = vUv;
  vec2 uv = riderUv(undistort(vec2(st.x * lensSize.x, (1.0 - st.y) * lensSize.y)));
  vec4 rider = insideRiders(uv) ? texture2D(riderColour, uv) : vec4(0.0);
  float vis = texture2D(visibility, st).r;
  gl_FragColor = vec4(rider.rgb, rider.a * vis);
  #include <tonemapping_fragment>
  #include <colorspace_fragment>
  vec4 over = vec4(0.0);
  if (view == 1) over = vec4(ramp(leftAt(st).r), ${f(OVERLAY.layerAlpha)});
  else if (view == 2) {
    float v = rightAt(st).r;
    over = v * 255.0 > ${f(DEPTH.roadUserNone)} ? vec4(ramp(v), ${f(OVERLAY.layerAlpha)}) : vec4(0.0);
  } else if (view == 3) over = vec4(${OVERLAY.cutColour.map(f).join(', ')}, ${f(OVERLAY.cutAlpha)} * (1.0 - vis));
  float a = over.a + gl_FragColor.a * (1.0 - over.a);
  vec3 rgb = over.rgb * over.a + gl_FragColor.rgb * gl_FragColor.a * (1.0 - over.a);
  // The canvas is premultiplied.
  gl_FragColor = vec4(rgb, a);
}
`;
