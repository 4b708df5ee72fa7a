// Baked pose tables: each pose fitted at the crank buckets, each transition at its steps, per
// bike model. A table is a Float32Array of fits, one after another; tables are deterministic, so
// every avatar on one model shares them. Hosts ask for tables lazily and bake them when idle.

import { fitPose } from './fitting.js';
import { edgeFor, transitionAt } from './transitions.js';

const TAU = Math.PI * 2;

// One fit: the joint rotations (x, y, z, w each), then the hips' position, bike roll and crank angle.
const strideOf = (rig) => rig.joints.length * 4 + 5;

function pack(rig, fit, into, at) {
  let o = at;
  for (const j of rig.joints) {
    const q = fit.rotations[j.name];
    into[o] = q[0];
    into[o + 1] = q[1];
    into[o + 2] = q[2];
    into[o + 3] = q[3];
    o += 4;
  }
  into[o] = fit.hips[0];
  into[o + 1] = fit.hips[1];
  into[o + 2] = fit.hips[2];
  into[o + 3] = fit.bikeRoll;
  into[o + 4] = fit.crankAngle;
}

// The pose at `buckets` crank angles, k × 2π / buckets.
export function bakePose(rig, bike, pose, buckets = rig.avatar.crank_buckets) {
  const stride = strideOf(rig);
  const data = new Float32Array(stride * buckets);
  for (let k = 0; k < buckets; k += 1) pack(rig, fitPose(rig, bike, pose, (k / buckets) * TAU), data, k * stride);
  return { model: bike.model, key: pose.name, buckets, steps: 1, stride, joints: rig.joints.map((j) => j.name), data };
}

// The transition from one pose to the other at `steps` shares inside it ((k + 1) / (steps + 1);
// the plain poses are its ends), each at every crank bucket, both hands starting at the old grip.
export function bakeTransition(rig, bike, posesData, from, to, steps = rig.avatar.transition_steps, buckets = rig.avatar.crank_buckets) {
  const edge = edgeFor(posesData, from, to);
  const pose = { from: posesData.poses[from], to: posesData.poses[to] };
  const stride = strideOf(rig);
  const data = new Float32Array(stride * buckets * steps);
  for (let s = 0; s < steps; s += 1) {
    const channels = transitionAt(edge, ((s + 1) / (steps + 1)) * edge.duration_s);
    for (let k = 0; k < buckets; k += 1) {
      pack(rig, fitPose(rig, bike, pose, (k / buckets) * TAU, channels), data, (s * buckets + k) * stride);
    }
  }
  return { model: bike.model, key: edge.key, buckets, steps, stride, joints: rig.joints.map((j) => j.name), data };
}

// The packed fit nearest a crank angle (and a transition share), as a view into the table.
export function sampleTable(table, crankAngle, share = null) {
  const turn = (((crankAngle / TAU) % 1) + 1) % 1;
  const k = Math.round(turn * table.buckets) % table.buckets;
  const s = share === null || table.steps === 1 ? 0 : Math.min(table.steps - 1, Math.max(0, Math.round(share * (table.steps + 1)) - 1));
  const at = (s * table.buckets + k) * table.stride;
  return table.data.subarray(at, at + table.stride);
}

// Shared tables per bike model: `get` answers a baked table or null (and queues the bake);
// `bakeNext` bakes one queued table, for the host to call when it has time.
export function createPoseTables(rig, posesData, bikes) {
  const tables = new Map();
  const queue = [];
  const keyOf = (model, key) => `${model}/${key}`;
  function check(model, key) {
    if (!Object.hasOwn(bikes, model)) throw new Error(`no measurements for the ${model} bike`);
    const ends = key.split('>');
    if (!ends.every((p) => Object.hasOwn(posesData.poses, p)) || ends.length > 2) throw new Error(`no pose or transition ${key}`);
  }
  return {
    get(model, key) {
      const k = keyOf(model, key);
      if (tables.has(k)) return tables.get(k);
      check(model, key);
      if (!queue.some((q) => q.k === k)) queue.push({ k, model, key });
      return null;
    },
    bakeNext() {
      const job = queue.shift();
      if (!job) return false;
      const bike = bikes[job.model];
      const ends = job.key.split('>');
      const table = ends.length === 1
        ? bakePose(rig, bike, posesData.poses[job.key])
        : bakeTransition(rig, bike, posesData, ends[0], ends[1]);
      tables.set(job.k, table);
      return true;
    },
    get pending() {
      return queue.length;
    },
  };
}
