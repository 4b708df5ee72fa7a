import { describe, expect, it } from 'vitest';
import { bakePose, bakeTransition, createPoseTables, sampleTable } from '../../../../src/avatar/posing/baking.js';
import { createRig, fitPose } from '../../../../src/avatar/posing/fitting.js';
import { bundle } from './files.js';

const b = bundle();
const rig = createRig(b.skeleton, b.avatar, b.hands);

describe('baking', () => {
  it('two bakes give deep-equal tables, 36 buckets of the pose', () => {
    const one = bakePose(rig, b.bikes.gravel, b.poses.poses.stand);
    const two = bakePose(rig, b.bikes.gravel, b.poses.poses.stand);
    expect(one).toEqual(two);
    expect(one.buckets).toBe(36);
    expect(one.data.length).toBe(36 * one.stride);
    // Bucket 9 is the fit at 90°.
    const fit = fitPose(rig, b.bikes.gravel, b.poses.poses.stand, Math.PI / 2);
    const row = sampleTable(one, Math.PI / 2);
    expect(row[row.length - 1]).toBeCloseTo(fit.crankAngle, 6);
    expect(row[row.length - 4]).toBeCloseTo(fit.hips[1], 6);
  });

  it('bakes a transition at 8 steps, deterministic, its steps between the two poses', () => {
    const one = bakeTransition(rig, b.bikes.race, b.poses, 'hoods', 'stand');
    expect(one).toEqual(bakeTransition(rig, b.bikes.race, b.poses, 'hoods', 'stand'));
    expect(one).toMatchObject({ key: 'hoods>stand', steps: 8, buckets: 36 });
    const hipZ = (row) => row[row.length - 3];
    const from = hipZ(sampleTable(bakePose(rig, b.bikes.race, b.poses.poses.hoods), 0));
    const to = hipZ(sampleTable(bakePose(rig, b.bikes.race, b.poses.poses.stand), 0));
    let last = from;
    for (let s = 1; s <= 8; s += 1) {
      const z = hipZ(sampleTable(one, 0, s / 9));
      expect(z).toBeGreaterThanOrEqual(last - 1e-6);
      last = z;
    }
    expect(last).toBeLessThanOrEqual(to + 1e-6);
  });

  it('hands tables out lazily: null and queued until baked, one bake per table', () => {
    const tables = createPoseTables(rig, b.poses, b.bikes);
    expect(tables.get('aero', 'drops')).toBeNull();
    expect(tables.get('aero', 'drops')).toBeNull();
    expect(tables.get('aero', 'drops>tuck')).toBeNull();
    expect(tables.pending).toBe(2);
    expect(tables.bakeNext()).toBe(true);
    expect(tables.get('aero', 'drops')).toEqual(bakePose(rig, b.bikes.aero, b.poses.poses.drops));
    expect(tables.bakeNext()).toBe(true);
    expect(tables.get('aero', 'drops>tuck').steps).toBe(8);
    expect(tables.bakeNext()).toBe(false);
    expect(() => tables.get('penny', 'drops')).toThrow('no measurements for the penny bike');
    expect(() => tables.get('race', 'wheelie')).toThrow('no pose or transition wheelie');
  });
});
