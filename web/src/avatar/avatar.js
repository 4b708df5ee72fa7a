// The avatar object: a skinned body on a bike, painted from a kit palette, posed each frame from
// the ride state, at the near or far level. Other riders in the world are `rider-<id>` avatars,
// posed from the shared baked tables.

import * as THREE from 'three';
import { clone as cloneSkinned } from 'three/examples/jsm/utils/SkeletonUtils.js';
import { BIKE_NODES } from './bike-nodes.js';
import { createPoseChooser } from './posing/chooser.js';
import { startCrankAngle, stepCranks } from './posing/cranks.js';
import { fitPose } from './posing/fitting.js';
import { sampleTable } from './posing/baking.js';
import { createStopper } from './posing/stopper.js';
import { edgeFor, transitionAt } from './posing/transitions.js';
import { frameFinish } from './palettes.js';

export const STENCIL = Object.freeze({ rider: 1, pacer: 2 });
const RICH_EXTRAS = ['hair', 'brows', 'lashes', 'eyes'];
const STOP_CHANNELS = ['seat', 'twist', 'down', 'perch', 'astride'];

// The level a rider keeps at a camera distance: far turns near below far − band, near turns far
// above far.
export function nextLevel(level, distance, settings) {
  if (level === 'far') return distance < settings.lod_far_m - settings.lod_band_m ? 'near' : 'far';
  return distance > settings.lod_far_m ? 'far' : 'near';
}

const frameAtlasPx = (px) => (px >= 1024 ? 1024 : 512);

// The textures a palette's materials need, loaded (once per file) before a repaint.
async function paletteTextures(bundle, palette, atlasPx) {
  const finish = frameFinish(palette.frameDesign);
  const [design, frame] = await Promise.all([
    palette.design ? bundle.designTexture(palette.design, atlasPx) : null,
    finish ? bundle.frameTextures(finish.name, frameAtlasPx(atlasPx)) : null,
  ]);
  return { design, frameColour: frame?.[0] ?? null, frameFinish: frame?.[1] ?? null, gradient: finish?.gradient ?? null };
}

function bonesOf(figure) {
  const bones = new Map();
  figure.traverse((o) => {
    if (o.isBone) bones.set(o.name, o);
  });
  return bones;
}

// Sets one posed figure from a fit ({ rotations, hips }) or a packed table row.
function applyFit(bones, joints, fit) {
  if (fit.rotations) {
    for (const [name, q] of Object.entries(fit.rotations)) bones.get(name)?.quaternion.set(q[0], q[1], q[2], q[3]);
    bones.get('hips')?.position.set(fit.hips[0], fit.hips[1], fit.hips[2]);
    return { bikeRoll: fit.bikeRoll, crankAngle: fit.crankAngle };
  }
  let o = 0;
  for (const j of joints) {
    bones.get(j.name)?.quaternion.set(fit[o], fit[o + 1], fit[o + 2], fit[o + 3]);
    o += 4;
  }
  bones.get('hips')?.position.set(fit[o], fit[o + 1], fit[o + 2]);
  return { bikeRoll: fit[o + 3], crankAngle: fit[o + 4] };
}

// opts: bundle (as attach hands it), palette, crankAngle, chooser and stopper (of the posing),
// bike (from loadBike; else the race bike), richBody (from loadRichBody), robot (from loadRobot,
// for a pacer), atlasPx, baked (pose from the shared tables), name.
export function createAvatar(opts) {
  const { bundle } = opts;
  const settings = bundle.posing.avatar;
  const root = new THREE.Group();
  root.name = opts.name ?? 'avatar';
  const tilt = new THREE.Group();
  root.add(tilt);
  let palette = opts.palette;
  let bike = opts.bike ?? bundle.bikes.race;
  let template = bundle.posing;
  let chooser = opts.chooser ?? createPoseChooser(template.poses, template.avatar);
  let stopper = opts.stopper ?? createStopper(template.stopRules, template.avatar);
  const richBody = opts.richBody ?? null;
  const robot = opts.robot ?? null;
  const atlasPx = opts.atlasPx ?? 512;
  let stencil = 0;
  let textures = { design: null, frameColour: null, frameFinish: null, gradient: null };
  const cranks = { angle: opts.crankAngle ?? 0 };
  let level = 'near';
  let drawn = null;
  const built = new Map();
  let current = { pose: chooser.pose, from: null, t: 0, edge: null };
  let seen = {};
  let why = '';
  let cadence = 0;
  let stopState = null;
  let distance = 0;

  const bodyAt = (lvl) => {
    if (robot) return { scene: robot[lvl], label: `robot-${lvl}.glb` };
    if (lvl === 'near' && richBody) return { scene: richBody.body, label: 'body-rich.glb', rich: true };
    return { scene: bundle.body[lvl], label: `body-${lvl}.glb` };
  };
  const bikeAt = (lvl) => {
    if (lvl === 'near' && bike.rich) return { scene: bike.rich, label: `bike-${bike.model}-rich.glb` };
    return { scene: bike[lvl], label: `bike-${bike.model}${lvl === 'far' ? '-far' : ''}.glb` };
  };

  // The garments fold as the rider sits or stands out of the saddle.
  const standing = () => current.pose === 'stand' || current.pose === 'sprint';

  function paint(part) {
    for (const m of part.kitMeshes) if (m.material?.userData?.kitKey) bundle.materials.release(m.material);
    for (const m of part.kitMeshes) {
      const skinned = m.isSkinnedMesh;
      const garments = skinned && part.garment(m);
      m.material = bundle.materials.get(palette, {
        skinned, richSkin: skinned && part.rich, garments, standing: garments && standing(), robot: Boolean(robot) && skinned, atlasPx, stencil,
      }, {
        design: skinned ? textures.design : null,
        frameColour: skinned ? null : textures.frameColour,
        frameFinish: skinned ? null : textures.frameFinish,
        skinColour: richBody?.textures['skin-colour'],
        skinMask: richBody?.textures['skin-mask'],
        folds: garments ? richBody?.textures[`${m.name.includes('shorts') ? 'shorts' : 'jersey'}-folds-${standing() ? 'standing' : 'seated'}`] : null,
      }, skinned ? null : textures.gradient);
    }
  }

  function build(lvl) {
    if (built.has(lvl)) return built.get(lvl);
    const body = bodyAt(lvl);
    const bikeLevel = bikeAt(lvl);
    const figure = cloneSkinned(body.scene);
    const parts = [figure];
    let garments = null;
    if (body.rich && richBody.garments) {
      garments = cloneSkinned(richBody.garments);
      parts.push(garments);
    }
    const bikeObject = bikeLevel.scene.clone();
    const group = new THREE.Group();
    group.name = `${root.name}-${lvl}`;
    group.add(bikeObject, ...parts);
    // Garments share the body's pose: bind their skinned meshes to the figure's skeleton.
    if (garments) {
      const skin = [];
      figure.traverse((o) => o.isSkinnedMesh && skin.push(o));
      garments.traverse((o) => {
        if (o.isSkinnedMesh && skin[0]) o.bind(skin[0].skeleton, o.bindMatrix);
      });
    }
    const kitMeshes = [];
    const extras = [];
    group.traverse((o) => {
      if (!o.isMesh) return;
      o.frustumCulled = false;
      if (body.rich && RICH_EXTRAS.some((n) => o.name.startsWith(n))) extras.push(o);
      else kitMeshes.push(o);
    });
    if (extras.length) {
      richBody.extras ??= {};
      for (const o of extras) {
        const name = RICH_EXTRAS.find((n) => o.name.startsWith(n));
        richBody.extras[name] ??= richExtrasMaterialFor(name);
        o.material = richBody.extras[name];
      }
    }
    const garmentMeshes = new Set();
    garments?.traverse((o) => o.isMesh && garmentMeshes.add(o));
    const part = {
      group, bones: bonesOf(figure), bike: bikeObject, kitMeshes, rich: Boolean(body.rich), labels: [body.label, bikeLevel.label],
      garment: (m) => garmentMeshes.has(m), bodyLabel: body.label, bikeLabel: bikeLevel.label,
      wheels: [bikeObject.getObjectByName(BIKE_NODES.frontWheel), bikeObject.getObjectByName(BIKE_NODES.rearWheel)].filter(Boolean),
      cranks: bikeObject.getObjectByName(BIKE_NODES.cranks),
      pedals: [bikeObject.getObjectByName(BIKE_NODES.pedalLeft), bikeObject.getObjectByName(BIKE_NODES.pedalRight)].filter(Boolean),
    };
    paint(part);
    built.set(lvl, part);
    return part;
  }

  function richExtrasMaterialFor(name) {
    return bundle.richExtras(name, richBody.textures);
  }

  function show(lvl) {
    const part = build(lvl);
    if (drawn !== part) {
      if (drawn) tilt.remove(drawn.group);
      tilt.add(part.group);
      drawn = part;
      level = lvl;
    }
    return part;
  }

  function drop(lvl) {
    const part = built.get(lvl);
    if (!part) return;
    for (const m of part.kitMeshes) bundle.materials.release(m.material);
    if (drawn === part) {
      tilt.remove(part.group);
      drawn = null;
    }
    built.delete(lvl);
  }

  // The fit of this frame: baked where the tables have it (riders in the world), fitted otherwise.
  function fitNow(channels, stopping) {
    const bikeM = bike.measurements;
    const tables = opts.baked ? bundle.tables : null;
    if (tables && !stopping) {
      if (current.edge && !channels.done) {
        const table = tables.get(bike.model, current.edge.key);
        if (table) return sampleTable(table, cranks.angle, channels.share);
      }
      const plain = tables.get(bike.model, current.pose);
      if (plain) return sampleTable(plain, cranks.angle);
    }
    const pose = current.edge && !channels.done
      ? { from: template.poses.poses[current.from], to: template.poses.poses[current.pose] }
      : template.poses.poses[current.pose];
    return fitPose(bundle.rig, bikeM, pose, cranks.angle, channels);
  }

  const avatar = {
    root,
    get crankAngle() {
      return cranks.angle;
    },
    get level() {
      return level;
    },
    lean: 0,
    yaw: 0,
    // Advances the crank and the pose by one frame; inputs may carry camera_m, the distance to the
    // camera, by which the level is chosen.
    pose(cadenceRpm, dt, distanceM, inputs = {}) {
      cadence = cadenceRpm;
      distance = distanceM;
      const full = { ...inputs, cadence_rpm: cadenceRpm, distance_m: distanceM, crank_angle: cranks.angle };
      stopState = stopper.stepStop(full, dt);
      stepCranks(cranks, cadenceRpm, dt, settings, { crankTarget: stopState.crankTarget, backpedal_rpm: template.stopRules.backpedal_rpm });
      const choice = chooser.choose(full, dt);
      seen = choice.seen;
      why = choice.why;
      if (choice.pose !== current.pose) {
        const stood = standing();
        current = { pose: choice.pose, from: current.pose, t: 0, edge: edgeFor(template.poses, current.pose, choice.pose) };
        if (stood !== standing()) for (const part of built.values()) if (part.rich) paint(part);
      } else if (current.edge) {
        current.t += dt;
      }
      const channels = current.edge ? transitionAt(current.edge, current.t) : { done: true };
      if (channels.done) current.edge = null;
      const stopping = STOP_CHANNELS.some((c) => stopState[c] > 0);
      for (const c of STOP_CHANNELS) channels[c] = stopState[c];
      if (typeof inputs.camera_m === 'number') show(nextLevel(level, inputs.camera_m, settings));
      const part = drawn ?? show(level);
      const fit = applyFit(part.bones, bundle.rig.joints, fitNow(channels, stopping));
      tilt.rotation.set(0, 0, -(fit.bikeRoll + avatar.lean));
      root.rotation.y = avatar.yaw;
      if (part.cranks) part.cranks.rotation.x = -fit.crankAngle;
      for (const p of part.pedals) p.rotation.x = fit.crankAngle;
      for (const w of part.wheels) w.rotation.x = distanceM / bike.measurements.wheel_radius_m;
      part.group.updateMatrixWorld(true);
      return avatar;
    },
    // Repaints without rebuilding; a new design or finish loads its atlas first.
    async setKit(next) {
      const loaded = await paletteTextures(bundle, next, atlasPx);
      palette = next;
      textures = loaded;
      for (const part of built.values()) paint(part);
    },
    setBike(next) {
      bike = next ?? bundle.bikes.race;
      for (const lvl of [...built.keys()]) drop(lvl);
      show(level);
    },
    setTemplate(next) {
      template = next.posing ?? next;
      chooser = createPoseChooser(template.poses, template.avatar);
      stopper = createStopper(template.stopRules, template.avatar);
      current = { pose: chooser.pose, from: null, t: 0, edge: null };
    },
    setStencilRole(role) {
      if (!Object.hasOwn(STENCIL, role)) throw new Error(`an avatar's stencil role is rider or pacer, not ${role}`);
      stencil = STENCIL[role];
      for (const part of built.values()) paint(part);
    },
    show,
    meshes() {
      const out = [];
      drawn?.group.traverse((o) => o.isMesh && out.push(o));
      return out;
    },
    readout() {
      return {
        pose: current.pose, why, inputs: seen, level, body: drawn?.bodyLabel ?? null, bike: drawn?.bikeLabel ?? null,
        model: bike.model, wheelRadius: bike.measurements.wheel_radius_m, crankAngle: cranks.angle, cadence,
        distance, phase: stopState?.phase ?? null, meshes: avatar.meshes().length,
      };
    },
    get palette() {
      return palette;
    },
    get bikeMeasurements() {
      return bike.measurements;
    },
    stepStop: (inputs, dt) => stopper.stepStop(inputs, dt),
    choose: (inputs, dt) => chooser.choose(inputs, dt),
    dispose() {
      for (const lvl of [...built.keys()]) drop(lvl);
    },
  };
  avatar.ready = paletteTextures(bundle, palette, atlasPx).then((t) => {
    textures = t;
    for (const part of built.values()) paint(part);
    return avatar;
  });
  return avatar;
}

// Another rider in the world: named rider-<id>, starting at its id's crank angle, posed from the
// shared tables and shown at the level its camera distance asks for.
export function createRiderAvatar(id, opts) {
  const avatar = createAvatar({ ...opts, name: `rider-${id}`, crankAngle: startCrankAngle(id), baked: true });
  avatar.setStencilRole(opts.role ?? 'rider');
  return avatar;
}
