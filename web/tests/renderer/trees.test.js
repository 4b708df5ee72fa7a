// The tree field in the rig: about 200 trees of every species stood on tw-place's terrain by the
// test placer, drawn at each tree detail from a pinned camera with the tree clock pinned; the
// programs each detail compiles, what counts as drawn, the wind and the back light.

import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { expectGolden, useRenderer, useRigPage } from '../support/renderer.js';
import { groundStandIn } from '../support/tree-ground.js';

const env = useRenderer();
// Both checks mount afresh in one page.
const rigs = useRigPage(env);
const TREE_CLOCK_S = 12;
const SKY_CLOCK_S = 40;

// 17 trees of each of the 12 species along both sides of the first leg, set by index alone.
function grove() {
  const props = [];
  for (let i = 0; i < 204; i++) {
    const kind = i % 12 < 4 ? 'conifer' : 'broadleaf';
    const variant = kind === 'conifer' ? i % 12 : (i % 12) - 4;
    const row = Math.floor(i / 12);
    const side = i % 2 === 0 ? 1 : -1;
    props.push({ kind, variant, x: 12 + row * 11 + ((i * 7) % 5), z: side * (9 + ((i * 13) % 23) * 1.6), rotation: (i * 2.39996) % 6.283, scale: 0.85 + ((i * 37) % 10) * 0.03 });
  }
  return props;
}

// The page held still: frames are drawn only by `draw`, from a pinned camera.
async function treePage(props = {}) {
  const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday', weather: 'clear', antialiasing: false, ...props });
  expect(ready).toBe(true);
  const placed = await page.evaluate(
    ([list, sky]) => {
      const rig = window.__rig;
      rig.hold(true);
      rig.scene.overrideSkyClock(sky);
      return rig.placeTrees(list);
    },
    [grove(), SKY_CLOCK_S],
  );
  expect(placed).toBe(204);
  await page.evaluate(groundStandIn, [300]);
  return { page, errors };
}

// One frame as the view draws it, from `eye` toward `target`, at tree time `t` (none: unpinned).
function draw(page, { eye = [-14, 19, 0], target = [60, 16, 0], look = null } = {}) {
  return page.evaluate(
    ([e, t, key]) => {
      const { scene, view } = window.__rig;
      if (key) scene.applyLook(key);
      scene.camera.position.set(...e);
      scene.camera.lookAt(...t);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      scene.followTrees();
      view.renderer.render(scene.scene, scene.camera);
      const info = view.renderer.info.programs.map((p) => p.cacheKey);
      return { treesDrawn: scene.trees.treesDrawn, drawn: scene.trees.drawn, programs: ['foliage-leaf', 'foliage-bark', 'foliage-depth'].filter((key) => info.some((k) => k.includes(key))) };
    },
    [eye, target, look],
  );
}

const shot = async (page) => PNG.sync.read(await page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));

const inMeshes = (page) =>
  page.evaluate(() => {
    const { trees } = window.__rig.scene;
    const leaves = trees.writers.filter((w) => w.mesh.name.endsWith('-leaves') && !w.mesh.name.includes('mirror'));
    return { near: leaves.reduce((n, w) => n + w.mesh.count, 0), far: [...trees.far.values()].reduce((n, l) => n + l.count, 0) };
  });

describe('the tree field over tw-place', () => {
  it('draws faceted trees at "low" and grown ones at "standard" and "high", counting near and far', async () => {
    const { page, errors } = await treePage({ treeDetail: 'low' });
    await page.evaluate((t) => window.__rig.scene.overrideTreeClock(t), TREE_CLOCK_S);
    const low = await draw(page);
    expect(low.programs).toEqual([]);
    expect(low.treesDrawn).toBe(204);
    // The tree pits lie in the same group.
    const meshes = await page.evaluate(() => window.__rig.scene.group('trees').children.filter((m) => !m.name.startsWith('pit:')).map((m) => [m.name, m.material.flatShading === true, m.count]));
    expect(meshes).toHaveLength(24);
    expect(meshes.every(([, flat]) => flat)).toBe(true);
    expect(meshes.reduce((n, [, , count]) => n + count, 0)).toBe(2 * 204);
    await expectGolden(page, 'trees-low', 0.01);

    for (const detail of ['standard', 'high']) {
      await page.evaluate((d) => window.__rig.scene.setTreeDetail(d), detail);
      const seen = await draw(page);
      expect(seen.programs).toEqual(['foliage-leaf', 'foliage-bark', 'foliage-depth']);
      expect(seen.drawn).toEqual({ near: 204, far: 0 });
      await expectGolden(page, `trees-${detail}`, 0.01);
    }

    // Far trees are counted, and listed for the far bucket, not put in the near meshes.
    await page.evaluate(() => window.__rig.scene.setTreeNearReach(60));
    const split = await draw(page);
    expect(split.drawn.near).toBeGreaterThan(0);
    expect(split.drawn.far).toBeGreaterThan(0);
    expect(split.treesDrawn).toBe(split.drawn.near + split.drawn.far);
    expect(await inMeshes(page)).toEqual(split.drawn);
    expect(errors).toEqual([]);
  });

  it('holds still with the tree clock pinned, sways without it, and lights leaves against the sun', async () => {
    const { page, errors } = await treePage();
    await page.evaluate((t) => window.__rig.scene.overrideTreeClock(t), TREE_CLOCK_S);
    const pictures = [];
    for (const pinned of [true, false]) {
      if (!pinned) await page.evaluate(() => window.__rig.scene.overrideTreeClock(null));
      const frame = [];
      for (const t of [20, 21]) {
        await page.evaluate((at) => window.__rig.scene.animateTrees(at), t);
        await draw(page);
        frame.push((await shot(page)).data);
      }
      pictures.push(frame);
    }
    const differing = ([a, b]) => a.reduce((n, v, i) => n + (v !== b[i] ? 1 : 0), 0);
    expect(differing(pictures[0])).toBe(0);
    expect(differing(pictures[1])).toBeGreaterThan(100);

    // From east of a lime toward the low golden-hour sun behind it, at translucency 0.5 and 0.
    await page.evaluate((t) => window.__rig.scene.overrideTreeClock(t), TREE_CLOCK_S);
    const brightness = [];
    for (const translucency of [0.5, 0]) {
      const view = await page.evaluate((value) => {
        const { scene } = window.__rig;
        const look = JSON.parse(JSON.stringify(scene.trees.look));
        look.global.translucency = value;
        scene.setTreeLook(look);
        scene.applyLook('golden_hour');
        const sun = scene.sunDirection;
        const tree = scene.trees.trees.find((t) => t.species.name === 'lime');
        return { at: [tree.x, tree.matrix[13] + 6, tree.z], sun: [sun.x, sun.y, sun.z] };
      }, translucency);
      const eye = view.at.map((v, i) => v - view.sun[i] * 18 * (i === 1 ? 0.2 : 1));
      await draw(page, { eye, target: view.at });
      const png = await shot(page);
      let sum = 0;
      for (let y = 95; y < 175; y++) for (let x = 200; x < 280; x++) for (let c = 0; c < 3; c++) sum += png.data[(y * png.width + x) * 4 + c];
      brightness.push(sum);
    }
    expect(brightness[0]).toBeGreaterThan(brightness[1] * 1.02);
    expect(errors).toEqual([]);
  });
});
