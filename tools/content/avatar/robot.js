// The pacer robot: the rider's body built faceted, with lamp panels on chest, shoulders and helmet.
// `_kit_spill` tells the material how much of the lamps' light falls on each vertex.

import { Vector3 } from 'three';
import { BODY_ATTRS, bodyParts } from './body.js';
import { MeshBuilder, sweep, v3 } from './mesh.js';
import { REGION, SEAMS } from './constants.js';

const SPILL_REACH_M = 0.12;

// Lamp panels: [centre, half-width across, half-height, facing normal].
const LAMPS = [
  { at: [0, 1.26, 0.126], w: 0.07, h: 0.018, n: [0, 0, 1] },
  { at: [0, 1.12, 0.124], w: 0.045, h: 0.012, n: [0, 0, 1] },
  { at: [0.13, 1.4, 0.06], w: 0.02, h: 0.012, n: [0.5, 0.3, 0.8] },
  { at: [-0.13, 1.4, 0.06], w: 0.02, h: 0.012, n: [-0.5, 0.3, 0.8] },
  { at: [0, 1.795, 0.02], w: 0.012, h: 0.06, n: [0, 1, 0] },
];

export function buildRobot(skeleton, level, name) {
  const b = new MeshBuilder(name, { ...BODY_ATTRS }, { skinned: true, uv: true });
  bodyParts(skeleton, level, { builder: b });
  const centres = LAMPS.map((l) => new Vector3(...l.at));
  const spill = [];
  for (let i = 0; i < b.vertexCount; i += 1) {
    const p = new Vector3(b.positions[3 * i], b.positions[3 * i + 1], b.positions[3 * i + 2]);
    const d = Math.min(...centres.map((c) => c.distanceTo(p)));
    spill.push(Math.max(0, 1 - d / SPILL_REACH_M) ** 2);
  }
  b.attrs._kit_spill = 1;
  b.custom._kit_spill = spill;
  const chestJoint = skeleton.joints.findIndex((j) => j.name === 'upper_chest');
  const headJoint = skeleton.joints.findIndex((j) => j.name === 'head');
  for (const l of LAMPS) {
    const n = new Vector3(...l.n).normalize();
    const c = new Vector3(...l.at).addScaledVector(n, 0.004);
    const joint = c.y > 1.6 ? headJoint : chestJoint;
    const across = Math.abs(n.y) > 0.9 ? v3(1, 0, 0) : v3(0, 1, 0).cross(n).normalize();
    const up = n.clone().cross(across).normalize();
    const pts = [c.clone().addScaledVector(across, -l.w), c.clone().addScaledVector(across, l.w)];
    sweep(b, pts, 4, (s, a) => [Math.cos(a) * 0.004, Math.sin(a) * l.h], (s, a, p) => ({
      p, uv: [s, a / (2 * Math.PI)], joints: [joint, 0, 0, 0], weights: [1, 0, 0, 0],
      _kit_region: REGION.glasses, _kit_above_seams: [p.y - SEAMS.waist, p.y - SEAMS.hem, p.y - SEAMS.sock],
      _kit_part_weights: [0, 0, joint === headJoint ? 1 : 0], _kit_around: 0, _kit_spill: 1,
    }), { capStart: true, capEnd: true, firstNormal: up.toArray() });
  }
  return b;
}
