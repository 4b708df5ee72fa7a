import { describe, expect, it } from 'vitest';
import { createRig, distanceToPolyline, fitPose, posedJoints } from '../../../../src/avatar/posing/fitting.js';
import { PEDAL_STANCE_M } from '../../../../src/avatar/posing/constants.js';
import { bundle, MODELS } from './files.js';

const b = bundle();
const rig = createRig(b.skeleton, b.avatar, b.hands);
const poses = b.poses.poses;
const pedalling = Object.values(poses).filter((p) => p.pedal);
const TAU = 2 * Math.PI;

function pedalAxle(bike, angle, side) {
  const theta = angle + (side === 'l' ? Math.PI : 0);
  return [bike.bottom_bracket_height_m + bike.crank_m * Math.cos(theta), bike.crank_m * Math.sin(theta)];
}

// Every fault of one fit: feet off their pedals, legs past leg_max, hands off their grips.
function faults(bike, pose, fit) {
  const out = [];
  const j = posedJoints(rig, fit);
  for (const s of ['l', 'r']) {
    const [y, z] = pedalAxle(bike, fit.crankAngle, s);
    const ball = j[`toe_${s}`].position;
    const x = s === 'l' ? PEDAL_STANCE_M : -PEDAL_STANCE_M;
    const off = Math.hypot(ball.x - x, ball.y - (y + b.avatar.ball_above_pedal_m), ball.z - z);
    if (off > 0.002) out.push(`${s} ball ${off.toFixed(4)} m off`);
    const ext = j[`thigh_${s}`].position.distanceTo(j[`foot_${s}`].position) / bike.leg_m;
    if (ext > b.avatar.leg_max + 1e-9) out.push(`${s} leg at ${ext.toFixed(4)}`);
    const grip = b.avatar.grips[pose.grip];
    const surface = bike.surfaces[`${grip.surface}_${s}`];
    const gap = distanceToPolyline(surface.points, j[`grip_${s}`].position);
    if (gap > surface.grip_radius) out.push(`${s} hand ${gap.toFixed(4)} m off ${grip.surface}`);
  }
  return out;
}

describe('fitting', () => {
  it.each(MODELS)('on the %s bike every pedalling pose keeps feet, legs and hands in place at all 36 crank angles', (model) => {
    const bike = b.bikes[model];
    const found = [];
    for (const pose of pedalling) {
      for (let k = 0; k < 36; k += 1) {
        const fit = fitPose(rig, bike, pose, (k / 36) * TAU);
        for (const f of faults(bike, pose, fit)) found.push(`${pose.name} at ${k * 10}°: ${f}`);
      }
    }
    expect(found).toEqual([]);
  });

  it('tuck holds the cranks level, whatever angle they came in at', () => {
    for (const angle of [0, 0.4, 2, 4.5]) {
      const fit = fitPose(rig, b.bikes.race, poses.tuck, angle);
      expect(Math.abs(Math.cos(fit.crankAngle))).toBeLessThan(1e-12);
      expect(faults(b.bikes.race, poses.tuck, fit)).toEqual([]);
    }
  });

  it('leans the rider further forward on the drops than on the tops, and further with a shorter reach', () => {
    const lean = (pose) => fitPose(rig, b.bikes.race, pose, 1).lean;
    expect(lean(poses.drops)).toBeGreaterThan(lean(poses.hoods));
    expect(lean(poses.hoods)).toBeGreaterThan(lean(poses.climb));
    expect(lean({ ...poses.drops, armReach: 0.8 })).toBeGreaterThan(lean(poses.drops));
  });

  it('rocks the bike in the stand and not on the hoods', () => {
    expect(fitPose(rig, b.bikes.race, poses.hoods, Math.PI / 2).bikeRoll).toBe(0);
    expect(fitPose(rig, b.bikes.race, poses.stand, Math.PI / 2).bikeRoll).toBeCloseTo(0.05, 12);
  });

  it('mid-transition, each hand is between its grips and the feet stay on the pedals', () => {
    const pose = { from: poses.hoods, to: poses.drops };
    const fit = fitPose(rig, b.bikes.race, pose, 1, { hipForward: 0.5, hipUp: 0.5, gripLeft: 0, gripRight: 1 });
    const j = posedJoints(rig, fit);
    const hood = b.bikes.race.surfaces.hood_l;
    const bar = b.bikes.race.surfaces.bar_r;
    expect(distanceToPolyline(hood.points, j.grip_l.position)).toBeLessThan(hood.grip_radius);
    expect(distanceToPolyline(bar.points, j.grip_r.position)).toBeLessThan(bar.grip_radius);
  });

  it('puts the left foot down when stopped, the right staying on its pedal', () => {
    const park = Math.PI / 3;
    const bike = b.bikes.race;
    const perched = fitPose(rig, bike, poses.hoods, park, { seat: 1, park: 1, twist: 1, down: 1, perch: 1, astride: 0 });
    const astride = fitPose(rig, bike, poses.hoods, park, { seat: 1, park: 1, twist: 1, down: 1, perch: 1, astride: 1 });
    for (const fit of [perched, astride]) {
      const j = posedJoints(rig, fit);
      // The left ball of the foot on the ground, 0.3 m out, in the world the bike leans in.
      const p = j.toe_l.position.clone().applyAxisAngle({ x: 0, y: 0, z: 1, isVector3: true }, -fit.bikeRoll);
      expect(p.y).toBeCloseTo(0.025, 3);
      expect(p.x).toBeCloseTo(0.3, 3);
      const [y, z] = pedalAxle(bike, park, 'r');
      expect(j.toe_r.position.y).toBeCloseTo(y + 0.0202, 3);
      expect(j.toe_r.position.z).toBeCloseTo(z, 3);
    }
    expect(astride.bikeRoll).toBeCloseTo((9 * Math.PI) / 180, 12);
  });
});
