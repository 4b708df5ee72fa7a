import { describe, expect, it } from 'vitest';
import { createSnapshotIntake } from '../../../src/ride/intake.js';
import { createDrive } from '../../../src/world/drive.js';
import { pathWorld } from '../../support/paths.js';

describe("the drive's scoreboard on an arena", () => {
  it('counts laps from the ridden distance, which the drawn one wraps round the loop', () => {
    const handlers = [];
    const stream = { subscribe: (h) => (handlers.push(h), () => {}) };
    const intake = createSnapshotIntake({ stream, now: () => 0 });
    const boards = [];
    const scene = { streamed: false, selfCrank: null };
    const world = pathWorld([[0, 0], [200, 0], [200, 200], [0, 0]]);
    const drive = createDrive({ intake, scene, world, loops: true, length: 400, arena: { update: (b) => boards.push(b) }, now: () => 0 });
    for (const h of handlers) h({ tick: 1, self_id: 3, elapsed_s: 95, workout: { target_w: 250, zone: 'vo2_max' }, riders: [{ id: 3, distance_m: 650 }] });
    const out = drive(0, 1 / 60);
    expect(out.riders[0].distance_m).toBeLessThan(400);
    expect(boards.at(-1)).toEqual({ lap: 2, distance_m: 650, elapsed_s: 95, target_w: 250, zone: 'vo2_max' });
  });
});
