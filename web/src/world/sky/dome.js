// The sky dome: a sphere drawn inside-out behind everything, centred on the camera, shading the
// look's gradient, the weather's overcast and clouds, the stars of the night and the arena's glow.

import * as THREE from 'three';

export const DOME = Object.freeze({ radiusM: 6000, widthSegments: 24, heightSegments: 16, renderOrder: -1 });

const vertexShader = /* glsl */ `
varying vec3 vDir;
void main() {
  vDir = normalize(position);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}
`;

const fragmentShader = /* glsl */ `
uniform vec3 skyTop;
uniform vec3 skyBottom;
uniform vec3 fogColour;
uniform vec3 skyGlow;
uniform vec3 sunDir;
uniform vec3 sunColour;
uniform vec3 cloudLit;
uniform vec3 cloudAmbient;
uniform float overcast;
uniform float cloudCover;
uniform float sunAmount;
uniform float starWeight;
uniform float time;
uniform sampler2D noise;
uniform float hasNoise;
varying vec3 vDir;

float skyLuminance(vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }
vec3 overcastOf(vec3 c) { return mix(vec3(skyLuminance(c)), fogColour, 0.35) * mix(1.0, 0.82, sunAmount); }
float hash13(vec3 p) {
  p = fract(p * 0.1031);
  p += dot(p, p.zyx + 31.32);
  return fract((p.x + p.y) * p.z);
}
vec3 hash33(vec3 p) {
  p = fract(p * vec3(0.1031, 0.1030, 0.0973));
  p += dot(p, p.yxz + 33.33);
  return fract((p.xxy + p.yxx) * p.zyx);
}
float starLayer(vec3 d, float scale, float keep) {
  vec3 q = d * scale;
  vec3 cell = floor(q);
  float h = hash13(cell);
  if (h < keep) return 0.0;
  float dist = length(q - (cell + hash33(cell)));
  float magnitude = h * h * h * h;
  float twinkle = 0.85 + 0.15 * sin(time * (2.0 + 3.0 * h) + h * 60.0);
  return smoothstep(0.16, 0.0, dist) * (0.25 + 1.6 * magnitude) * twinkle;
}
float baseAt(vec2 q) {
  vec4 n = texture2D(noise, q);
  return n.r * 0.55 + n.b * 0.45;
}
vec3 toLinear(vec3 c) {
  return mix(c * 0.0773993808, pow(c * 0.9478672986 + vec3(0.0521327014), vec3(2.4)), vec3(greaterThan(c, vec3(0.04045))));
}

void main() {
  vec3 d = normalize(vDir);
  float h = d.y;
  vec3 c = mix(skyBottom, skyTop, smoothstep(0.0, 0.6, h));
  vec3 grey = overcastOf(c);
  if (overcast > 0.0) c = mix(c, grey, overcast);
  if (starWeight > 0.0) {
    float stars = starLayer(d, 220.0, 0.93) + starLayer(d, 90.0, 0.975) * 1.4;
    c += vec3(0.9, 0.93, 1.0) * stars * starWeight * smoothstep(0.02, 0.3, h);
  }
  if (cloudCover > 0.0 && h > 0.0 && hasNoise > 0.5) {
    vec2 p = d.xz / (h + 0.06) * 0.16;
    vec2 wind = vec2(1.0, 0.35) * time * 0.004;
    float lo = 1.0 - cloudCover;
    vec2 q = p * 0.5 + wind;
    float base = baseAt(q);
    float n = base - (1.0 - texture2D(noise, p * 2.3 + wind * 1.7).b) * 0.16 * (1.0 - base);
    float density = smoothstep(lo - 0.02, lo + 0.07, n) * smoothstep(0.0, 0.14, h);
    float core = smoothstep(lo, lo + 0.3, n);
    float occlusion = 0.0;
    for (int i = 1; i <= 3; i++) occlusion += smoothstep(lo - 0.05, lo + 0.25, baseAt(q + sunDir.xz * 0.045 * float(i)));
    float light = exp(-occlusion * 0.9) * (1.0 - core * 0.45) + (1.0 - core) * 0.25;
    float e = 1.5 / 256.0;
    vec2 slope = vec2(baseAt(q + vec2(e, 0.0)) - baseAt(q - vec2(e, 0.0)), baseAt(q + vec2(0.0, e)) - baseAt(q - vec2(0.0, e))) * 14.0;
    vec3 normal = normalize(vec3(-slope.x, 1.0, -slope.y));
    light *= mix(0.35, 1.35, dot(normal, normalize(vec3(sunDir.x, 0.55, sunDir.z))) * 0.5 + 0.5);
    float toSun = max(dot(d, sunDir), 0.0);
    vec3 lit = cloudLit * (1.0 + 0.6 * pow(toSun, 6.0));
    vec3 shade = mix(cloudAmbient, grey, 0.5) * mix(0.55, 0.8, cloudCover);
    vec3 cloud = mix(shade, lit, clamp(light, 0.0, 1.0) * mix(1.0, 0.55, smoothstep(0.6, 0.95, cloudCover)));
    cloud += sunColour * sunAmount * pow(toSun, 10.0) * (1.0 - core) * 0.6;
    cloud = mix(fogColour, cloud, smoothstep(0.0, 0.25, h));
    c = mix(c, cloud, density);
  }
  c += skyGlow * exp(-max(h, 0.0) * 9.0);
  gl_FragColor = vec4(toLinear(max(c, vec3(0.0))), 1.0);
  #include <colorspace_fragment>
}
`;

const colour = () => ({ value: new THREE.Color(0, 0, 0) });

export function makeSkyDome() {
  const uniforms = {
    skyTop: colour(),
    skyBottom: colour(),
    fogColour: colour(),
    skyGlow: colour(),
    sunDir: { value: new THREE.Vector3(0, 1, 0) },
    sunColour: colour(),
    cloudLit: colour(),
    cloudAmbient: colour(),
    overcast: { value: 0 },
    cloudCover: { value: 0 },
    sunAmount: { value: 1 },
    starWeight: { value: 0 },
    time: { value: 0 },
    noise: { value: null },
    hasNoise: { value: 0 },
  };
  const material = new THREE.ShaderMaterial({ name: 'sky-dome', uniforms, vertexShader, fragmentShader, side: THREE.BackSide, depthWrite: false, fog: false });
  const dome = new THREE.Mesh(new THREE.SphereGeometry(DOME.radiusM, DOME.widthSegments, DOME.heightSegments), material);
  dome.name = 'sky-dome';
  dome.renderOrder = DOME.renderOrder;
  dome.frustumCulled = false;
  dome.raycast = () => {};
  return dome;
}

const setColour = (uniform, rgb) => uniform.value.setRGB(rgb[0], rgb[1], rgb[2]);

// The look's colours (the fitted look, with the arena's sky glow when it has one).
export function colourDome(dome, look) {
  const u = dome.material.uniforms;
  setColour(u.skyTop, look.skyTop);
  setColour(u.skyBottom, look.skyBottom);
  setColour(u.fogColour, look.fogColour);
  setColour(u.skyGlow, look.skyGlow ?? [0, 0, 0]);
  setColour(u.sunColour, look.sunColour);
  u.sunDir.value.set(...look.sunDirection).normalize();
}

export function weatherDome(dome, weather) {
  const u = dome.material.uniforms;
  u.overcast.value = weather.overcast;
  u.cloudCover.value = weather.cloudCover;
  u.sunAmount.value = weather.sun;
  u.starWeight.value = weather.starWeight;
  setColour(u.cloudLit, weather.cloudLit);
  setColour(u.cloudAmbient, weather.cloudAmbient);
}
