// Fitting: a pose (or a blend of two), a crank angle and the transition and stop channels become
// joint rotations on the rider's skeleton, on one bike. All positions are in the bike's frame:
// metres, x across (positive to the rider's left), y up, z forward, origin on the ground under the
// bottom bracket. The right crank's angle is measured from straight up, growing forwards.

import { Matrix4, Quaternion, Vector3 } from 'three';
import * as K from './constants.js';
import { nearestLevel } from './cranks.js';

const DEG = Math.PI / 180;
const SIDES = ['l', 'r'];
const lerp = (a, b, t) => a + (b - a) * t;
const X = new Vector3(1, 0, 0);
const Y = new Vector3(0, 1, 0);
const Z = new Vector3(0, 0, 1);
const FINGERS = ['index', 'middle', 'ring', 'little'];

// The read skeleton, avatar settings and hand shapes, indexed for the fitting.
export function createRig(skeleton, avatar, hands) {
  const index = new Map(skeleton.joints.map((j, i) => [j.name, i]));
  const joints = skeleton.joints.map((j) => ({
    name: j.name,
    parent: j.parent === null ? -1 : index.get(j.parent),
    offset: new Vector3(...j.offset),
  }));
  const len = (name) => joints[index.get(name)].offset.length();
  return {
    joints,
    index,
    sites: Object.fromEntries(Object.entries(skeleton.sites).map(([k, s]) => [k, { joint: s.joint, offset: new Vector3(...s.offset) }])),
    avatar,
    hands,
    thigh: len('shin_l'),
    shin: len('foot_l'),
    upperArm: len('forearm_l'),
    foreArm: len('hand_l'),
  };
}

function offSaddle(pose) {
  return pose.hip[1] >= K.OFF_SADDLE_FORWARD_M && pose.hip[2] >= K.OFF_SADDLE_UP_M ? 1 : 0;
}

// What the fitting needs of a pose, or of the blend from one pose to another at the transition's
// channels (hipForward, hipUp, saddle, armReach, neck, gazeDownDeg, rock, pedal, gripLeft, gripRight).
function poseSpec(pose, c) {
  if (!pose.from) {
    return {
      hip: pose.hip, armReach: pose.armReach, neck: pose.neck, gazeDownDeg: pose.gazeDownDeg, rock: pose.rock,
      pedal: pose.pedal ? 1 : 0, offSaddle: offSaddle(pose), grips: { l: [pose.grip, pose.grip, 1], r: [pose.grip, pose.grip, 1] },
    };
  }
  const { from: a, to: b } = pose;
  const at = (k) => c[k] ?? 0;
  return {
    hip: [lerp(a.hip[0], b.hip[0], at('hipForward')), lerp(a.hip[1], b.hip[1], at('hipForward')), lerp(a.hip[2], b.hip[2], at('hipUp'))],
    armReach: lerp(a.armReach, b.armReach, at('armReach')),
    neck: lerp(a.neck, b.neck, at('neck')),
    gazeDownDeg: lerp(a.gazeDownDeg, b.gazeDownDeg, at('gazeDownDeg')),
    rock: lerp(a.rock, b.rock, at('rock')),
    pedal: lerp(a.pedal ? 1 : 0, b.pedal ? 1 : 0, at('pedal')),
    offSaddle: lerp(offSaddle(a), offSaddle(b), at('saddle')),
    grips: { l: [a.grip, b.grip, c.gripLeft ?? 0], r: [a.grip, b.grip, c.gripRight ?? 0] },
  };
}

// A point `share` of the way along a polyline by length, with the direction there.
export function alongPolyline(points, share) {
  const lengths = [];
  let total = 0;
  for (let i = 1; i < points.length; i += 1) {
    const l = Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1], points[i][2] - points[i - 1][2]);
    lengths.push(l);
    total += l;
  }
  let d = Math.min(1, Math.max(0, share)) * total;
  let i = 0;
  while (i < lengths.length - 1 && d > lengths[i]) d -= lengths[i++];
  const a = new Vector3(...points[i]);
  const b = new Vector3(...points[i + 1]);
  const tangent = b.clone().sub(a).normalize();
  return { point: a.lerp(b, lengths[i] > 0 ? d / lengths[i] : 0), tangent };
}

// Distance from a point to a polyline.
export function distanceToPolyline(points, p) {
  let best = Infinity;
  const ab = new Vector3();
  const ap = new Vector3();
  for (let i = 1; i < points.length; i += 1) {
    const a = new Vector3(...points[i - 1]);
    ab.set(...points[i]).sub(a);
    ap.copy(p).sub(a);
    const t = Math.min(1, Math.max(0, ap.dot(ab) / Math.max(ab.lengthSq(), 1e-18)));
    best = Math.min(best, ap.sub(ab.multiplyScalar(t)).length());
  }
  return best;
}

// The rotation taking rest direction a0 to a1 exactly and rest direction b0 into the plane of a1, b1.
function basisRotation(a0, b0, a1, b1) {
  const frame = (a, b) => {
    const x = a.clone().normalize();
    const y = b.clone().sub(x.clone().multiplyScalar(b.dot(x)));
    if (y.lengthSq() < 1e-18) y.copy(Math.abs(x.y) < 0.9 ? Y : Z).sub(x.clone().multiplyScalar(x.dot(Math.abs(x.y) < 0.9 ? Y : Z)));
    y.normalize();
    return new Matrix4().makeBasis(x, y, x.clone().cross(y));
  };
  const m = frame(a1, b1).multiply(frame(a0, b0).transpose());
  return new Quaternion().setFromRotationMatrix(m);
}

// Knee or elbow: where the middle joint goes, and the reached end, the distance capped at `cap`.
function twoBone(a, t, l1, l2, pole, cap) {
  const d = t.clone().sub(a);
  const dist = d.length();
  const u = d.clone().divideScalar(dist || 1);
  const reach = Math.max(Math.abs(l1 - l2) + 1e-6, Math.min(dist, cap, l1 + l2 - 1e-9));
  const v = pole.clone().sub(u.clone().multiplyScalar(pole.dot(u)));
  if (v.lengthSq() < 1e-12) v.copy(Z);
  v.normalize();
  const cosA = Math.min(1, Math.max(-1, (l1 * l1 + reach * reach - l2 * l2) / (2 * l1 * reach)));
  const mid = a.clone().add(u.clone().multiplyScalar(l1 * cosA)).add(v.clone().multiplyScalar(l1 * Math.sqrt(1 - cosA * cosA)));
  return { mid, end: a.clone().add(u.multiplyScalar(reach)), bend: v };
}

// World rotations and positions of every joint from root position and local rotations.
function forward(rig, root, locals) {
  const n = rig.joints.length;
  const world = new Array(n);
  const pos = new Array(n);
  for (let i = 0; i < n; i += 1) {
    const j = rig.joints[i];
    const local = locals[i] ?? new Quaternion();
    if (j.parent < 0) {
      world[i] = local.clone();
      pos[i] = root.clone();
    } else {
      world[i] = world[j.parent].clone().multiply(local);
      pos[i] = j.offset.clone().applyQuaternion(world[j.parent]).add(pos[j.parent]);
    }
  }
  return { world, pos };
}

// Joint positions and world rotations of a fit (for tests, and for hosts that attach things).
export function posedJoints(rig, fit) {
  const locals = rig.joints.map((j) => new Quaternion(...fit.rotations[j.name]));
  const { world, pos } = forward(rig, new Vector3(...fit.hips), locals);
  const out = {};
  rig.joints.forEach((j, i) => {
    out[j.name] = { position: pos[i], rotation: world[i] };
  });
  for (const [name, s] of Object.entries(rig.sites)) {
    const i = rig.index.get(s.joint);
    out[name] = { position: s.offset.clone().applyQuaternion(world[i]).add(pos[i]), rotation: world[i] };
  }
  return out;
}

const rx = (a) => new Quaternion().setFromAxisAngle(X, a);
const ry = (a) => new Quaternion().setFromAxisAngle(Y, a);
const rz = (a) => new Quaternion().setFromAxisAngle(Z, a);

// Where a hand holds a grip: the grip point on its surface and the hand's world rotation there.
function gripFrame(rig, bike, grip, side) {
  const g = rig.avatar.grips[grip];
  const name = `${g.surface}_${side}`;
  const { point, tangent } = alongPolyline(bike.surfaces[name].points, g.at);
  const mirror = side === 'l' ? 1 : -1;
  const clearance = new Vector3(g.clearance[0] * mirror, g.clearance[1], g.clearance[2]);
  const back = clearance.clone().sub(tangent.clone().multiplyScalar(clearance.dot(tangent))).normalize();
  // Rest hand: fingers along the arm (+x on the left), back of the hand up, index to little finger backwards.
  const f0 = new Vector3(mirror, 0, 0);
  const b0 = Y.clone();
  const a0 = new Vector3(0, 0, -1);
  const sign = Math.sign(a0.clone().cross(b0).dot(f0));
  const fingers = tangent.clone().cross(back).multiplyScalar(sign);
  return { point, clearance, rotation: basisRotation(f0, b0, fingers, back), surface: name };
}

// Rotations: { joint: [x, y, z, w] } local to the parent, hips the root's position; crankAngle is
// the crank angle the legs were fitted to (level when the pose does not pedal), bikeRoll the
// bike's lean to the rider's left in radians.
export function fitPose(rig, bike, pose, crankAngle, channels = {}) {
  const av = rig.avatar;
  const st = av.stop;
  const c = channels;
  const spec = poseSpec(pose, c);
  const twist = c.twist ?? 0;
  const down = c.down ?? 0;
  const perch = c.perch ?? 0;
  const astride = c.astride ?? 0;
  const seat = c.seat ?? 0;
  const perchOnly = perch * (1 - astride);

  const level = nearestLevel(crankAngle);
  const crank = level + (crankAngle - level) * spec.pedal;
  const rockRoll = spec.rock * Math.sin(crank) * spec.pedal;
  const stopLean = lerp(perch * st.perched.under_bike_deg, st.astride.bike_lean_deg, astride) * DEG;
  const bikeRoll = rockRoll + stopLean;
  const riderRoll = -av.counter_lean * rockRoll - perchOnly * st.perched.under_bike_deg * DEG
    + astride * (st.astride.rider_lean_deg - st.astride.bike_lean_deg) * DEG;

  // The hips: over the saddle by the pose's offset, moved by the stop positions, bobbing per stroke.
  const seatAngle = K.SEAT_ANGLE_DEG * DEG;
  const saddle = new Vector3(0, bike.bottom_bracket_height_m + bike.saddle_height_m * Math.sin(seatAngle), -bike.saddle_height_m * Math.cos(seatAngle));
  const hipFwd = lerp(lerp(spec.hip[1], st.perched.hip_forward_m, perch), st.astride.hip[1], astride);
  const hipUp = lerp(spec.hip[2], st.astride.hip[2], astride);
  const hipAcross = lerp(spec.hip[0], st.astride.hip[0], astride);
  const standing = spec.offSaddle * (1 - seat);
  const bob = lerp(K.HIP_BOB_SEATED_M, K.HIP_BOB_STANDING_M, standing) * spec.pedal * (1 - down);
  const hips = saddle.clone().add(new Vector3(hipAcross, hipUp - (bob * (1 - Math.cos(2 * crank))) / 2, hipFwd));

  const armReach = lerp(spec.armReach, st.perched.arm_reach, perch);
  const gaze = lerp(spec.gazeDownDeg, st.perched.gaze_deg, perch) * DEG;

  const J = (name) => rig.index.get(name);
  const locals = new Array(rig.joints.length);
  const setTorso = (lean) => {
    locals[J('hips')] = rz(-riderRoll).multiply(rx(lean * av.pelvis));
    ['spine', 'chest', 'upper_chest'].forEach((name, i) => {
      locals[J(name)] = rx(lean * (1 - av.pelvis) * av.spine_share[i]);
    });
    const correction = gaze - lean;
    locals[J('neck')] = rx(correction * spec.neck);
    locals[J('head')] = rx(correction * (1 - spec.neck));
  };

  // Hands: a point on each grip surface (between two grips while changing), and the wrist behind it.
  const hands = {};
  for (const s of SIDES) {
    const [ga, gb, p] = spec.grips[s];
    const a = gripFrame(rig, bike, ga, s);
    const b = ga === gb ? a : gripFrame(rig, bike, gb, s);
    const point = a.point.clone().lerp(b.point, p).add(b.clearance.clone().normalize().multiplyScalar(K.HAND_LIFT_M * Math.sin(Math.PI * p) * (ga === gb ? 0 : 1)));
    const rotation = a.rotation.clone().slerp(b.rotation, p);
    const wrist = point.clone().sub(rig.sites[`grip_${s}`].offset.clone().applyQuaternion(rotation));
    hands[s] = { point, rotation, wrist, grips: [ga, gb, p] };
  }
  const armLen = rig.upperArm + rig.foreArm;

  // Feet: the ball over the pedal axle, or (the left foot) twisted out and put down on the ground.
  const legLen = Math.min(bike.leg_m, rig.thigh + rig.shin);
  const legCap = av.leg_max * legLen;
  const toeOffset = rig.joints[J('toe_l')].offset;
  const feet = {};
  for (const s of SIDES) {
    const mirror = s === 'l' ? 1 : -1;
    const theta = crank + (s === 'l' ? Math.PI : 0);
    const pedal = new Vector3(mirror * K.PEDAL_STANCE_M, bike.bottom_bracket_height_m + bike.crank_m * Math.cos(theta), bike.crank_m * Math.sin(theta));
    let ball = pedal.clone().add(new Vector3(0, av.ball_above_pedal_m, 0));
    let pitch = K.ANKLE_BASE_RAD - K.ANKLE_SWING_RAD * Math.cos(theta);
    let yaw = 0;
    if (s === 'l' && (twist > 0 || down > 0)) {
      ball.x += st.twist.out_m * twist;
      yaw = -st.twist.deg * DEG * twist;
      const parkZ = bike.crank_m * Math.sin(st.park_deg * DEG + Math.PI);
      const groundWorld = new Vector3(st.perched.foot_out_m, K.BALL_GROUND_M, parkZ)
        .lerp(new Vector3(st.astride.foot_out_m, K.BALL_GROUND_M, st.astride.foot_ahead_m), astride);
      const ground = groundWorld.applyQuaternion(rz(bikeRoll));
      ball = ball.lerp(ground, down).add(new Vector3(0, K.FOOT_ARC_M * Math.sin(Math.PI * down), 0));
      pitch = lerp(pitch, lerp(st.perched.toes_down_deg, 0, astride) * DEG, down);
      yaw = lerp(yaw, lerp(st.perched.toe_out_deg, st.astride.toe_out_deg, astride) * DEG, down);
    }
    feet[s] = { ball, pitch, yaw: yaw * mirror };
  }
  const footRotation = (f, pitch) => ry(f.yaw).multiply(rx(pitch));
  const ankleFor = (f, pitch) => f.ball.clone().sub(toeOffset.clone().applyQuaternion(footRotation(f, pitch)));

  let drop = 0;
  let lean = 0.8;
  const root = () => hips.clone().add(new Vector3(0, -drop, 0));
  const hipJoints = () => {
    const r = root();
    const pelvis = locals[J('hips')];
    const at = (s) => rig.joints[J(`thigh_${s}`)].offset.clone().applyQuaternion(pelvis).add(r);
    return { l: at('l'), r: at('r') };
  };

  // Legs: the least toe-down (from the ankling) that keeps the leg within leg_max, else the hips drop.
  const fitLegs = () => {
    setTorso(lean);
    let hj = hipJoints();
    let need = 0;
    for (const s of SIDES) {
      const f = feet[s];
      const ankle = ankleFor(f, Math.max(f.pitch, K.ANKLE_MAX_RAD));
      const d = ankle.sub(hj[s]);
      const flat = d.x * d.x + d.z * d.z;
      const capSq = (legCap * (1 - K.REACH_TOLERANCE)) ** 2;
      if (flat + d.y * d.y > capSq) need = Math.max(need, -Math.sqrt(Math.max(0, capSq - flat)) - d.y);
    }
    drop += need;
    hj = hipJoints();
    for (const s of SIDES) {
      const f = feet[s];
      const within = (p) => ankleFor(f, p).distanceTo(hj[s]) <= legCap * (1 - K.REACH_TOLERANCE);
      let pitch = f.pitch;
      if (!within(pitch)) {
        let lo = pitch;
        let hi = Math.max(pitch, K.ANKLE_MAX_RAD);
        for (let i = 0; i < K.ANKLE_ITERATIONS; i += 1) {
          const mid = (lo + hi) / 2;
          if (within(mid)) hi = mid;
          else lo = mid;
        }
        pitch = hi;
      }
      f.fitPitch = pitch;
    }
  };

  // Torso: the forward lean at which the shoulders sit armReach of an arm from the wrists.
  // Only the chains from the hips to the shoulders move with the lean.
  const chain = ['spine', 'chest', 'upper_chest'];
  const shoulderChains = SIDES.map((s) => [...chain, `shoulder_${s}`, `upper_arm_${s}`].map(J));
  const shoulderAt = new Vector3();
  const turn = new Quaternion();
  const reachError = (l) => {
    setTorso(l);
    let sum = 0;
    for (let k = 0; k < 2; k += 1) {
      shoulderAt.copy(root());
      turn.copy(locals[J('hips')]);
      for (const i of shoulderChains[k]) {
        shoulderAt.add(rig.joints[i].offset.clone().applyQuaternion(turn));
        if (locals[i]) turn.multiply(locals[i]);
      }
      sum += shoulderAt.distanceTo(hands[SIDES[k]].wrist);
    }
    return sum / 2 - armReach * armLen;
  };
  const fitLean = () => {
    let prevL = K.LEAN_MIN_RAD;
    let prevE = reachError(prevL);
    let best = prevL;
    let bestE = Math.abs(prevE);
    for (let i = 1; i <= K.LEAN_SCAN_STEPS; i += 1) {
      const l = K.LEAN_MIN_RAD + ((K.LEAN_MAX_RAD - K.LEAN_MIN_RAD) * i) / K.LEAN_SCAN_STEPS;
      const e = reachError(l);
      if (Math.abs(e) < bestE) {
        best = l;
        bestE = Math.abs(e);
      }
      if (prevE > 0 && e <= 0) {
        let lo = prevL;
        let hi = l;
        for (let k = 0; k < K.LEAN_ITERATIONS; k += 1) {
          const mid = (lo + hi) / 2;
          if (reachError(mid) > 0) lo = mid;
          else hi = mid;
        }
        lean = (lo + hi) / 2;
        return;
      }
      prevL = l;
      prevE = e;
    }
    lean = best;
  };

  for (let pass = 0; pass < K.FIT_PASSES; pass += 1) {
    fitLegs();
    fitLean();
  }
  fitLegs();
  setTorso(lean);

  // Place the limbs: world rotations from the solved joint positions, then local to the parents.
  const { world: worlds, pos: positions } = forward(rig, root(), locals);
  const setWorld = (name, q) => {
    const i = J(name);
    const parent = rig.joints[i].parent;
    locals[i] = worlds[parent].clone().invert().multiply(q);
    worlds[i] = q;
  };
  const childDir = (name) => rig.joints[J(name)].offset.clone().normalize();

  for (const s of SIDES) {
    const mirror = s === 'l' ? 1 : -1;
    const thigh = positions[J(`thigh_${s}`)];
    const f = feet[s];
    const ankle = ankleFor(f, f.fitPitch);
    const knee = twoBone(thigh, ankle, rig.thigh, rig.shin, new Vector3(mirror * K.KNEE_OUT, 0, 1), legCap);
    setWorld(`thigh_${s}`, basisRotation(childDir(`shin_${s}`), Z, knee.mid.clone().sub(thigh), knee.bend));
    setWorld(`shin_${s}`, basisRotation(childDir(`foot_${s}`), Z, knee.end.clone().sub(knee.mid), knee.bend));
    setWorld(`foot_${s}`, footRotation(f, f.fitPitch));
    setWorld(`toe_${s}`, worlds[J(`foot_${s}`)].clone());

    setWorld(`shoulder_${s}`, worlds[J('upper_chest')].clone());
    const shoulder = positions[J(`shoulder_${s}`)].clone().add(rig.joints[J(`upper_arm_${s}`)].offset.clone().applyQuaternion(worlds[J(`shoulder_${s}`)]));
    const h = hands[s];
    const elbow = twoBone(shoulder, h.wrist, rig.upperArm, rig.foreArm, new Vector3(mirror * K.ELBOW_OUT, -K.ELBOW_DOWN, -K.ELBOW_BACK), av.arm_max * armLen);
    const back = new Vector3(0, 0, -1);
    setWorld(`upper_arm_${s}`, basisRotation(childDir(`forearm_${s}`), back, elbow.mid.clone().sub(shoulder), elbow.bend));
    setWorld(`forearm_${s}`, basisRotation(childDir(`hand_${s}`), back, elbow.end.clone().sub(elbow.mid), elbow.bend));
    setWorld(`hand_${s}`, h.rotation.clone());

    // Fingers: the hand shapes of the two grips, blended as the hand moves.
    const [ga, gb, p] = h.grips;
    const A = rig.hands[ga];
    const B = rig.hands[gb];
    FINGERS.forEach((finger, fi) => {
      const spread = lerp(A.spread, B.spread, p) * (1.5 - fi) * mirror;
      for (let k = 0; k < 3; k += 1) {
        const curl = Math.min(lerp(A[finger][k], B[finger][k], p), av.grips[p < 0.5 ? ga : gb].curl_limit);
        const q = rz(-curl * mirror);
        locals[J(`${finger}_${k + 1}_${s}`)] = k === 0 ? ry(spread).multiply(q) : q;
      }
    });
    for (let k = 0; k < 2; k += 1) locals[J(`thumb_${k + 1}_${s}`)] = ry(-lerp(A.thumb[k], B.thumb[k], p) * mirror);
  }

  const rotations = {};
  rig.joints.forEach((j, i) => {
    const q = locals[i] ?? new Quaternion();
    rotations[j.name] = [q.x, q.y, q.z, q.w];
  });
  const r = root();
  return { crankAngle: crank, bikeRoll, hips: [r.x, r.y, r.z], rotations, lean, drop };
}
