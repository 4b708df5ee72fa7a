// The world view in the rig: its mount, its read-outs and its camera, riders and pacers fed by
// scripted snapshots, the glow chain and the teardown.

import { describe, expect, it } from 'vitest';
import { lookOfHour } from '../../src/world/sky/looks.js';
import { launchChromium } from '../support/chromium.js';
import { expectGolden, openWorld, rig, rigPage, setDrawing, useRenderer } from '../support/renderer.js';

const env = useRenderer();

// A core's stream in the page: a snapshot every 100 ms, two ticks apart, its riders moving on
// from where `feed` last put them at their speed.
async function feed(page, riders) {
  await page.evaluate((list) => {
    const f = (window.__feed ??= { tick: 0, timer: null });
    f.riders = list;
    f.since = performance.now();
    // The riders where the stream has them now.
    f.now = () => {
      const s = (performance.now() - f.since) / 1000;
      return f.riders.map((r) => ({ ...r, distance_m: r.distance_m + (r.speed_ms ?? 0) * s }));
    };
    f.timer ??= setInterval(() => {
      f.tick += 2;
      window.__rig.push({ tick: f.tick, self_id: 0, riders: f.now() });
    }, 100);
  }, riders);
}

// Starts keeping the camera's and the followed rider's positions after each frame the view draws,
// sampled on the page's animation frames and kept once per view frame (the frame trace's count
// tells them apart: a page frame in which the view drew nothing repeats the last one).
function startTrack(page) {
  return rig(page, () => {
    const track = (window.__track = []);
    let seen = window.__rig.scene.frameTrace.total;
    const record = () => {
      const { scene } = window.__rig;
      if (scene.frameTrace.total !== seen) {
        seen = scene.frameTrace.total;
        track.push({ camera: scene.camera.position.toArray(), rider: scene.rider.position.toArray() });
      }
      window.__trackFrame = requestAnimationFrame(record);
    };
    window.__trackFrame = requestAnimationFrame(record);
  });
}

// Ends the track and answers it: once a view frame's camera is past `pastZ` across the road,
// then, with `still`, once the last 20 view frames lie within 1 cm across the road; with `pastX`,
// `frames` view frames after the first whose camera is past that x.
async function endTrack(page, { pastZ = null, still = false, pastX = null, frames = 0 }) {
  if (pastZ !== null) await page.waitForFunction((z) => window.__track.some((p) => p.camera[2] > z), pastZ, { timeout: 60000, polling: 100 });
  if (still) {
    await page.waitForFunction(
      () => {
        // The follow settles over the distance ridden, so frames in which the stream kept the
        // rider in place (a busy page holds back its timers) prove nothing.
        const last = window.__track.slice(-20);
        const zs = last.map((p) => p.camera[2]);
        const ridden = last.length === 20 ? Math.hypot(last[19].rider[0] - last[0].rider[0], last[19].rider[2] - last[0].rider[2]) : 0;
        return ridden >= 2 && Math.max(...zs) - Math.min(...zs) < 0.01;
      },
      null,
      { timeout: 60000, polling: 200 },
    );
  }
  if (pastX !== null) {
    await page.waitForFunction(
      ({ x, n }) => {
        const i = window.__track.findIndex((p) => p.camera[0] > x);
        return i >= 0 && window.__track.length > i + n;
      },
      { x: pastX, n: frames },
      { timeout: 60000, polling: 50 },
    );
  }
  return rig(page, () => {
    cancelAnimationFrame(window.__trackFrame);
    return window.__track;
  });
}

describe('the world view in the rig', () => {
  it('mounts tw-place, logs its parse and mount, and draws the rider under the midday sky', async () => {
    const { page, errors } = await rigPage(env);
    const { ready } = await openWorld(page, 'tw-place', { pinnedLook: 'midday', weather: 'clear' });
    expect(ready).toBe(true);
    expect(await page.locator('.world [data-testid=world-canvas]').count()).toBe(1);
    const logs = await rig(page, () => window.__rig.logs);
    expect(logs).toContainEqual(expect.stringMatching(/^LOAD parse\(ride view\)=\d+ms$/));
    expect(logs).toContainEqual(expect.stringMatching(/^LOAD mount\(ride view\)=\d+ms$/));
    // The rider stands on the road at 0 m, lane 0.35, before any snapshot.
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    await page.clock.runFor(200);
    const placed = await rig(page, () => ({ visible: window.__rig.scene.rider.visible, at: window.__rig.scene.rider.position.toArray() }));
    expect(placed.visible).toBe(true);
    await expectGolden(page, 'tw-place', 0.01);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('sizes its drawing buffer by device scale and resolution, its CSS size unchanged', async () => {
    const scaled = await launchChromium({ contextOptions: { deviceScaleFactor: 2 } });
    const { page } = await rigPage(scaled);
    expect((await openWorld(page, 'tw-place', { resolution: '100' })).ready).toBe(true);
    const sizes = () => rig(page, () => ({ buffer: window.__rig.view.bufferSizes().canvas, css: [window.__rig.view.renderer.domElement.clientWidth, window.__rig.view.renderer.domElement.clientHeight] }));
    expect(await sizes()).toEqual({ buffer: { width: 840, height: 472 }, css: [480, 270] });
    await rig(page, () => window.__rig.view.setResolution('50'));
    expect(await sizes()).toEqual({ buffer: { width: 420, height: 236 }, css: [480, 270] });
    await scaled.close();
  });

  it('settles the camera after a lane change without overshoot, and places a 60 m teleport in one frame', async () => {
    const { page } = await rigPage(env);
    // The follow does not depend on the pixels: a small, plain view that draws nothing keeps the
    // frames quick.
    await openWorld(page, 'tw-place', { size: '240x135', groundDetail: 'off' });
    await setDrawing(page, false);
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    const at = (d, offset) => [{ id: 0, distance_m: d, offset, speed_ms: 10 }];
    const ridden = () => rig(page, () => window.__rig.scene.follow.distance_m);
    // Ride along the first leg (east, along +x) in lane −1, then change to +1.
    await startTrack(page);
    await feed(page, at(100, -1));
    const before = (await endTrack(page, { still: true })).at(-1).camera[2];
    await startTrack(page);
    await feed(page, at(await ridden(), 1));
    // Moving over before it settles: a still camera before the change proves nothing.
    const track = await endTrack(page, { pastZ: before + 2, still: true });
    const zs = track.map((p) => p.camera[2]);
    const after = zs.at(-1);
    // The camera's base point moves to the right of the road (+z on this leg) and never past where it settles.
    expect(after, JSON.stringify(zs)).toBeGreaterThan(before + 2);
    expect(Math.max(...zs)).toBeLessThanOrEqual(after + 0.05);
    for (let i = 1; i < zs.length; i++) expect(zs[i]).toBeGreaterThanOrEqual(zs[i - 1] - 0.01);

    // A teleport: the stream jumps 60 m on, and one frame carries the camera there. (The playback
    // runs a little behind the stream, further on a busy page, so which frame is not fixed.)
    await startTrack(page);
    const x0 = await rig(page, () => window.__rig.scene.camera.position.x);
    // 60 m past where the stream is now: the drawn rider can lag it on a busy page.
    const streamed = await rig(page, () => window.__feed.now()[0].distance_m);
    await feed(page, at(streamed + 60, 1));
    const jump = await endTrack(page, { pastX: x0 + 55, frames: 5 });
    const xs = jump.map((p) => p.camera[0]);
    const steps = xs.slice(1).map((x, i) => x - xs[i]);
    const shown = JSON.stringify(jump.map((p) => [p.camera[0].toFixed(1), p.rider[0].toFixed(1)]));
    expect(steps.filter((step) => step > 55), shown).toHaveLength(1);
    // From that frame on the camera keeps its place behind the rider: nothing eases it in.
    const behind = jump.slice(steps.findIndex((step) => step > 55) + 1).map((p) => p.rider[0] - p.camera[0]);
    expect(Math.max(...behind) - Math.min(...behind), shown).toBeLessThan(1);
    await page.close();
  });

  it("draws the snapshot's other riders as rider-<id>, the pacers as robots in their colours, the chosen one with the aura", async () => {
    const { page, errors } = await rigPage(env);
    await openWorld(page, 'tw-place', { pacerRoster: 'p1,p2,p3', pacerId: 'p2' });
    const riders = (shift) => [
      { id: 0, distance_m: 100 + shift, offset: 0, speed_ms: 8, cadence_rpm: 85 },
      { id: 7, distance_m: 108 + shift, offset: -0.6, speed_ms: 8, cadence_rpm: 80 },
      { id: 'p1', distance_m: 112 + shift, offset: 0.5, speed_ms: 8, cadence_rpm: 90 },
      { id: 'p2', distance_m: 104 + shift, offset: 0.2, speed_ms: 8, cadence_rpm: 90 },
      { id: 'p3', distance_m: 120 + shift, offset: -0.2, speed_ms: 8, cadence_rpm: 90 },
    ];
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    await page.waitForFunction(() => window.__rig.scene.riders.robot !== null);
    // What the riders are needs frames, not pictures, until the one picture at the end.
    await setDrawing(page, false);
    await feed(page, riders(0));
    await page.waitForFunction(() => window.__rig.scene.riders.others.size === 4 && window.__rig.scene.riders.aura !== null);
    // Two view frames more, so that every rider stands where the snapshot has it.
    const drawn = await rig(page, () => window.__rig.scene.frameTrace.total);
    await page.waitForFunction((total) => window.__rig.scene.frameTrace.total >= total + 2, drawn, { timeout: 60000 });
    const seen = await rig(page, () => {
      const group = window.__rig.scene.groups.get('riders');
      const names = [];
      group.traverse((o) => /^rider-[a-z0-9]+$/i.test(o.name) && names.push(o.name));
      const field = window.__rig.scene.riders;
      const palette = (id) => field.avatarOf(id)?.palette;
      const at = (id) => field.others.get(id).holder.position.x;
      return {
        names: names.sort(),
        trims: ['p1', 'p2', 'p3'].map((id) => palette(id)?.trim),
        robots: ['p1', 'p2', 'p3', '7'].map((id) => field.others.get(id).robot && field.avatarOf(id).readout().body.startsWith('robot-')),
        aura: field.auraOn,
        chevron: field.aura?.chevron.parent?.name ?? null,
        rider7: at('7'),
        road: window.__rig.scene.rider.position.x,
      };
    });
    expect(seen.names).toEqual(['rider-7', 'rider-p1', 'rider-p2', 'rider-p3']);
    expect(seen.trims).toEqual(['#ffa31a', '#ff2bd6', '#b8ff2a']);
    expect(seen.robots).toEqual([true, true, true, false]);
    expect(seen.aura).toBe('p2');
    expect(seen.chevron).toBe('rider-p2');
    // Rider 7 rides 8 m ahead along the first leg (+x).
    expect(seen.rider7 - seen.road).toBeGreaterThan(6);
    // A rider who leaves the snapshot leaves the world.
    await feed(page, riders(0).filter((r) => r.id !== 7));
    await page.waitForFunction(() => window.__rig.scene.riders.others.size === 3);
    expect(await rig(page, () => [...window.__rig.scene.riders.others.keys()].sort())).toEqual(['p1', 'p2', 'p3']);
    // Held: a screenshot waits for the page to be still, which a busy view may not give in time.
    await setDrawing(page, true);
    await rig(page, () => (window.__rig.view.hold = true));
    await env.screenshot(page.getByTestId('world-canvas'), 'world-view-pacers');
    expect(errors).toEqual([]);
    await page.close();
  }, 300000);

  it('shows why the riders cannot be drawn when the avatar bundle fails, and still gets ready', async () => {
    const { page } = await rigPage(env);
    await page.route('**/avatar/body-near.glb', (route) => route.fulfill({ status: 404, body: '' }));
    const { ready } = await openWorld(page, 'tw-place');
    expect(ready).toBe(true);
    await page.waitForSelector('[data-testid=avatar-error]');
    expect(await page.getByTestId('avatar-error').textContent()).toBe('The riders could not be drawn: could not load /avatar/body-near.glb: 404');
    await page.close();
  });
});

describe('the glow chain and the teardown on tw-arena', () => {
  it('glows by the clock’s look from the first frame, goes with setGlowEffects(false), and leaves nothing behind', async () => {
    const { page } = await rigPage(env);
    expect((await openWorld(page, 'tw-arena', { loops: true })).ready).toBe(true);
    // At the pinned noon the look is dawn → midday, and so is the glow record's blend.
    const t = lookOfHour(12).t;
    expect(await rig(page, () => window.__rig.view.glowState())).toEqual({ on: true, strength: expect.closeTo(0.3 - 0.1 * t, 6), threshold: expect.closeTo(0.8 + 0.1 * t, 6) });
    expect(await rig(page, () => window.__rig.view.bufferSizes().glow)).toEqual({ width: 240, height: 135 });
    await rig(page, () => window.__rig.view.setGlowEffects(false));
    expect(await rig(page, () => window.__rig.view.glowState().on)).toBe(false);
    expect(await rig(page, () => window.__rig.view.bufferSizes().glow)).toBeNull();
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    await page.clock.runFor(200);
    const left = await rig(page, () => {
      const view = window.__rig.view;
      const listeners = [];
      const remove = window.removeEventListener.bind(window);
      window.removeEventListener = (name, fn, o) => {
        listeners.push(name);
        return remove(name, fn, o);
      };
      window.__rig.unmount();
      view.frameWindow();
      window.__removed = listeners;
      return { memory: { ...view.renderer.info.memory }, stopped: view.stopped };
    });
    await page.clock.runFor(600);
    Object.assign(left, await rig(page, () => ({ framesAfter: window.__rig.view.frameWindow().frames, ticks: window.__rig.view.ticks, removed: window.__removed })));
    expect(left.memory).toEqual({ geometries: 0, textures: 0 });
    expect(left.stopped).toBe(true);
    expect(left.framesAfter).toBe(0);
    expect(left.removed).toContain('resize');
    const ticks = left.ticks;
    await page.clock.runFor(1000);
    expect(await rig(page, () => window.__rig.view.ticks)).toBe(ticks);
    await page.close();
  });
});
