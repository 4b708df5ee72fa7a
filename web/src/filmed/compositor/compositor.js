// Draws the riders into the filmed footage: a canvas over the video's picture box, on which the
// standees rendered from the filmed camera are cut by the layers' depth and warped into the lens.
//
//   const c = createCompositor({ canvas, track, log });
//   c.setBox({ width, height, fit, dpr });  c.setBundle(bundle);  c.setSelfKit(kit);
//   c.draw(time, layersFrame, snapshot);     c.stats, c.readout()

import * as THREE from 'three';
import { LIGHT, OVERLAY, PASSES, PLACE } from './constants.js';
import { lightingAt, shadowBox, sunDirection, temperatureColour } from './lighting.js';
import { pictureBox, project } from './lens.js';
import { drawRangeAt, placeRiders } from './placement.js';
import { poseAt } from './pose.js';
import { CUT, VERTEX, WARP } from './shaders.js';
import { createStandees } from './standees.js';
import { stepVisibility } from './visibility.js';

export { pictureBox };

const TONE = { neutral: THREE.NeutralToneMapping, aces: THREE.ACESFilmicToneMapping };

// A size scaled down so that its larger side is at most the cap, each side at least 1.
export function cappedSize(width, height, scale = 1) {
  const w = width * scale;
  const h = height * scale;
  const down = Math.min(1, PASSES.maxSide / Math.max(w, h, 1));
  return { width: Math.max(1, Math.round(w * down)), height: Math.max(1, Math.round(h * down)) };
}

export const riderFov = (lens) => (2 * Math.atan((lens.height_px * PASSES.oversize) / 2 / lens.fy) * 180) / Math.PI;

const VIEWS = OVERLAY.views;

// timed: each phase's cost is kept in readout().timings, the GPU waited for after each pass (for
// the benchmark only: the waits cost frame time).
export function createCompositor({ canvas, track, log = console, now = () => performance.now(), timed = false }) {
  const lens = track.lens;
  const frames = track.frames;
  const renderer = new THREE.WebGLRenderer({ canvas, alpha: true, antialias: false, premultipliedAlpha: true, preserveDrawingBuffer: true });
  renderer.setClearColor(0x000000, 0);
  renderer.autoClear = false;
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFShadowMap;
  renderer.toneMapping = TONE[PASSES.toneMapping] ?? THREE.NeutralToneMapping;
  renderer.toneMappingExposure = PASSES.exposure;

  const scene = new THREE.Scene();
  const sun = new THREE.DirectionalLight(0xffffff, LIGHT.sunWhite);
  sun.castShadow = true;
  sun.shadow.mapSize.set(LIGHT.shadowMapPx, LIGHT.shadowMapPx);
  sun.shadow.bias = LIGHT.shadowBias;
  const sky = new THREE.HemisphereLight(LIGHT.sky, LIGHT.ground, LIGHT.skyWhite);
  scene.add(sun, sun.target, sky);
  const standees = createStandees({ scene, log });

  const camera = new THREE.PerspectiveCamera(riderFov(lens), lens.width_px / lens.height_px, PASSES.near, PASSES.far);
  const riderTarget = new THREE.WebGLRenderTarget(1, 1, { depthTexture: new THREE.DepthTexture(1, 1), minFilter: THREE.LinearFilter, magFilter: THREE.LinearFilter });
  riderTarget.depthTexture.minFilter = THREE.NearestFilter;
  riderTarget.depthTexture.magFilter = THREE.NearestFilter;
  const visTargets = [0, 1].map(() => new THREE.WebGLRenderTarget(1, 1, { minFilter: THREE.LinearFilter, magFilter: THREE.LinearFilter, depthBuffer: false }));
  let visIndex = 0;

  const layerCanvas = document.createElement('canvas');
  layerCanvas.width = 2 * (track.layer_size?.width_px ?? 1);
  layerCanvas.height = track.layer_size?.height_px ?? 1;
  const layerContext = layerCanvas.getContext('2d', { willReadFrequently: true });
  const layerTexture = new THREE.CanvasTexture(layerCanvas);
  layerTexture.minFilter = THREE.NearestFilter;
  layerTexture.magFilter = THREE.NearestFilter;
  layerTexture.generateMipmaps = false;
  layerTexture.colorSpace = THREE.NoColorSpace;
  let layerPixels = null;
  let lastLayerFrame = null;
  let lastLayerStamp = null;

  const lensUniforms = {
    lensF: { value: new THREE.Vector4(lens.fx, lens.fy, lens.cx, lens.cy) },
    lensK: { value: new THREE.Vector4(lens.k1 ?? 0, lens.k2 ?? 0, lens.p1 ?? 0, lens.p2 ?? 0) },
    lensSize: { value: new THREE.Vector2(lens.width_px, lens.height_px) },
    riderColour: { value: riderTarget.texture },
    riderDepth: { value: riderTarget.depthTexture },
    layers: { value: layerTexture },
    layerSize: { value: new THREE.Vector2(track.layer_size?.width_px ?? 1, track.layer_size?.height_px ?? 1) },
  };
  const cut = new THREE.ShaderMaterial({
    vertexShader: VERTEX,
    fragmentShader: CUT,
    uniforms: {
      ...lensUniforms,
      previous: { value: null },
      haveLayers: { value: 0 },
      rate: { value: 1 },
      cameraToWorld: { value: new THREE.Matrix3() },
      cameraHeight: { value: PASSES.cameraHeightNoneM },
      probeDepth: { value: new THREE.Vector4(-1e9, -1e9, -1e9, -1e9) },
      probeAgrees: { value: new THREE.Vector4() },
    },
    depthTest: false,
    depthWrite: false,
    toneMapped: false,
  });
  const warp = new THREE.ShaderMaterial({
    vertexShader: VERTEX,
    fragmentShader: WARP,
    uniforms: { ...lensUniforms, visibility: { value: null }, view: { value: 0 } },
    depthTest: false,
    depthWrite: false,
    transparent: false,
    blending: THREE.NoBlending,
  });
  const quadCamera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);
  const quad = new THREE.Mesh(new THREE.PlaneGeometry(2, 2), cut);
  quad.frustumCulled = false;
  const quadScene = new THREE.Scene();
  quadScene.add(quad);

  const states = new Map();
  const stats = { readBacks: 0, resizes: 0, drawn: 0 };
  let lightingKeys = track.lighting ?? [];
  let rangeKeys = track.draw_range ?? [];
  let box = { view: { width: 0, height: 0 }, fit: 'whole', dpr: 1 };
  let picture = null;
  let lastDrawAt = null;
  let view = 'footage';
  let gapM = PLACE.selfAheadM;
  let sideM = 0;
  let last = { placed: [], visibility: [], light: null, sun: null };
  let disposed = false;

  function applySize() {
    const b = pictureBox(box.view.width, box.view.height, lens, box.fit);
    Object.assign(canvas.style, { position: 'absolute', left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px` });
    const dpr = Math.min(PASSES.dprMax, box.dpr || 1);
    const size = cappedSize(b.width, b.height, dpr);
    if (picture && picture.width === size.width && picture.height === size.height) return;
    picture = size;
    renderer.setPixelRatio(1);
    renderer.setSize(size.width, size.height, false);
    const rider = cappedSize(size.width, size.height, PASSES.oversize);
    riderTarget.setSize(rider.width, rider.height);
    // A new visibility picture starts fully shown.
    renderer.setClearColor(0xffffff, 1);
    for (const t of visTargets) {
      t.setSize(size.width, size.height);
      renderer.setRenderTarget(t);
      renderer.clear(true, false, false);
    }
    renderer.setRenderTarget(null);
    renderer.setClearColor(0x000000, 0);
    stats.resizes += 1;
  }

  // Reads the layers picture once per new footage frame.
  function readLayers(frame) {
    if (frame === null || frame === undefined) return null;
    const stamp = frame.timestamp ?? null;
    if (frame === lastLayerFrame && stamp === lastLayerStamp && layerPixels) return layerPixels;
    const w = frame.displayWidth ?? frame.width;
    const h = frame.displayHeight ?? frame.height;
    if (layerCanvas.width !== w || layerCanvas.height !== h) {
      layerCanvas.width = w;
      layerCanvas.height = h;
    }
    layerContext.drawImage(frame, 0, 0, w, h);
    const image = layerContext.getImageData(0, 0, w, h);
    stats.readBacks += 1;
    layerPixels = { width: w, height: h, data: image.data };
    lastLayerFrame = frame;
    lastLayerStamp = stamp;
    layerTexture.needsUpdate = true;
    return layerPixels;
  }

  function light(t, placed) {
    const l = lightingAt(lightingKeys, t);
    if (l === null) {
      sun.color.setRGB(1, 1, 1);
      sun.intensity = LIGHT.sunWhite;
      sky.intensity = LIGHT.skyWhite;
      standees.setShadowStrength(LIGHT.defaultShadowStrength);
    } else {
      const [r, g, b] = temperatureColour(l.temperatureK);
      sun.color.setRGB(r / 255, g / 255, b / 255, THREE.SRGBColorSpace);
      sun.intensity = l.intensity;
      sky.intensity = l.ambient;
      standees.setShadowStrength(l.shadowStrength);
    }
    const dir = sunDirection(l?.azimuthDeg ?? LIGHT.defaultAzimuthDeg, l?.elevationDeg ?? LIGHT.defaultElevationDeg);
    const shadow = shadowBox(placed.map((p) => p.feet), dir);
    sun.position.set(...shadow.position);
    sun.target.position.set(...shadow.centre);
    sun.target.updateMatrixWorld();
    const cam = sun.shadow.camera;
    Object.assign(cam, { left: -shadow.r, right: shadow.r, top: shadow.r, bottom: -shadow.r, near: shadow.near, far: shadow.far });
    cam.updateProjectionMatrix();
    return { lighting: l, direction: dir, shadow, colour: sun.color.getHexString(), intensity: sun.intensity, sky: sky.intensity };
  }

  const timings = {};
  const probePixel = new Uint8Array(4);
  let mark = 0;
  const lap = (name) => {
    if (!timed) return;
    // A pixel read back waits for the pass on every GL, where finish() need not.
    if (name !== 'placement' && name !== 'visibility' && name !== 'layers') {
      const gl = renderer.getContext();
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, probePixel);
    }
    const t = performance.now();
    timings[name] = t - mark;
    mark = t;
  };

  function pass(material, target) {
    quad.material = material;
    renderer.setRenderTarget(target);
    renderer.render(quadScene, quadCamera);
  }

  return {
    stats,
    get view() {
      return view;
    },
    setBox({ width, height, fit = 'whole', dpr = 1 }) {
      box = { view: { width, height }, fit, dpr };
    },
    setBundle: (bundle) => standees.setBundle(bundle),
    setSelfKit: (kit) => standees.setSelfKit(kit),
    // The view's own keyframes take the track's place from the next drawn frame; null gives them back.
    setLighting(keys) {
      lightingKeys = Array.isArray(keys) ? keys : (track.lighting ?? []);
    },
    setDrawRange(keys) {
      rangeKeys = Array.isArray(keys) ? keys : (track.draw_range ?? []);
    },
    setView(name) {
      if (VIEWS.includes(name)) view = name;
    },
    setGap(m) {
      gapM = Math.min(PLACE.gapMaxM, Math.max(PLACE.gapMinM, m));
    },
    setSide(m) {
      sideM = Math.min(PLACE.sideMaxM, Math.max(PLACE.sideMinM, m));
    },
    // One drawn frame: footage time t, the layers picture for it (or null) and the latest snapshot.
    draw(t, layersFrame, snapshot) {
      if (disposed) return;
      const at = now();
      const dt = lastDrawAt === null ? 0 : (at - lastDrawAt) / 1000;
      lastDrawAt = at;
      applySize();
      const pose = poseAt(frames, t);
      if (!pose) return;
      mark = performance.now();
      const pixels = readLayers(layersFrame);
      lap('layers');
      const range = drawRangeAt(rangeKeys, t);
      const placed = snapshot ? placeRiders({ snapshot, pose, frames, lens, range, gapM, sideM }) : [];
      lap('placement');
      const lit = light(t, placed);
      const visibility = stepVisibility({ placed, states, pixels, lens, pose, dt });
      lap('visibility');
      standees.update(placed, Math.min(0.1, dt));

      camera.position.set(...pose.position);
      camera.quaternion.set(...pose.rotation);
      camera.updateMatrixWorld();
      renderer.setRenderTarget(riderTarget);
      renderer.setClearColor(0x000000, 0);
      renderer.clear(true, true, true);
      renderer.render(scene, camera);
      lap('riders');

      const self = placed.find((p) => p.self);
      const u = cut.uniforms;
      u.haveLayers.value = pixels ? 1 : 0;
      u.rate.value = 1 - Math.exp(-Math.max(dt, PASSES.mixMinDt) / PASSES.mixS);
      u.cameraToWorld.value.setFromMatrix4(camera.matrixWorld);
      u.cameraHeight.value = self ? Math.max(PASSES.cameraHeightMinM, pose.position[1] - self.feet[1]) : PASSES.cameraHeightNoneM;
      const probes = visibility.slice(0, PASSES.farRiders);
      u.probeDepth.value.set(...[0, 1, 2, 3].map((i) => probes[i]?.probeDepth ?? -1e9));
      u.probeAgrees.value.set(...[0, 1, 2, 3].map((i) => (probes[i]?.groundAgrees ? 1 : 0)));
      u.previous.value = visTargets[visIndex].texture;
      visIndex = 1 - visIndex;
      pass(cut, visTargets[visIndex]);
      lap('cut');

      warp.uniforms.visibility.value = visTargets[visIndex].texture;
      warp.uniforms.view.value = VIEWS.indexOf(view);
      renderer.setRenderTarget(null);
      renderer.clear(true, true, true);
      pass(warp, null);
      lap('warp');
      stats.drawn += 1;
      last = { placed, visibility, light: lit, pose };
    },
    // For checks and the overlay: what the last frame placed and decided, where it drew.
    readout() {
      const picturePoint = (p) => {
        const q = last.pose ? project(lens, last.pose, p) : null;
        return q && { u: q.u / lens.width_px, v: q.v / lens.height_px, depth: q.depth };
      };
      return {
        view,
        gapM,
        sideM,
        picture,
        stats: { ...stats },
        placed: last.placed.map((p) => ({
          id: p.id, self: p.self, ahead_m: p.ahead_m, visible: p.visible, hidden: p.hidden, feet: p.feet,
          feetAt: picturePoint(p.feet),
          probeAt: picturePoint(p.feet.map((v, k) => v + p.up[k] * PLACE.probeUpM)),
        })),
        visibility: last.visibility,
        light: last.light && { colour: last.light.colour, intensity: last.light.intensity, sky: last.light.sky, direction: last.light.direction, r: last.light.shadow.r },
        standees: standees.readout(),
        timings: { ...timings },
        targets: { rider: { width: riderTarget.width, height: riderTarget.height }, cut: { width: visTargets[0].width, height: visTargets[0].height } },
      };
    },
    dispose() {
      disposed = true;
      standees.dispose();
      riderTarget.depthTexture.dispose();
      riderTarget.dispose();
      for (const t of visTargets) t.dispose();
      layerTexture.dispose();
      cut.dispose();
      warp.dispose();
      quad.geometry.dispose();
      renderer.dispose();
    },
  };
}
