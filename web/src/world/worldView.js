// The world view's driver: the WebGL renderer, the build worker client, the optional glow chain,
// the frame loop and the handle the page component holds.

import * as THREE from 'three';
import { EffectComposer } from 'three/examples/jsm/postprocessing/EffectComposer.js';
import { OutputPass } from 'three/examples/jsm/postprocessing/OutputPass.js';
import { RenderPass } from 'three/examples/jsm/postprocessing/RenderPass.js';
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js';
import { logFrameStats } from '../core/bridge.js';
import { BuildWorkerClient, fallbackWarnings } from './build/client.js';
import { STALL_MS } from './diagnostics/frameStats.js';
import { trackGpuMemory } from './diagnostics/gpuMemory.js';
import { fieldOfView } from './follow.js';
import { ChunkUploader } from './stream/uploader.js';
import { MAX_PIXEL_RATIO, pixelRatioFor } from './tiers.js';
import { WorldScene } from './worldScene.js';

export { MAX_PIXEL_RATIO, pixelRatioFor };

export const MAX_STEP_S = 0.1;
export const TICK_MS = 250;
export const OVERLAY_DROPPED = 'world: what draws over the world failed, and is dropped';

const GROUND_OFF = 'off';

// Views mounted in this page so far, for the diagnostics.
let mounted = 0;

const clock = () => globalThis.performance?.now?.() ?? Date.now();

// The frame's logic, apart from the renderer: the step, the drive, the build, the free camera,
// compiling, drawing and the overlay (not drawn when the drive says draw: false), with the work
// of each bucket noted.
// parts: { scene, drive(t, step), draw(), compile(), now, log, startedAt, ticks() (the 250 ms
// timer's count so far), facts() (what the once-a-second frame line tells beside the frames) }.
export function createFrameDriver({ scene, drive, draw, compile = () => {}, now = clock, log = (line) => console.warn(line), startedAt = now(), ticks = null, facts = () => ({}) }) {
  let previous = null;
  let ticksBefore = ticks?.() ?? 0;
  let atM = null;
  let frames = 0;
  let longest = 0;
  let overlay = null;
  let lastWork = null;
  let lastTiles = null;
  let lastGround = null;
  const driver = {
    hold: false,
    setOverlay(draws) {
      overlay = typeof draws === 'function' ? draws : null;
    },
    get overlay() {
      return overlay;
    },
    // Frames drawn and the longest gap since the last call; both start over.
    frameWindow() {
      const window = { frames, maxGapMs: longest };
      frames = 0;
      longest = 0;
      return window;
    },
    // One frame at `at` (ms); `step` overrides the measured step (the first frame's 1/60 s).
    frame(at = now(), step = null) {
      if (driver.hold) return false;
      const gap = previous === null ? 0 : at - previous;
      previous = at;
      const dt = step ?? Math.min(Math.max(0, gap) / 1000, MAX_STEP_S);
      frames += 1;
      longest = Math.max(longest, gap);
      const ticked = ticks?.() ?? null;
      if (gap > 0) scene.noteFrame({ gapMs: gap, work: lastWork, ticks: ticked === null ? null : ticked - ticksBefore });
      ticksBefore = ticked ?? 0;
      scene.noteSecond?.(() => ({ ...facts(), atM }));
      const t = Math.max(0, (at - startedAt) / 1000);

      const t0 = now();
      const out = drive(t, dt) ?? {};
      const riders = Array.isArray(out.riders) ? out.riders : [];
      const t1 = now();
      const followed = riders.find((r) => r.id === out.selfId);
      if (Number.isFinite(followed?.distance_m)) atM = followed.distance_m;
      scene.streamTo(scene.mapCapture?.focus ?? out.streamDistance ?? followed?.distance_m ?? 0);
      scene.setRiders(riders, out.selfId, dt, out.draftCut ?? null);
      scene.animateArenaDistrict(t);
      scene.animateWater(t);
      scene.animateSky(t);
      scene.animateTrees(t);
      scene.animateLandmarks(t);
      if (out.free) {
        scene.camera.position.set(out.free.eye.x, out.free.eye.y, out.free.eye.z);
        scene.camera.lookAt(out.free.target.x, out.free.target.y, out.free.target.z);
        scene.aimSun(new THREE.Vector3(out.free.target.x, out.free.target.y, out.free.target.z));
      }
      const t2 = now();
      const tiles = scene.installedPieces;
      if (tiles !== lastTiles || scene.groundLevel !== lastGround) {
        lastTiles = tiles;
        lastGround = scene.groundLevel;
        scene.hazeEveryFoggedMaterial();
        compile();
      }
      const t3 = now();
      if (out.draw !== false) {
        draw();
        if (overlay) {
          try {
            overlay();
          } catch (err) {
            overlay = null;
            log(OVERLAY_DROPPED);
            log(String(err?.message ?? err));
          }
        }
      }
      const t4 = now();
      lastWork = { drive: t1 - t0, build: t2 - t1, compile: t3 - t2, draw: t4 - t3 };
      return true;
    },
  };
  return driver;
}

function buildGlow(renderer, scene, canvas, ratio, glow) {
  const size = new THREE.Vector2(Math.max(1, Math.floor(canvas.clientWidth * ratio)), Math.max(1, Math.floor(canvas.clientHeight * ratio)));
  const target = new THREE.WebGLRenderTarget(size.x, size.y, { type: THREE.HalfFloatType, stencilBuffer: true });
  const composer = new EffectComposer(renderer, target);
  composer.addPass(new RenderPass(scene.scene, scene.camera));
  const bloom = new UnrealBloomPass(size, glow.strength, glow.radius, glow.threshold);
  composer.addPass(bloom);
  composer.addPass(new OutputPass());
  return { composer, bloom, target };
}

function disposeGlow(glow) {
  if (!glow) return;
  for (const pass of glow.composer.passes) pass.dispose?.();
  glow.composer.dispose();
  glow.target.dispose();
}

// canvas: the drawing surface; world: the parsed world; drive(t, step): the riders of a frame.
// options: buildingDetail, waterQuality, groundDetail, treeDetail, viewDistance, weather, loops,
// glowEffects, resolution, antialiasing, vernacular, bytes (the world file), give (hand them over),
// reread, log, frameLog(line) (the core's frame log), jitter() (the snapshots' arrival spread, ms),
// win (the window: pixel ratio, workers, listeners, frames), registry (the main thread's
// builders), startWorker(bytes, warm, mode) → the build worker client, or null.
export function createWorldView(canvas, world, drive, options = {}) {
  const win = options.win ?? globalThis;
  const log = options.log ?? ((line) => console.warn(line));
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: options.antialiasing !== false, preserveDrawingBuffer: true, stencil: true });
  renderer.debug.checkShaderErrors = false;
  const gpuMemory = trackGpuMemory(renderer.getContext());
  renderer.shadowMap.enabled = true;
  // PCF: the soft shadow type is gone from three.
  renderer.shadowMap.type = THREE.PCFShadowMap;
  let ratio = pixelRatioFor(win.devicePixelRatio, options.resolution ?? '100');
  renderer.setPixelRatio(ratio);

  const detail = options.buildingDetail ?? 'standard';
  const groundDetail = options.groundDetail ?? 'standard';
  const vernacular = options.vernacular ?? world?.vernacular_default ?? null;
  let worker = null;
  if (options.bytes && typeof win.Worker === 'function') {
    const warm = { wayEdges: world?.kind !== 'arena' && groundDetail !== GROUND_OFF, vernacular, detail };
    try {
      worker = (options.startWorker ?? ((bytes, w, mode) => new BuildWorkerClient(bytes, undefined, w, mode)))(options.bytes, warm, options.give ? 'give' : 'copy');
    } catch (err) {
      log(fallbackWarnings.start(err?.message ?? err));
      worker = null;
    }
  }

  let scene;
  try {
    scene = new WorldScene(world, { ...options, vernacular, log: { warn: log }, frameLog: options.frameLog ?? logFrameStats });
  } catch (err) {
    worker?.dispose();
    renderer.dispose();
    throw err;
  }
  scene.precompile = (subtree) => renderer.compileAsync(subtree, scene.camera, scene.scene);
  if (worker) scene.attachBuildService(worker);
  scene.setWorldReader(options.reread ?? null);
  scene.attachChunkUploads(new ChunkUploader(renderer.getContext(), () => renderer.resetState()));
  const restored = () => scene.gpuWasReset();
  canvas.addEventListener('webglcontextrestored', restored);

  let glowOn = options.glowEffects !== false;
  let glow = null;
  const rebuildGlow = () => {
    disposeGlow(glow);
    glow = world?.glow && glowOn ? buildGlow(renderer, scene, canvas, ratio, scene.currentGlow) : null;
  };
  rebuildGlow();

  // A tick that comes a whole stall late was held back with the thread: it is not counted, so a
  // held thread shows as a stall without ticks.
  let ticks = 0;
  let tickedAt = (options.now ?? clock)();
  const ticker = win.setInterval(() => {
    const at = (options.now ?? clock)();
    if (at - tickedAt <= STALL_MS) ticks += 1;
    tickedAt = at;
  }, TICK_MS);

  const resize = () => {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    renderer.setSize(width, height, false);
    const aspect = height > 0 ? width / height : 1;
    scene.setAspect(aspect, fieldOfView(aspect));
    if (glow) {
      glow.composer.setPixelRatio(ratio);
      glow.composer.setSize(width, height);
    }
  };
  resize();
  win.addEventListener('resize', resize);

  const drawWorld = () => {
    if (glow) {
      glow.bloom.strength = scene.currentGlow.strength;
      glow.bloom.radius = scene.currentGlow.radius;
      glow.bloom.threshold = scene.currentGlow.threshold;
    }
    scene.followSkyDome();
    scene.followTrees();
    scene.renderTreeImpostors(renderer);
    scene.renderRiderShadows(renderer);
    scene.renderWaterReflection(renderer);
    if (glow) glow.composer.render();
    else renderer.render(scene.scene, scene.camera);
  };
  const driver = createFrameDriver({
    scene,
    drive,
    draw: drawWorld,
    compile: () => renderer.compile(scene.scene, scene.camera),
    log,
    now: options.now ?? clock,
    ticks: () => ticks,
    facts: () => ({ jitterMs: options.jitter?.() ?? null, gpuBytes: gpuMemory.totalBytes, gpuPeakBytes: gpuMemory.peakBytes }),
  });

  let frame = null;
  let stopped = false;
  const loop = () => {
    if (stopped) return;
    driver.frame();
    frame = win.requestAnimationFrame(loop);
  };

  mounted += 1;
  const handle = {
    scene,
    renderer,
    gpuMemory,
    mounts: mounted,
    get hold() {
      return driver.hold;
    },
    set hold(on) {
      driver.hold = on === true;
    },
    get ticks() {
      return ticks;
    },
    setResolution(value) {
      ratio = pixelRatioFor(win.devicePixelRatio, value);
      renderer.setPixelRatio(ratio);
      resize();
    },
    setOverlay: (draws) => driver.setOverlay(draws),
    frameWindow: () => driver.frameWindow(),
    bufferSizes() {
      const size = renderer.getDrawingBufferSize(new THREE.Vector2());
      return { canvas: { width: size.x, height: size.y }, glow: glow ? { width: glow.composer.renderTarget1.width, height: glow.composer.renderTarget1.height } : null };
    },
    setGlowEffects(on) {
      glowOn = on === true;
      rebuildGlow();
      resize();
    },
    glowState() {
      return glow ? { on: true, strength: glow.bloom.strength, threshold: glow.bloom.threshold } : { on: false, strength: scene.currentGlow.strength, threshold: scene.currentGlow.threshold };
    },
    get stopped() {
      return stopped;
    },
    get skyline() {
      return scene.skyline;
    },
    get skylineMainThreadMs() {
      return scene.skylineMainThreadMs;
    },
    stop() {
      if (stopped) return;
      stopped = true;
      if (frame !== null) win.cancelAnimationFrame(frame);
      frame = null;
      win.clearInterval(ticker);
      win.removeEventListener('resize', resize);
      canvas.removeEventListener('webglcontextrestored', restored);
      disposeGlow(glow);
      glow = null;
      scene.dispose();
      renderer.renderLists.dispose();
      renderer.dispose();
    },
  };

  driver.frame(clock(), 1 / 60);
  frame = win.requestAnimationFrame(loop);
  return handle;
}
