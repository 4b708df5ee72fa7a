// Far trees over tw-place: the impostor atlas and when it is re-baked, impostors drawn for the far
// bucket, the distant forest on the far tile (counts, culling, re-fielding, a lost GPU), and the
// ground cover of a tile by the road. Frames are drawn only by `draw`, look and clocks pinned.

import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { expectGolden, useRenderer, useRigPage, withoutStreaming } from '../support/renderer.js';
import { groundStandIn } from '../support/tree-ground.js';

const env = useRenderer();
// The checks mount afresh in one page, but for the one about what each load of a page bakes.
const rigs = useRigPage(env);
const TREE_CLOCK_S = 12;
const SKY_CLOCK_S = 40;


const species = (i) => (i % 12 < 4 ? { kind: 'conifer', variant: i % 12 } : { kind: 'broadleaf', variant: (i % 12) - 4 });

// One tree of each species in a row along the first leg.
const row = () => Array.from({ length: 12 }, (_, i) => ({ ...species(i), x: 20 + i * 9, z: 12, rotation: 0, scale: 1 }));

// Four rows of twelve from 196 m to 328 m east, across the near reach of a camera at the origin.
const across = () => Array.from({ length: 48 }, (_, i) => ({ ...species(i), x: 196 + (i % 12) * 12 + ((i * 7) % 5), z: -42 + Math.floor(i / 12) * 24 + ((i * 5) % 7), rotation: i * 0.9, scale: 1 }));

async function forestPage({ trees = row(), ground = null, fresh = false, ...props } = {}) {
  // The world's own props stay out: their trees would grow every species before the checks' do.
  const query = { pinnedLook: 'midday', weather: 'clear', antialiasing: false, treeDetail: 'standard', worldProps: false, ...props };
  const { page, errors, ready } = await rigs.open('tw-place', query, { fresh });
  expect(ready).toBe(true);
  // Only the planted trees and the checks' own ground.
  await withoutStreaming(page);
  await page.evaluate(
    ([list, sky, t]) => {
      const rig = window.__rig;
      rig.hold(true);
      rig.scene.overrideSkyClock(sky);
      rig.scene.overrideTreeClock(t);
      rig.placeTrees(list);
    },
    [trees, SKY_CLOCK_S, TREE_CLOCK_S],
  );
  if (ground) await page.evaluate(groundStandIn, ground);
  return { page, errors };
}

// One frame as the view draws it, from `eye` toward `target`.
function draw(page, { eye = [-14, 19, 0], target = [60, 16, 0] } = {}) {
  return page.evaluate(
    ([e, t]) => {
      const { scene, view } = window.__rig;
      scene.camera.position.set(...e);
      scene.camera.lookAt(...t);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      scene.followTrees();
      scene.renderTreeImpostors(view.renderer);
      view.renderer.render(scene.scene, scene.camera);
      const forest = scene.forest;
      return {
        bakes: scene.impostors.atlas.counters.bakes,
        far: scene.trees.drawn.far,
        impostors: scene.impostors.drawnCount,
        forest: forest ? { count: forest.instanceCount, ...forest.counters, boost: [...forest.meshes.values()][0]?.uniforms.forestBoost.value ?? null } : null,
      };
    },
    [eye, target],
  );
}

const shot = async (page) => PNG.sync.read(await page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));

// The far tile's distant trees packed by the cover builder, handed in as streaming will.
function streamFarTile(page, edit = null) {
  return page.evaluate((change) => {
    const { scene, build } = window.__rig;
    const packed = build.pack_distant_trees(new build.WorkerWorld(scene.world), { tile_x: 2, tile_z: 0, mids: [] });
    let silhouettes = packed.silhouettes;
    if (change) silhouettes = new Function('s', change)(silhouettes);
    scene.streamDistantForest([{ key: 'far:2:0', tile_x: 2, tile_z: 0, span_m: 512, version: 1, silhouettes }]);
    return { kept: silhouettes.reduce((n, s) => n + s.kept, 0), all: silhouettes.reduce((n, s) => n + s.count, 0), silhouettes: silhouettes.length };
  }, edit);
}

describe('the impostor atlas', () => {
  it('holds a row of eight views per species, cleared around each tree, keeps its cover in the mips, and bakes the same bytes twice', async () => {
    const digests = [];
    for (let load = 0; load < 2; load++) {
      const { page, errors } = await forestPage({ fresh: true });
      await draw(page);
      const atlas = await page.evaluate(async () => {
        const { atlas } = window.__rig.scene.impostors;
        const { width, height, data } = atlas.levels[0];
        const cover = (level) => {
          let n = 0;
          for (let i = 3; i < level.data.length; i += 4) if (level.data[i] >= 128) n += 1;
          return n / (level.width * level.height);
        };
        // The gutter's corners and edges of every view.
        const around = [];
        for (let r = 0; r < atlas.rows.length; r++) {
          for (let k = 0; k < 8; k++) {
            for (const [x, y] of [[2, 2], [125, 2], [64, 3], [3, 128], [124, 252]]) {
              const i = ((r * 256 + y) * width + k * 128 + x) * 4;
              around.push([...data.subarray(i, i + 4)].join(','));
            }
          }
        }
        const digest = await crypto.subtle.digest('SHA-256', atlas.bytes);
        return { width, height, rows: atlas.rows.map((r) => r.key), around: [...new Set(around)], cover: [cover(atlas.levels[0]), cover(atlas.levels[2])], digest: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
      });
      expect(atlas.rows).toHaveLength(12);
      expect([atlas.width, atlas.height]).toEqual([1024, 256 * 12]);
      expect(atlas.around).toEqual(['15,26,10,0']);
      expect(atlas.cover[0]).toBeGreaterThan(0.05);
      expect(Math.abs(atlas.cover[1] - atlas.cover[0]) / atlas.cover[0]).toBeLessThan(0.1);
      digests.push(atlas.digest);
      expect(errors).toEqual([]);
      await page.close();
    }
    expect(digests[0]).toBe(digests[1]);
  });

  it('re-bakes once for a new light or a new tree look, and not for the same light or the weather', async () => {
    const { page, errors } = await forestPage({ trees: row().slice(4, 6) });
    // Counted from here: the streamed far trees may have baked their rows before.
    const before = await page.evaluate(() => window.__rig.scene.impostors?.atlas.counters.bakes ?? 0);
    const bakes = [];
    const step = async (change) => {
      await page.evaluate(new Function(change));
      bakes.push((await draw(page)).bakes - before);
    };
    await step('window.__rig.scene.applyLook("midday")');
    await step('window.__rig.scene.applyLook("night")');
    await step('window.__rig.scene.applyLook("night")');
    await step('window.__rig.scene.setWeather("cloudy")');
    await step('const s = window.__rig.scene; const l = JSON.parse(JSON.stringify(s.trees.look)); l.global.vary = 0.2; s.setTreeLook(l)');
    await step('');
    expect(bakes).toEqual([1, 2, 2, 2, 3, 3]);
    expect(errors).toEqual([]);
  });
});

describe('far trees as impostors', () => {
  it('draws the trees past 250 m as hazed impostors, across the near and far boundary', async () => {
    const trees = across();
    const { page, errors } = await forestPage({ trees, ground: [500], resolution: '100' });
    const far = (eye, reach) => trees.filter((t) => Math.hypot(t.x - eye[0], t.z - eye[2]) > reach).length;
    const eye = [0, 24, -8];
    const seen = await draw(page, { eye, target: [260, 14, 0] });
    expect(seen.far).toBe(far(eye, 250));
    expect(seen.far).toBeGreaterThan(12);
    expect(seen.impostors).toBe(seen.far);
    // Through "low" and back the atlas serves as it was.
    await page.evaluate(() => window.__rig.scene.setTreeDetail('low'));
    expect((await draw(page, { eye, target: [260, 14, 0] })).impostors).toBe(0);
    await page.evaluate(() => window.__rig.scene.setTreeDetail('standard'));
    const again = await draw(page, { eye, target: [260, 14, 0] });
    expect([again.impostors, again.bakes]).toEqual([seen.far, seen.bakes]);
    // Nearer, with the reach brought in, for a picture of both kinds side by side.
    await page.evaluate(() => window.__rig.scene.setTreeNearReach(110));
    const close = [150, 22, -30];
    const split = await draw(page, { eye: close, target: [300, 17, 8] });
    expect(split.impostors).toBe(far(close, 110));
    const hazed = await page.evaluate(() => [...window.__rig.scene.impostors.meshes.values()].every((e) => e.mesh.material.customProgramCacheKey().includes('|aerial-haze')));
    expect(hazed).toBe(true);
    await expectGolden(page, 'impostors-boundary', 0.01);

    // Deep in a short fog the impostors fade into what lies behind them, as the ground does.
    await page.evaluate(() => {
      const { scene } = window.__rig;
      scene.setTreeNearReach(null);
      scene.setExplicitWindow({ fogFarM: 300 });
    });
    const frames = [];
    for (const shown of [true, false]) {
      await page.evaluate((on) => (window.__rig.scene.group('tree-impostors').visible = on), shown);
      await draw(page, { eye, target: [260, 14, 0] });
      frames.push((await shot(page)).data);
    }
    let [covered, apart] = [0, 0];
    for (let i = 0; i < frames[0].length; i += 4) {
      const d = [0, 1, 2].map((c) => Math.abs(frames[0][i + c] - frames[1][i + c]));
      if (d.every((v) => v === 0)) continue;
      covered += 1;
      apart += Math.max(...d);
    }
    expect(covered).toBeGreaterThan(100);
    expect(apart / covered).toBeLessThan(30);
    expect(errors).toEqual([]);
  });

  it('switches the view once while the camera circles a far tree by 45°, the quad always facing it', async () => {
    const { page, errors } = await forestPage({ trees: [{ kind: 'broadleaf', variant: 1, x: 60, z: 0, rotation: 0, scale: 1 }] });
    const tree = await page.evaluate(() => {
      const { scene } = window.__rig;
      scene.setTreeNearReach(10);
      scene.skyDome.visible = false;
      const t = scene.trees.trees[0];
      return [t.x, t.matrix[13], t.z];
    });
    const crops = [];
    for (let deg = 2; deg <= 42; deg += 5) {
      const a = (deg * Math.PI) / 180;
      const seen = await draw(page, { eye: [tree[0] + Math.cos(a) * 40, tree[1] + 5, tree[2] + Math.sin(a) * 40], target: [tree[0], tree[1] + 5, tree[2]] });
      expect(seen.impostors).toBe(1);
      const png = await shot(page);
      crops.push(png.data);
    }
    const changed = (a, b) => a.reduce((n, v, i) => n + (Math.abs(v - b[i]) > 24 ? 1 : 0), 0);
    const switches = crops.slice(1).map((c, i) => changed(crops[i], c) > 400);
    expect(switches.filter(Boolean)).toHaveLength(1);
    expect(errors).toEqual([]);
  });
});

describe('the distant forest on the far tile', () => {
  const overTheTile = { eye: [900, 70, 256], target: [1280, 30, 256] };

  it('draws the kept trees at √2 at "standard", all at 1 at "high", and nothing at "low"', async () => {
    const { page, errors } = await forestPage({ trees: [], ground: [2000, 64], resolution: '100' });
    const trees = await streamFarTile(page);
    expect(trees.kept).toBeGreaterThan(0);
    expect(trees.all).toBeGreaterThan(trees.kept);
    await draw(page, overTheTile);
    const standard = await draw(page, overTheTile);
    expect(standard.forest.count).toBe(trees.kept);
    expect(standard.forest.boost).toBeCloseTo(Math.SQRT2, 6);
    await expectGolden(page, 'distant-forest-standard', 0.01);

    await page.evaluate(() => window.__rig.scene.setTreeDetail('high'));
    await draw(page, overTheTile);
    const high = await draw(page, overTheTile);
    expect(high.forest.count).toBe(trees.all);
    expect(high.forest.boost).toBe(1);
    await expectGolden(page, 'distant-forest-high', 0.01);

    await page.evaluate(() => window.__rig.scene.setTreeDetail('low'));
    await streamFarTile(page);
    const low = await draw(page, overTheTile);
    expect(low.forest).toBeNull();
    expect(await page.evaluate(() => window.__rig.scene.group('distant-forest').children.length)).toBe(0);
    expect(errors).toEqual([]);
  });

  it('rewrites its arrays only when the tiles in view change, and empties on a lost GPU until the restore', async () => {
    const { page, errors } = await forestPage({ trees: [] });
    await streamFarTile(page);
    const first = await draw(page, overTheTile);
    const again = await draw(page, { eye: [702, 90, 258], target: [1280, 40, 250] });
    expect(again.forest.uploads).toBe(first.forest.uploads);
    expect(again.forest.rewrites).toBe(first.forest.rewrites);
    // Turned away nothing is in view: rewritten empty, with nothing to upload.
    const away = await draw(page, { eye: [900, 70, 256], target: [100, 40, 256] });
    expect(away.forest.rewrites).toBe(first.forest.rewrites + 1);
    expect(away.forest.count).toBe(0);
    const back = await draw(page, overTheTile);
    expect(back.forest.rewrites).toBe(first.forest.rewrites + 2);
    expect(back.forest.uploads).toBe(first.forest.uploads + 1);
    expect(back.forest.count).toBe(first.forest.count);
    expect(back.forest.lastUploadBytes).toBeLessThanOrEqual(4 * 1024 * 1024);

    const lost = await page.evaluate(async () => {
      const { scene, view } = window.__rig;
      const canvas = view.renderer.domElement;
      const ext = view.renderer.getContext().getExtension('WEBGL_lose_context');
      const event = (name) => new Promise((resolve, reject) => {
        canvas.addEventListener(name, resolve, { once: true });
        setTimeout(() => reject(new Error(`no ${name} within 10 s`)), 10000);
      });
      const gone = event('webglcontextlost');
      ext.loseContext();
      await gone;
      const restored = event('webglcontextrestored');
      // Chromium refuses a restore asked for in the same turn as the loss.
      await new Promise((resolve) => setTimeout(resolve, 50));
      ext.restoreContext();
      await restored;
      return scene.forest.instanceCount;
    });
    expect(lost).toBe(0);
    const restored = await draw(page, overTheTile);
    expect(restored.forest.count).toBe(first.forest.count);
    expect(errors).toEqual([]);
  });

  it('culls a lone tree under 2 px tall, behind the camera or past the fog', async () => {
    const { page, errors } = await forestPage({ trees: [], treeDetail: 'high' });
    // One broadleaf of scale 1.1 (scale byte 0) at the tile's middle, facing the camera at yaw 0.
    await streamFarTile(page, 'const one = s.find((x) => x.kind === "broadleaf"); return [{ ...one, count: 1, kept: 1, trees: new Float32Array([1280, one.trees[1], 256, 0]) }];');
    await draw(page, { eye: [1000, 60, 256], target: [1280, 40, 256] });
    // Culling is the vertex stage's: with an opaque atlas any tree not collapsed covers pixels.
    const setUp = await page.evaluate(() => {
      const { scene, view } = window.__rig;
      const { texture } = scene.impostors.atlas;
      for (const level of texture.mipmaps) for (let i = 3; i < level.data.length; i += 4) level.data[i] = 255;
      texture.needsUpdate = true;
      scene.skyDome.visible = false;
      scene.scene.background = new window.__rig.three.Color(0, 0, 0);
      for (const name of ['trees', 'tree-impostors']) scene.group(name).visible = false;
      const size = view.renderer.getDrawingBufferSize(new window.__rig.three.Vector2());
      const y = scene.forest.tiles.get('far:2:0').silhouettes[0].trees[1];
      return { height: size.y, y, p11: scene.camera.projectionMatrix.elements[5] };
    });
    const top = 9 * 1.1;
    const at = (px) => (top * setUp.p11 * (setUp.height / 2)) / px;
    const lit = async (distance, { away = false } = {}) => {
      const mid = setUp.y + top / 2;
      await draw(page, { eye: [1280 - distance, mid, 256], target: [away ? -10000 : 1280, mid, 256] });
      const png = await shot(page);
      let n = 0;
      for (let i = 0; i < png.data.length; i += 4) if (png.data[i] + png.data[i + 1] + png.data[i + 2] > 30) n += 1;
      return n;
    };
    expect(await lit(at(2.1))).toBeGreaterThan(0);
    expect(await lit(at(1.9))).toBe(0);
    expect(await lit(60)).toBeGreaterThan(0);
    expect(await lit(60, { away: true })).toBe(0);
    await page.evaluate(() => {
      const { scene, three } = window.__rig;
      scene.setExplicitWindow({ fogFarM: 300 });
      scene.scene.background = new three.Color(0, 0, 0);
    });
    expect(await lit(320)).toBe(0);
    expect(await lit(280)).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });
});

describe('ground cover', () => {
  it('draws the cover job of a tile by the road, stones and short tufts at its edge, and hides it all', async () => {
    const { page, errors } = await forestPage({ trees: [] });
    const made = await page.evaluate(() => {
      const { scene, build } = window.__rig;
      const context = new build.WorkerWorld(scene.world);
      // The first tile along the first leg with both stones and sprites.
      let delivery = null;
      for (const tile of scene.world.terrain) {
        if (tile.kind !== 'near' || delivery) continue;
        const d = build.build_cover(context, { kind: 'near', tile_x: tile.tile_x, tile_z: tile.tile_z, level: 'standard', raster: true });
        if (d?.sprites && d.stones) delivery = d;
      }
      scene.installGroundCover('near:0:0', delivery);
      const cells = [];
      for (let i = 0; i < delivery.sprites.count; i++) cells.push(Math.floor(delivery.sprites.colors[i * 3] * 8));
      const meshes = scene.group('ground-cover').children;
      return { ...scene.groundCover.counts, sent: [delivery.sprites.count, delivery.stones?.count ?? 0], short: cells.filter((c) => c === 0).length, meshes: meshes.map((m) => [m.name, m.visible]) };
    });
    expect([made.sprites, made.stones]).toEqual(made.sent);
    expect(made.stones).toBeGreaterThan(0);
    expect(made.short).toBeGreaterThan(0);
    expect(made.meshes).toEqual([['ground-cover-near:0:0', true], ['ground-cover-near:0:0-stones', true]]);
    const shown = (on) =>
      page.evaluate((value) => {
        const { scene } = window.__rig;
        scene.setGroundCoverVisible(value);
        return scene.group('ground-cover').children.map((m) => m.visible);
      }, on);
    expect(await shown(false)).toEqual([false, false]);
    expect(await shown(true)).toEqual([true, true]);
    expect(errors).toEqual([]);
  });

  it('tints grass by dryness as the look asks, and leaves flowers their own colours', async () => {
    const { page, errors } = await forestPage({ trees: [] });
    const toLinear = (c) => ((c / 255 + 0.055) / 1.055) ** 2.4;
    // One big sprite of a cell at a dryness (green carries the lush value) and brightness.
    const frame = async (cell, dryness, brightness) => {
      await page.evaluate(
        ([c, d, b]) => {
          const { scene, three } = window.__rig;
          const m = new three.Matrix4().makeScale(8, 8, 8).setPosition(6, 16, -2);
          scene.installGroundCover('strip', { sprites: { count: 1, matrices: new Float32Array(m.elements), colors: new Float32Array([(c + 0.5) / 8, 1 - d, b]) } });
        },
        [cell, dryness, brightness],
      );
      await draw(page, { eye: [0, 17.2, 0.3], target: [6, 17.2, 0.3] });
      return [...(await shot(page)).data].map((v, i) => (i % 4 === 3 ? 0 : toLinear(v)));
    };
    // The light adds a share the tint does not scale (the specular): a change of brightness
    // cancels it, leaving the tint times the lit colour.
    const tintTimesLight = async (cell, dryness) => {
      const [dim, bright] = [await frame(cell, dryness, 0), await frame(cell, dryness, 1)];
      const sum = [0, 0, 0];
      for (let i = 0; i < dim.length; i++) if (i % 4 < 3) sum[i % 4] += bright[i] - dim[i];
      return sum;
    };
    const [lush, dry] = [await tintTimesLight(0, 0), await tintTimesLight(0, 1)];
    const want = [1.16 / 0.82, 1.08 / 0.95, 0.74 / 0.86];
    expect(lush[1]).toBeGreaterThan(10);
    dry.forEach((v, c) => expect(v / lush[c]).toBeCloseTo(want[c], 1));
    const flowers = [await frame(3, 0, 0), await frame(3, 1, 1)];
    expect(flowers[0].filter((v, i) => v !== flowers[1][i]).length).toBe(0);
    expect(errors).toEqual([]);
  });
});
