// Streaming along the route in the rig: tw-place ridden round its loop with the build worker,
// the worker that cannot start or fails half-way, and a lost GPU context.

import { describe, expect, it } from 'vitest';
import { compareToGolden, setDrawing, useRenderer, feedRiderAt, useRigPage } from '../support/renderer.js';

const env = useRenderer();
// Every check mounts afresh in one page.
const rigs = useRigPage(env);

// tw-place's chunk keys (the chunk builder's placement of its buildings): the two houses near the
// start seen again from the last leg, the first leg's other houses seen from chunks 1 and 2, the
// houses of chunk 1, and the last leg's houses seen from chunk 0.
const TWO_PASS = 484358512640; // home 0, pass 2
const WIDE = 16317688623104; // home 0, passes 1 and 2
const LAST_LEG = 346916257794; // home 2, pass 0
const LENGTH = 2500.19;
const WINDOW = { behindM: 120, aheadM: 300, fogFarM: 400 };

// The chunks of the window [d − 120, d + 300] on the 2,500 m loop, and with them every key that
// holds buildings and is home to, or passes through, one of them.
function keysAt(d) {
  const from = d - WINDOW.behindM;
  const to = d + WINDOW.aheadM;
  const ranges = from < 0 ? [[from + LENGTH, LENGTH], [0, to]] : to > LENGTH ? [[from, LENGTH], [0, to - LENGTH]] : [[from, to]];
  const chunks = new Set();
  for (const [a, b] of ranges) for (let c = Math.floor(a / 1000); c <= Math.min(2, Math.floor(b / 1000)); c++) chunks.add(c);
  const keys = [...chunks];
  if (chunks.has(0) || chunks.has(2)) keys.push(TWO_PASS, LAST_LEG);
  keys.push(WIDE);
  return keys.sort((a, b) => a - b);
}

// Every 100 m round the loop, and just short of the start line.
const STOPS = [...Array.from({ length: 25 }, (_, i) => i * 100), 2450];

// tw-place mounted for streaming; its frames stream and upload but draw nothing (the checks'
// pictures turn drawing on for themselves).
async function rigPage(props) {
  const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday', weather: 'clear', loops: true, vernacular: 'test', viewDistance: 'near', glowEffects: false, ...props });
  expect(ready).toBe(true);
  await setDrawing(page, false);
  await page.evaluate((w) => {
    const rig = window.__rig;
    rig.scene.setExplicitWindow(w);
    // Every buffer upload, by the frame it happened in.
    const gl = rig.view.renderer.getContext();
    const sub = gl.bufferSubData.bind(gl);
    window.__uploads = { frame: 0, calls: [], frames: new Map() };
    gl.bufferSubData = (target, offset, data, from, count) => {
      const bytes = count * data.BYTES_PER_ELEMENT;
      const u = window.__uploads;
      u.calls.push(bytes);
      u.frames.set(u.frame, (u.frames.get(u.frame) ?? 0) + bytes);
      return sub(target, offset, data, from, count);
    };
    const stream = rig.scene.streamTo.bind(rig.scene);
    rig.scene.streamTo = (...args) => {
      window.__uploads.frame += 1;
      return stream(...args);
    };
  }, WINDOW);
  return { page, errors };
}

// Rides to `d` by pushed snapshots, ten a second as the core sends them, and waits until the
// stream there has settled.
async function rideTo(page, d) {
  await feedRiderAt(page, d);
  try {
    // The timeline eases the rider there: a settled stream within 50 m of the stop will do.
    await page.waitForFunction((at) => window.__rig.scene.settled && Math.abs(window.__rig.scene.streamedAtM - at) < 50, d, { timeout: 30000, polling: 50 });
  } catch (err) {
    const state = await page.evaluate(() => {
      const s = window.__rig.scene.streamer;
      return { at: s.lastAt, pending: s.pending, terrain: [s.terrain.size, s.wantedTiles.length], cover: [s.cover.size, s.wantedCoverTiles.length], squares: s.wantedSquares.length, chunks: [[...s.chunks.keys()], s.wantedChunks], uploads: s.chunkUploads.size, asked: s.service ? [...s.service.byKey.keys()] : null, distant: [...s.distant.values()].map((e) => e.key), rereading: s.rereading, whole: s.whole, failed: [...s.chunkFailed], building: s.building?.key };
    });
    throw new Error(`the stream at ${d} m never settled: ${JSON.stringify(state)}`);
  }
  // Where it streamed and what it wants and holds there, read in one go.
  return page.evaluate(() => {
    const s = window.__rig.scene.streamer;
    return { at: s.lastAt, wanted: [...s.wantedChunks].sort((a, b) => a - b), loaded: [...s.chunks.keys()].sort((a, b) => a - b) };
  });
}

const chunkKeys = (page) =>
  page.evaluate(() => {
    const s = window.__rig.scene.streamer;
    return { wanted: [...s.wantedChunks].sort((a, b) => a - b), loaded: [...s.chunks.keys()].sort((a, b) => a - b) };
  });

const shot = (page) => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' });

describe('streaming tw-place', () => {
  it('loads the chunk keys of each stop round the loop, keeps the end and start across the line, within the upload limits', async () => {
    const { page, errors } = await rigPage({ size: '240x135' });
    for (const d of STOPS) {
      const { at, wanted, loaded } = await rideTo(page, d);
      const expected = keysAt(at);
      expect({ wanted, loaded }, `at ${at} m`).toEqual({ wanted: expected, loaded: expected });
    }
    // Across the start line, chunks 2 and 0 both stay with the keys that pass between them.
    expect((await chunkKeys(page)).loaded).toEqual([0, 2, LAST_LEG, TWO_PASS, WIDE].sort((a, b) => a - b));
    const uploads = await page.evaluate(() => ({ calls: Math.max(0, ...window.__uploads.calls), frame: Math.max(0, ...window.__uploads.frames.values()), count: window.__uploads.calls.length }));
    expect(uploads.count).toBeGreaterThan(0);
    expect(uploads.calls).toBeLessThanOrEqual(1024 * 1024);
    expect(uploads.frame).toBeLessThanOrEqual(4 * 1024 * 1024);
    expect(errors).toEqual([]);
  }, 240000);

  it('evicts the chunks on uploaded buffers when the context is lost, and loads the same keys again after the restore', async () => {
    const { page, errors } = await rigPage({ size: '240x135' });
    await rideTo(page, 100);
    // A lost context takes every chunk on uploaded buffers; after the restore the same keys load again.
    await setDrawing(page, true);
    const before = await shot(page);
    await setDrawing(page, false);
    const loaded = (await chunkKeys(page)).loaded;
    expect(await page.evaluate(() => window.__rig.scene.streamer.uploadedChunkCount)).toBeGreaterThan(0);
    await page.evaluate(() => {
      const canvas = window.__rig.view.renderer.domElement;
      window.__lose = window.__rig.view.renderer.getContext().getExtension('WEBGL_lose_context');
      canvas.addEventListener('webglcontextlost', () => (window.__lost = true), { once: true });
      canvas.addEventListener('webglcontextrestored', () => (window.__evicted = window.__rig.scene.streamer.uploadedChunkCount), { once: true });
      window.__lose.loseContext();
    });
    await page.waitForFunction(() => window.__lost === true, null, { timeout: 10000 });
    // Chromium refuses a restore asked for in the same turn as the loss: a later task of the page's.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    await page.evaluate(() => window.__lose.restoreContext());
    await page.waitForFunction(() => window.__evicted !== undefined, null, { timeout: 20000 });
    const evicted = await page.evaluate(() => window.__evicted);
    expect(evicted).toBe(0);
    await rideTo(page, 100);
    expect((await chunkKeys(page)).loaded).toEqual(loaded);
    await setDrawing(page, true);
    await compareToGolden(await shot(page), before, 'streaming-restored', 0.01);
    expect(errors).toEqual([]);
  }, 240000);

  it('builds everything here when the worker cannot start, to the same geometry and picture', async () => {
    const sides = {};
    for (const worker of ['structures', 'fail-init']) {
      const { page } = await rigPage({ worker, size: '240x135' });
      await rideTo(page, 100);
      await setDrawing(page, true);
      sides[worker] = {
        digests: await page.evaluate(() => window.__rig.digests()),
        drawn: await page.evaluate(() => [...window.__rig.scene.streamer.terrain.keys()].map((identity) => `terrain:${identity}`).sort()),
        shot: await shot(page),
        logs: await page.evaluate(() => window.__rig.logs),
        keys: await chunkKeys(page),
      };
    }
    const { structures: worked, 'fail-init': here } = sides;
    expect(here.logs.filter((l) => l.includes('— building on the main thread'))).toEqual(['warning: build worker: the rig would not start the build worker — building on the main thread']);
    expect(worked.logs.filter((l) => l.includes('build worker'))).toEqual([]);
    expect(here.keys).toEqual(worked.keys);
    expect(here.drawn).toEqual(worked.drawn);
    // Every piece drawn on both sides, and every piece both built, built alike.
    const both = Object.keys(worked.digests).filter((key) => key in here.digests);
    // Chunks 0 and 2 hold nothing of their own: every building there has passes.
    const chunks = here.keys.loaded.filter((k) => k !== 0 && k !== 2).map((k) => `chunk:${k}`);
    for (const key of [...here.drawn, 'pavement:0:0', ...chunks]) expect(both, key).toContain(key);
    for (const key of both) expect(here.digests[key], key).toEqual(worked.digests[key]);
    await compareToGolden(here.shot, worked.shot, 'streaming-main-thread', 0.01);
  }, 240000);

  it('hands what it streams to the distant forest and the ground cover, and nothing distant at "low"', async () => {
    for (const treeDetail of ['standard', 'low']) {
      const { page } = await rigPage({ treeDetail, viewDistance: 'far', size: '160x90' });
      await rideTo(page, 0);
      const seen = await page.evaluate(() => {
        const { scene } = window.__rig;
        return { held: scene.streamer.distant.size, tiles: scene.distantTiles?.size ?? 0, forest: scene.forest?.tiles.size ?? 0, cover: scene.streamer.cover.size, drawn: scene.groundCover?.counts ?? null, asked: [...(scene.streamer.service?.byKey.keys() ?? [])].filter((k) => k.startsWith('distant:')) };
      });
      if (treeDetail === 'low') {
        expect([seen.held, seen.tiles, seen.forest, seen.asked.length]).toEqual([0, 0, 0, 0]);
      } else {
        expect(seen.held).toBeGreaterThan(0);
        expect([seen.tiles, seen.forest]).toEqual([seen.held, seen.held]);
        // Standing still, with nothing left to stream, the forest's arrays still reach the GPU.
        await page.waitForFunction(() => {
          const { forest } = window.__rig.scene;
          return forest.counters.rewrites > 0 && forest.pending === null;
        }, null, { timeout: 20000, polling: 100 });
      }
      expect(seen.cover).toBeGreaterThan(0);
    }
  }, 240000);

  it.each([
    ['builds the rest here after reading the world again', true, null],
    ['builds the rest here without the pavements when it cannot read the world again', false, 'warning: could not read the world again (this scene was given no way to read it) — building here without its pavements'],
  ])('when the worker fails after two chunks, %s', async (_, reread, line) => {
    const { page } = await rigPage({ worker: 'fail-after:2', reread, size: '160x90' });
    await rideTo(page, 100);
    const seen = await page.evaluate(() => ({ logs: window.__rig.logs, pavement: window.__rig.scene.world.pavements[0].positions.length, pavements: window.__rig.scene.loadedPavementChunks }));
    expect(seen.logs).toContain('warning: build worker: the rig stopped the build worker — building on the main thread');
    const keys = await chunkKeys(page);
    expect(keys.loaded).toEqual(keys.wanted);
    if (line) {
      expect(seen.logs).toContain(line);
      expect(seen.pavement).toBe(0);
    } else {
      expect(seen.logs.filter((l) => l.includes('could not read the world again'))).toEqual([]);
      expect(seen.pavement).toBeGreaterThan(0);
      expect(seen.pavements).toBe(1);
    }
  }, 240000);
});
