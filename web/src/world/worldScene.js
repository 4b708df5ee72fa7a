// The world's scene: the scene graph in named groups, the chase camera, the lights, the riders and
// the streaming state. It knows nothing of snapshots or the page; the view drives it each frame.

import * as THREE from 'three';
import { forget_layout, world_route } from './build/layout.js';
import { buildingMaterialsOf } from './buildings/steps.js';
import { FrameStats, LONG_FRAME_MS, STALL_MS } from './diagnostics/frameStats.js';
import { averagedHeading, CHASE, ease, followStep, riderLean, roadPitch, usableLateral } from './follow.js';
import { RiderField } from './riders.js';
import { pathLength, roadPointAt } from './roadPoint.js';
import { SCENE_STEPS } from './sceneSteps.js';
import { blendAfterDark, glowOfLook, readAfterDark, readGlow } from './sky/afterDark.js';
import { clearOfFog, fitLook, fogFarMaximum, fogFor, hazeReach } from './sky/fit.js';
import { makeHazeUniforms } from './sky/haze.js';
import { DEFAULT_WEATHER, isLookKey, LOOKS, skyWeather } from './sky/looks.js';
import { aimSun } from './sky/sun.js';
import { SHIPPED_STRUCTURES } from './packs/provider.js';
import { RouteStreamer } from './stream/streamer.js';
import { WATER_LIFT_M } from './water/mesh.js';
import { tierOf, VIEW_DISTANCES } from './tiers.js';
import { drawsKerbRibbon, routeMarkedAt, SceneWays } from './ways/buildWays.js';

export { VIEW_DISTANCES };

// The bloom of a world with a glow until its first look.
export const FIRST_GLOW = Object.freeze({ strength: 0.5, radius: 0.65, threshold: 0.68 });

export const SELF_SHADOW_LAYER = 3;

// The records replaceRoad may swap.
export const ROAD_RECORDS = Object.freeze(['ways', 'route', 'junction_polygons', 'squares', 'bridges', 'centreline', 'ridden_path']);

const same = (a, b) => a !== null && a !== undefined && String(a) === String(b);

function disposeMaterial(material) {
  for (const value of Object.values(material)) if (value?.isTexture) value.dispose();
  for (const uniform of Object.values(material.uniforms ?? {})) if (uniform?.value?.isTexture) uniform.value.dispose();
  material.dispose();
}

export class WorldScene {
  static LONG_FRAME_MS = LONG_FRAME_MS;
  static STALL_MS = STALL_MS;
  static WATER_LIFT_M = WATER_LIFT_M;

  // options: vernacular, buildingDetail, waterQuality, groundDetail, treeDetail, viewDistance,
  // loops, steps (the content table), registry (the main thread's builders), log, frameLog(line)
  // (where the frame counters' lines go), now (ms).
  constructor(world, options = {}) {
    this.world = world;
    this.loops = options.loops === true;
    this.length = pathLength(world);
    this.maxRollRateDegS = world?.ridden_path_tuning?.max_roll_rate_deg_s ?? 0;
    this.vernacular = options.vernacular ?? world?.vernacular_default ?? null;
    // What the ground reads of the packs; a test's registry brings its own.
    this.structureProvider = options.structureProvider ?? SHIPPED_STRUCTURES;
    this.detail = options.buildingDetail ?? 'standard';
    this.water = options.waterQuality ?? 'medium';
    this.groundLevel = options.groundDetail ?? 'standard';
    this.groundTier = tierOf('groundDetail', this.groundLevel, 'standard');
    this.paintsOnCpu = false;
    this.treeLevel = options.treeDetail ?? 'standard';
    this.view = VIEW_DISTANCES[options.viewDistance ?? 'far'] ?? VIEW_DISTANCES.far;
    this.steps = options.steps ?? SCENE_STEPS;
    this.log = options.log ?? console;
    this.streamedAt = -Infinity;
    this.pending = false;
    // The trace, worst values and stalls start empty with every scene.
    this.frameStats = new FrameStats({ log: options.frameLog ?? (() => {}), ...(options.now ? { now: options.now } : {}) });
    this.requestedLook = null;
    this.appliedLook = null;
    this.currentGlow = { ...FIRST_GLOW };
    this.currentWeather = options.weather ?? DEFAULT_WEATHER;
    this.skyWeather = null;
    this.fittedLook = null;
    this.recolourHooks = [];
    this.skyClock = null;
    this.explicitWindow = null;
    this.edgeFog = null;
    this.arena = world?.kind === 'arena';
    this.afterDark = this.arena ? readAfterDark(world?.after_dark) : null;
    this.glowRecord = readGlow(world?.glow);
    // Every world but an arena is hazed.
    this.hazeUniforms = this.arena ? null : makeHazeUniforms();
    this.mapCapture = null;
    this.drawUnseen = false;
    this.precompile = null;
    this.groups = new Map();
    this.streamer = new RouteStreamer(this, options.registry ? { registry: options.registry } : {});

    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(CHASE.fovDeg, 1, 0.5, 20000);
    this.camera.layers.enable(SELF_SHADOW_LAYER);
    this.hemisphere = new THREE.HemisphereLight(0xffffff, 0x888888, 0.8);
    this.sun = new THREE.DirectionalLight(0xffffff, 1);
    this.sun.castShadow = true;
    this.ambient = new THREE.AmbientLight(0xffffff, 0.08);
    this.sunDirection = new THREE.Vector3(0.5, 0.8, 0.3).normalize();
    this.sunAt = new THREE.Vector3();
    this.rider = new THREE.Group();
    this.rider.name = 'rider';
    this.rider.visible = false;

    // Camera follow and the rider's orientation.
    this.follow = null;
    this.followedId = null;
    this.riderLean = 0;
    this.riderYaw = 0;
    this.selfCrank = null;
    this.clock = 0;

    for (const name of ['sky', 'self', 'terrain', 'ways', 'buildings', 'landmarks', 'bridges', 'pavements', 'skyline', 'distant-forest', 'arena', 'riders']) this.group(name);
    this.add('sky', this.hemisphere, this.sun, this.sun.target, this.ambient);
    this.add('self', this.rider);
    this.riders = new RiderField(this, this.rider);
    this.run('build');
    this.applyLook(world?.look_default ?? 'midday');
  }

  // The named group, made on first use.
  group(name) {
    let group = this.groups.get(name);
    if (!group) {
      group = new THREE.Group();
      group.name = name;
      this.groups.set(name, group);
      this.scene.add(group);
    }
    return group;
  }

  add(name, ...objects) {
    const group = this.group(name);
    for (const o of objects) {
      o.userData.group = name;
      group.add(o);
    }
  }

  // Runs one operation on every content step that takes part in it, in table order.
  run(operation, ...args) {
    for (const step of this.steps) step[operation]?.(this, ...args);
  }

  // bundle: the avatar bundle's loaded base; loader: the bundle that loads further models.
  attachAvatars(bundle, loader) {
    this.riders.attach(bundle, loader);
  }

  // ---- Ways ----

  // Every way mesh into the group "ways"; the terrain's way-edge rasters (and a place world's
  // ranked ground cover) are dropped, so streaming builds them again around the new ways.
  buildWays() {
    this.ways ??= new SceneWays(this);
    this.ways.build();
  }

  // After an edit of the ways: the build worker's copy of the world is stale, so its client goes.
  rebuildWays() {
    this.retireBuildService();
    this.buildWays();
  }

  // Replaces the world's road records (any of ROAD_RECORDS) and draws the ways again.
  replaceRoad(records) {
    for (const key of Object.keys(records ?? {})) if (!ROAD_RECORDS.includes(key)) throw new Error(`replaceRoad takes ${ROAD_RECORDS.join(', ')}, not ${key}`);
    Object.assign(this.world, records);
    forget_layout(this.world);
    this.length = pathLength(this.world);
    this.rebuildWays();
  }

  drawsKerbRibbon(band) {
    return drawsKerbRibbon(band);
  }

  // Whether the route's ways carry a centre line at route distance d, as the route's stretches say.
  riddenWayIsMarked(distance) {
    const d = this.loops && this.length > 0 ? ((distance % this.length) + this.length) % this.length : distance;
    return routeMarkedAt(world_route(this.world), d);
  }

  // ---- Streaming ----

  // The build worker's client; without one everything is built on this thread.
  attachBuildService(client) {
    this.streamer.attachBuildService(client);
  }

  retireBuildService() {
    this.streamer.retireBuildService();
  }

  // The GPU uploader chunk and pavement deliveries go through; without one they install at once.
  attachChunkUploads(uploader) {
    this.chunkUploads = uploader;
    this.streamer.attachChunkUploads(uploader);
  }

  // read() → the world file's bytes (or a promise of them), for pieces built here after the
  // construction data was let go.
  setWorldReader(read) {
    this.streamer.setWorldReader(read);
  }

  gpuWasReset() {
    this.streamer.gpuWasReset();
    this.run('gpuWasReset');
  }

  // ---- Per frame ----

  streamTo(distance, budgetMs = 4) {
    this.streamedAt = distance;
    this.streamer.streamTo(distance, budgetMs);
    this.pending = this.streamer.pending;
  }

  get streamed() {
    return this.streamedAt !== -Infinity;
  }

  get streamedAtM() {
    return this.streamer.lastAt;
  }

  // { built, wanted } of terrain and ground-cover tiles, for the loading screen.
  get groundProgress() {
    return this.streamer.groundProgress();
  }

  get loadedTileCount() {
    return this.streamer.terrain.size;
  }

  get loadedGrassCount() {
    return this.streamer.cover.size;
  }

  get loadedPavementChunks() {
    return this.streamer.pavements.size;
  }

  get heldPavementBytes() {
    return this.streamer.heldPavementBytes;
  }

  get staleChunkCount() {
    return this.streamer.staleChunkCount;
  }

  get chunkBuildLog() {
    return this.streamer.buildLog;
  }

  // Settled: streaming ran and nothing is pending.
  get settled() {
    return this.streamed && this.streamer.settled;
  }

  // Settled, or everything within `nearM` ahead is drawn.
  settledNear(nearM) {
    return this.streamed && this.streamer.settledNear(nearM);
  }

  setRiders(riders, selfId, dt, selfDraftCut = null) {
    this.selfDraftCut = selfDraftCut;
    // The frame's riders, for what draws after them (the arena's light trails read their zones).
    this.frameRiders = riders;
    if (!same(selfId, this.followedId)) {
      this.follow = null;
      this.followedId = selfId;
    }
    const self = riders.find((r) => same(r.id, selfId));
    if (self) {
      const d = Number.isFinite(self.distance_m) ? self.distance_m : 0;
      this.riderLean = riderLean(this.world, this.riderLean, { distance: d, speed: self.speed_ms, dt, loops: this.loops, length: this.loops ? null : this.length, maxRollRateDegS: this.maxRollRateDegS });
      this.riderYaw = ease(this.riderYaw, Number.isFinite(self.yaw_rad) ? self.yaw_rad : 0, dt);
      const target = usableLateral(this.world, d, self.lane, this.loops);
      this.follow = followStep(this.follow, d, target, dt, this.loops ? this.length : null);
      const placed = this.placeCamera(d, self.lane, this.riderLean, this.riderYaw, this.follow.lateral_m);
      this.selfCrank = placed ? this.riders.poseSelf(self, dt, this.camera.position.distanceTo(this.rider.position), this.riderLean, this.riderYaw) : null;
    }
    this.riders.placeOthers(riders, selfId, dt, this.clock);
  }

  // Places the rider and the chase camera; answers false (nothing placed) without a road.
  // The lean and yaw go to the own avatar as it is posed.
  placeCamera(distance, lane, lean, yaw, lateral) {
    const { world, loops } = this;
    const at = roadPointAt(world, distance, loops);
    const ahead = roadPointAt(world, distance + CHASE.lookAheadM, loops);
    const angle = averagedHeading(world, distance, loops);
    if (at === null || ahead === null || angle === null) return false;
    const offset = usableLateral(world, distance, lane, loops);
    const hx = Math.cos(angle);
    const hz = Math.sin(angle);
    this.rider.position.set(at.x - at.hz * offset, at.y, at.z + at.hx * offset);
    this.rider.rotation.set(-roadPitch(world, distance, loops, this.riders.selfContacts), Math.atan2(hx, hz), 0, 'YXZ');
    this.rider.visible = true;
    const base = { x: at.x - at.hz * lateral, y: at.y, z: at.z + at.hx * lateral };
    this.camera.position.set(base.x - hx * CHASE.eyeBackM, base.y + CHASE.eyeUpM, base.z - hz * CHASE.eyeBackM);
    this.camera.lookAt(base.x + hx * CHASE.lookAheadM, ahead.y + CHASE.lookUpM, base.z + hz * CHASE.lookAheadM);
    this.aimSun(this.rider.position);
    return true;
  }

  // The sun over a point, its shadow box snapped to whole texels.
  aimSun(point) {
    this.sunAt.set(point.x, point.y, point.z);
    aimSun(this.sun, this.sunDirection, this.sunAt);
    this.run('aimSun', point);
  }

  // The field of view for the canvas's shape.
  setAspect(aspect, fov) {
    this.camera.aspect = aspect;
    this.camera.fov = fov;
    this.camera.updateProjectionMatrix();
  }

  animateArenaDistrict(t) {
    this.clock = t;
    this.run('animateArenaDistrict', t);
  }

  // The arena's scoreboard: { lap, distance_m, elapsed_s (or time_s), target_w, zone }.
  setScoreboard(board) {
    this.run('setScoreboard', board);
  }

  animateWater(t) {
    this.run('animateWater', t);
  }

  // The sky's time runs with the frames unless pinned by overrideSkyClock.
  animateSky(t) {
    this.run('animateSky', this.skyClock ?? t);
  }

  overrideSkyClock(t) {
    this.skyClock = Number.isFinite(t) ? t : null;
    if (this.skyClock !== null) this.run('animateSky', this.skyClock);
  }

  animateTrees(t) {
    this.run('animateTrees', t);
  }

  // The trees' clock, pinned to `t` seconds, or running with the frames again for none.
  overrideTreeClock(t) {
    this.run('overrideTreeClock', t);
  }

  animateLandmarks(t) {
    this.run('animateLandmarks', t);
  }

  hazeEveryFoggedMaterial() {
    this.run('hazeEveryFoggedMaterial');
  }

  followSkyDome() {
    this.run('followSkyDome');
  }

  followTrees() {
    this.run('followTrees');
  }

  renderTreeImpostors(renderer) {
    this.run('renderTreeImpostors', renderer);
  }

  renderRiderShadows(renderer) {
    this.run('renderRiderShadows', renderer);
  }

  renderWaterReflection(renderer) {
    this.run('renderWaterReflection', renderer);
  }

  // How many streamed pieces were installed so far, which the view watches to know when to haze
  // and compile: a new piece may bring a new material.
  get installedPieces() {
    return this.streamer.installs;
  }

  // ---- Settings ----

  setViewDistance(value) {
    this.view = VIEW_DISTANCES[value] ?? this.view;
    this.streamer.restream();
    this.run('setViewDistance', value);
    this.refit();
  }

  // A streaming window set from outside (the free camera's flight, the map capture):
  // { behindM, aheadM, fogFarM }, or null.
  setExplicitWindow(window) {
    this.explicitWindow = window ?? null;
    this.streamer.restream();
    this.refit();
  }

  setBuildingDetail(value) {
    const changed = value !== this.detail;
    this.detail = value;
    if (changed) this.streamer.setBuildingDetail();
    this.run('setBuildingDetail', value);
  }

  // What a delivered chunk mesh of material slot `index` is drawn with: { name, material,
  // landmark, bridge }, or null before the world's building materials can be made.
  chunkMaterial(index) {
    return buildingMaterialsOf(this)?.chunkMaterial(index) ?? null;
  }

  // The window look (a record readWindowLook passed): lit windows, rooms and reflections follow it.
  setWindowLook(look) {
    this.run('setWindowLook', look);
  }

  // The skyline group, built here at once when it is owed and no build worker is attached.
  get skyline() {
    const layer = this.streamer.layer('skyline');
    if (layer.owed && !this.streamer.hasWorker && this.streamer.hasPack) layer.buildWhole();
    return this.skylineGroup ?? null;
  }

  get skylineMainThreadMs() {
    return this.streamer.layer('skyline').mainThreadMs;
  }

  setWaterQuality(value) {
    this.water = value;
    this.run('setWaterQuality', value);
  }

  // ---- Water ----

  // The world's water (again): the streamer builds the new version within its budget.
  buildWater() {
    this.sceneWater?.rebuild();
  }

  // Development switches: { treeReflections, fixedClock, wind, bank, foam, shown }.
  overrideWater(switches) {
    this.sceneWater?.override(switches);
  }

  get waterQuality() {
    return this.water;
  }

  get waterTriangles() {
    return this.sceneWater?.triangles ?? 0;
  }

  // { level, on, target: { width, height } or null, twins, bytes, passes, during }.
  waterReflectionReadout() {
    return this.sceneWater?.readout() ?? null;
  }

  // The ground program takes its level, detail reach and anisotropy from the tier's row.
  setGroundDetail(value) {
    this.groundLevel = value;
    this.groundTier = tierOf('groundDetail', value, 'standard');
    this.run('setGroundLevel', this.groundTier);
  }

  // The core's word that the processor paints: the ground keeps its detail array unfiltered.
  setPaintsOnCpu(on) {
    this.paintsOnCpu = on === true;
    this.run('setPaintsOnCpu', this.paintsOnCpu);
  }

  // What the ground shading compiles at its level: terrain and wear program keys, the detail array.
  get groundPrograms() {
    return this.ground?.programs() ?? null;
  }

  setTreeDetail(value) {
    this.treeLevel = value;
    this.run('setTreeDetail', value);
  }

  // The placed trees (kind, variant, x, y, z, rotation, scale, spread, lean, leanDirection, unseen).
  setPlacedTrees(list) {
    this.run('setPlacedTrees', list);
  }

  buildTreeField() {
    this.run('buildTreeField');
  }

  // The placed furniture props and the world's railings, for the street furniture.
  setStreetFurniture(items, railings) {
    this.run('setStreetFurniture', items, railings);
  }

  // Where a lamp's foot stands (a deck, a deck's height over water, else the ground), or null.
  lampFootAt(x, z) {
    return this.props?.lampFootAt(x, z) ?? null;
  }

  // Diagnostics: each lamp mesh's instance count by name, and the plates drawn.
  lampInstanceCounts() {
    return this.props?.lampInstanceCounts() ?? {};
  }

  lampPlateCount() {
    return this.props?.lampPlateCount() ?? 0;
  }

  // Metres, or none for the tree detail's own reach.
  setTreeNearReach(metres) {
    this.run('setTreeNearReach', metres);
  }

  setTreeLook(look) {
    this.run('setTreeLook', look);
  }

  paintTreeDaylight() {
    this.run('paintTreeDaylight');
  }

  // Streaming's far tiles with their distant trees: [{ key, tile_x, tile_z, span_m, version,
  // silhouettes }], the silhouettes as the "distant-trees" job packs them.
  streamDistantForest(tiles) {
    this.run('streamDistantForest', tiles);
  }

  // A ground tile's cover as the "cover" job delivers it ({ sprites, stones }), or its release.
  installGroundCover(key, delivery) {
    this.run('installGroundCover', key, delivery);
  }

  releaseGroundCover(key) {
    this.run('releaseGroundCover', key);
  }

  setGroundCoverVisible(on) {
    this.run('setGroundCoverVisible', on);
  }

  setWeather(value) {
    this.currentWeather = value;
    // A map capture keeps its own sky; the weather is taken up after it.
    if (this.mapCapture || !this.appliedLook) return;
    this.skyWeather = skyWeather(this.appliedLook, value);
    this.run('setWeather', value);
  }

  get weather() {
    return this.currentWeather;
  }

  sunIntensity() {
    return this.sun.intensity;
  }

  setSelfKit(kit) {
    this.riders.setSelfKit(kit);
  }

  setPacer(id) {
    this.riders.setPacer(id);
  }

  setPacerRoster(ids) {
    this.riders.setPacerRoster(ids);
  }

  setRobotBodyModel(robot) {
    this.riders.setRobotBodyModel(robot);
  }

  setRichBikeModel(on) {
    this.riders.setRichBikeModel(on);
  }

  setRichBody(body) {
    this.riders.setRichBody(body);
  }

  // Step 7 of a look: each hook colours its materials from the fitted look.
  recolourOnLook(hook) {
    this.recolourHooks.push(hook);
    if (this.fittedLook) hook(this.fittedLook, this);
  }

  // A look key (midday when it names none of the four) or a look record, such as a blend.
  applyLook(lookOrKey) {
    const look = typeof lookOrKey === 'string' || lookOrKey === null || lookOrKey === undefined ? LOOKS[isLookKey(lookOrKey) ? lookOrKey : 'midday'] : lookOrKey;
    this.requestedLook = look;
    const capture = this.mapCapture;
    if (capture && capture.look !== undefined && capture.look !== look.key) return;
    let applied = blendAfterDark(look, this.arena ? this.afterDark : null);
    if (capture) applied = clearOfFog(applied);
    this.appliedLook = applied;
    this.skyWeather = skyWeather(applied, this.currentWeather);
    const glow = glowOfLook(this.glowRecord, look);
    if (glow) this.currentGlow = glow;
    this.refit();
  }

  // The fog's farthest reach: the explicit window's, else the view distance's.
  get fogFarMax() {
    return fogFarMaximum(this.view.fogFarMaxM, this.explicitWindow);
  }

  // The applied look fitted to the view, and every material coloured from it.
  refit() {
    if (!this.appliedLook) return;
    const look = this.appliedLook;
    this.fittedLook = this.mapCapture ? look : fitLook(look, { fogFarMaxM: this.view.fogFarMaxM, window: this.explicitWindow });
    for (const hook of this.recolourHooks) hook(this.fittedLook, this);
    this.run('applyLook', this.fittedLook);
  }

  // The scene fog the fitted look asks for.
  fogSettings() {
    return fogFor(this.fittedLook, { haze: this.hazeUniforms !== null, fogFarMax: this.fogFarMax, capture: this.mapCapture !== null && this.mapCapture !== undefined });
  }

  // How far one sees through the haze, for the map pictures and the minimap.
  hazeReach() {
    return this.fittedLook ? hazeReach(this.fittedLook, this.fogFarMax) : this.fogFarMax;
  }

  // Frees every geometry, material, texture and avatar the scene holds.
  dispose() {
    this.run('dispose');
    this.riders.dispose();
    this.streamer.retireBuildService();
    this.streamer.dispose();
    this.scene.traverse((o) => {
      o.geometry?.dispose();
      const materials = Array.isArray(o.material) ? o.material : o.material ? [o.material] : [];
      for (const m of materials) disposeMaterial(m);
      o.shadow?.map?.dispose();
    });
    this.scene.clear();
    this.groups.clear();
  }

  get frameTrace() {
    return this.frameStats.trace;
  }

  // One frame: { gapMs, work: { drive, build, compile, draw }, ticks } (the timer ticks seen in the gap).
  noteFrame(entry) {
    this.frameStats.note(entry.gapMs, entry.work, entry.ticks ?? null);
  }

  // The once-a-second frame line, when one is due; facts() tells what the frames do not.
  noteSecond(facts) {
    this.frameStats.maybeSecondLine(() => ({ tiles: this.loadedTileCount, ...facts() }));
  }
}

