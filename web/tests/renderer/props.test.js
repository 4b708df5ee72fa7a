// The props over tw-place in the rig, all on one mount: the kinds' meshes with the fixture's
// counts, the eleven lamp models and the bridge lamp on its deck, the tree field's share, the lamp
// glass by the look, the plates by the building detail, the tree pits' meshes, fences by distance
// and the setts' sunken soil, and a night picture of the lamp row.

import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { expectGolden, useRenderer, useRigPage } from '../support/renderer.js';

const env = useRenderer();
const rigs = useRigPage(env);
const SKY_CLOCK_S = 40;
const TREE_CLOCK_S = 12;

// tw-place's lamps: variants 0 to 10 along the paving and the bridge lamp (a swan neck).
const LAMP_COUNTS = {
  'prop:lamp:swan_neck:0,0': 2,
  'prop:lamp:twin_arm:0,0': 1,
  'prop:lamp:ladder_column:0,0': 1,
  'prop:lamp:aufsatz:0,0': 1,
  'prop:lamp:whip_mast:0,0': 1,
  'prop:lamp:mast:0,0': 1,
  'prop:lamp:candelabre:0,0': 1,
  'prop:lamp:champs_elysees:0,0': 1,
  'prop:lamp:lyre:0,0': 1,
  'prop:lamp:bouquet:0,0': 1,
  'prop:lamp:park_acorn:0,0': 1,
};

// The one mount every check here shares: held still, drawn only by `draw`.
let shared = null;
async function propsPage() {
  if (shared && !shared.page.isClosed()) return shared;
  const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday', weather: 'clear', groundDetail: 'low', treeDetail: 'standard', buildingDetail: 'standard', viewDistance: 'near', loops: true, antialiasing: false, glowEffects: false });
  expect(ready).toBe(true);
  await page.evaluate(
    ([sky, trees]) => {
      const { scene } = window.__rig;
      window.__rig.hold(true);
      scene.overrideSkyClock(sky);
      scene.overrideTreeClock(trees);
    },
    [SKY_CLOCK_S, TREE_CLOCK_S],
  );
  shared = { page, errors };
  return shared;
}

// One frame from `eye` toward `target` under the look `key`; answers what the trees and pits hold.
function draw(page, { eye, target, look = null }) {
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
      const counts = Object.fromEntries(scene.group('trees').children.filter((m) => m.name.startsWith('pit:')).map((m) => [m.name, m.count]));
      return { treesDrawn: scene.trees.treesDrawn, pits: counts };
    },
    [eye, target, look],
  );
}

const shot = async (page) => PNG.sync.read(await page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));

describe('props over tw-place', () => {
  it('draws each kind with the fixture’s counts, eleven lamp models, the bridge lamp on its deck, and the placed trees', async () => {
    const { page, errors } = await propsPage();
    const read = await page.evaluate(() => {
      const { scene, three: THREE } = window.__rig;
      const kinds = Object.fromEntries(scene.group('props').children.map((m) => [m.name, m.count]));
      const bridge = scene.group('furniture').getObjectByName('prop:lamp:swan_neck:0,0');
      const feet = Array.from({ length: bridge.count }, (_, i) => {
        const m = new THREE.Matrix4();
        bridge.getMatrixAt(i, m);
        return new THREE.Vector3().setFromMatrixPosition(m).toArray();
      });
      return { kinds, lamps: scene.lampInstanceCounts(), feet, low: scene.group('props').children.every((m) => m.userData.hiddenInReflection === true) };
    });
    expect(read.kinds).toEqual({ 'prop:wall': 2, 'prop:shrub': 3, 'prop:rock': 7, 'prop:fence': 2 });
    expect(read.lamps).toEqual(LAMP_COUNTS);
    expect(read.low).toBe(true);
    const onBridge = read.feet.find(([x]) => x > 700);
    expect(onBridge[1]).toBeCloseTo(14, 4);
    // From the inner leg, the twelve seen trees of the row are drawn (the unseen one is not).
    const seen = await draw(page, { eye: [410, 22, 100], target: [384, 16, 220] });
    expect(seen.treesDrawn).toBe(12);
    expect(errors).toEqual([]);
  });

  it('lights the lamp glass only after dark, and shows the plates only at rich detail', async () => {
    const { page, errors } = await propsPage();
    const glow = await page.evaluate(() => {
      const { scene } = window.__rig;
      const out = [];
      for (const key of ['midday', 'night', 'midday']) {
        scene.applyLook(key);
        out.push(scene.props.glass.emissiveIntensity);
      }
      return out;
    });
    expect(glow.map((v) => Math.round(v * 1000) / 1000)).toEqual([0, 1.6, 0]);
    const plates = await page.evaluate(() => {
      const { scene } = window.__rig;
      const out = [];
      for (const detail of ['rich', 'standard', 'rich']) {
        scene.setBuildingDetail(detail);
        out.push([detail, scene.lampPlateCount(), scene.group('furniture').getObjectByName('prop:lamp-plates')?.userData.plates ?? null]);
      }
      return out;
    });
    expect(plates).toEqual([['rich', 3, 3], ['standard', 0, null], ['rich', 3, 3]]);
    expect(errors).toEqual([]);
  });

  it('draws the six pit styles, fences by the camera’s distance, and no sunken soil seen from below the paving', async () => {
    const { page, errors } = await propsPage();
    const pits = await page.evaluate(() => {
      const { scene } = window.__rig;
      const hoop = scene.props.pits.placed.find((p) => p.style === 'hoop');
      return { names: scene.group('trees').children.filter((m) => /^pit:[a-z_]+$/.test(m.name)).map((m) => m.name).sort(), hoop: [hoop.x, hoop.y, hoop.z] };
    });
    expect(pits.names).toEqual(['pit:grate_round', 'pit:grate_square', 'pit:hoop', 'pit:rail', 'pit:resin', 'pit:setts']);
    // East of the hoop pit (the rail pit stands 20 m farther north).
    const [hx, hy, hz] = pits.hoop;
    const fences = {};
    for (const d of [39, 100, 200]) {
      const { pits: counts } = await draw(page, { eye: [hx + d, hy, hz], target: [hx, hy, hz] });
      fences[d] = [counts['pit:hoop:fence'], counts['pit:hoop:fence_strip'], counts['pit:rail:fence'], counts['pit:rail:fence_strip']];
    }
    expect(fences).toEqual({ 39: [1, 0, 0, 1], 100: [0, 1, 0, 1], 200: [0, 0, 0, 0] });

    // The setts pit's centre pixel with its soil drawn and hidden: from above the soil shows, from
    // below the paving it does not.
    const centre = await page.evaluate(() => window.__rig.scene.props.pits.placed.find((p) => p.style === 'setts'));
    const probe = async (eye) => {
      const values = [];
      for (const soil of [true, false]) {
        await page.evaluate((on) => {
          const trees = window.__rig.scene.group('trees');
          // The tree standing in the pit would hide its opening.
          for (const mesh of trees.children) if (!mesh.name.startsWith('pit:')) mesh.visible = false;
          trees.getObjectByName('pit:setts').material[1].visible = on;
        }, soil);
        await draw(page, { eye, target: [centre.x, centre.y, centre.z] });
        const png = await shot(page);
        const at = (4 * (Math.floor(png.height / 2) * png.width + Math.floor(png.width / 2)));
        values.push([...png.data.slice(at, at + 3)]);
      }
      return values;
    };
    const above = await probe([centre.x + 0.3, centre.y + 2.2, centre.z + 0.2]);
    expect(above[0]).not.toEqual(above[1]);
    const below = await probe([centre.x + 0.3, centre.y - 1.5, centre.z + 0.2]);
    expect(below[0]).toEqual(below[1]);
    await page.evaluate(() => {
      const trees = window.__rig.scene.group('trees');
      for (const mesh of trees.children) mesh.visible = true;
      trees.getObjectByName('pit:setts').material[1].visible = true;
    });
    expect(errors).toEqual([]);
  });

  it('draws the lamp row at night', async () => {
    const { page, errors } = await propsPage();
    await page.evaluate(() => window.__rig.scene.setBuildingDetail('standard'));
    await draw(page, { eye: [15, 16.9, -3], target: [60, 17.5, 5], look: 'night' });
    await expectGolden(page, 'props-lamps-night', 0.01);
    expect(errors).toEqual([]);
  });
});
