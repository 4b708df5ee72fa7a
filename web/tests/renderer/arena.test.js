// The arena district on tw-arena at night with glow, in one load: what the district group holds,
// the scoreboard read-out as the followed rider laps, the light trails of 17 riders, and one
// picture of the district.

import { describe, expect, it } from 'vitest';
import { rig, setDrawing, useRenderer, useRigPage, expectGolden } from '../support/renderer.js';

const env = useRenderer();
const rigs = useRigPage(env);

// The animation's and the sky's moment in the picture: blinkers lit, clouds still.
const ARENA_CLOCK_S = 10.5;
const SKY_CLOCK_S = 40;

// Snapshots every 100 ms of `riders` where they stand (no speed: they hold their place), with
// the riders' workout zones by id.
async function feed(page, riders, zones = {}) {
  await page.evaluate(
    ([list, byId]) => {
      const f = (window.__feed ??= { tick: 0, timer: null });
      f.riders = list;
      f.zones = byId;
      f.timer ??= setInterval(() => {
        f.tick += 2;
        window.__rig.push({ tick: f.tick, self_id: 0, elapsed_s: f.tick / 20, riders: f.riders, zones: f.zones });
      }, 100);
    },
    [riders, zones],
  );
}

const drawnBoard = (page) => rig(page, () => window.__rig.scene.arenaDistrict.scoreboard.drawn);

describe('the arena district on tw-arena', () => {
  it('holds the merged pieces and the moving parts, keeps the scoreboard and trails 16 of 17 riders', async () => {
    const { page, errors, ready } = await rigs.open('tw-arena', { loops: true, pinnedLook: 'night', glowEffects: true });
    expect(ready).toBe(true);
    expect(await rig(page, () => window.__rig.view.glowState().on)).toBe(true);

    const held = await rig(page, () => {
      const arena = window.__rig.scene.groups.get('arena');
      const district = arena.getObjectByName('arena-district');
      const kinds = { merged: 0, instanced: 0, moving: [] };
      for (const o of district.children) {
        if (o.userData.moving) kinds.moving.push(o.name);
        else if (o.name.startsWith('merged:')) kinds.merged += 1;
        else if (o.name.startsWith('instanced:')) kinds.instanced += 1;
      }
      kinds.moving.sort();
      const trails = arena.getObjectByName('light-trails');
      return { parent: district.parent.name, kinds, trails: { additive: trails.material.blending, depthWrite: trails.material.depthWrite, culled: trails.frustumCulled, vertices: trails.geometry.attributes.position.count } };
    });
    expect(held.parent).toBe('arena');
    expect(held.kinds.merged).toBeGreaterThan(40);
    expect(held.kinds.instanced).toBeGreaterThan(5);
    expect(held.kinds.moving).toEqual(['blimp', 'data-streams', 'drones', 'searchlight', 'searchlight', 'steam', 'train']);
    expect(held.trails).toEqual({ additive: 2, depthWrite: false, culled: false, vertices: 16 * 80 * 2 });

    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    await setDrawing(page, false);
    expect(await drawnBoard(page)).toContain('LAP 01');
    await feed(page, [{ id: 0, distance_m: 20, lane: 0 }]);
    await page.waitForFunction(() => window.__rig.scene.arenaDistrict.scoreboard.drawn.includes('0.02 km'), null, { timeout: 60000 });
    expect(await drawnBoard(page)).toContain('LAP 01');
    // A lap and 250 m on.
    await feed(page, [{ id: 0, distance_m: 650, lane: 0 }]);
    await page.waitForFunction(() => window.__rig.scene.arenaDistrict.scoreboard.drawn.includes('LAP 02'), null, { timeout: 60000 });
    expect((await drawnBoard(page)).slice(1, 3)).toEqual(['LAP 02', '0.65 km']);
    // The world element shows what the board drew, for the window's checks.
    await page.waitForFunction(() => document.querySelector('#world .world')?.dataset.scoreboard?.includes('LAP 02'), null, { timeout: 10000 });

    const riders = Array.from({ length: 17 }, (_, k) => ({ id: k, distance_m: 30 + k * 2.5, lane: ((k % 3) - 1) * 0.5 }));
    await feed(page, riders, Object.fromEntries(riders.filter((r) => r.id % 2 === 0).map((r) => [r.id, 'tempo'])));
    await page.waitForFunction(() => window.__rig.scene.riders.others.size === 16 && window.__rig.scene.lightTrails.activeIds.length === 16, null, { timeout: 60000 });
    const trails = await rig(page, () => {
      const t = window.__rig.scene.lightTrails;
      return { active: t.activeIds.length, self: t.colourOf(0), odd: t.colourOf(1) };
    });
    expect(trails).toEqual({ active: 16, self: '#b8ff2a', odd: expect.stringMatching(/^#(ffa31a|ff2bd6|b8ff2a)$/) });

    // The picture: the district's moving parts and the sky at pinned moments.
    await rig(
      page,
      ([arenaT, skyT]) => {
        const { scene } = window.__rig;
        const district = scene.arenaDistrict;
        const animate = district.animate;
        district.animate = () => animate(arenaT);
        scene.overrideSkyClock(skyT);
      },
      [ARENA_CLOCK_S, SKY_CLOCK_S],
    );
    await setDrawing(page, true);
    await expectGolden(page, 'arena-night-glow', 0.02);
    expect(errors).toEqual([]);
  });
});
