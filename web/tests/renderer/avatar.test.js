import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { collectErrors, pauseClockAt } from '../support/page-setup.js';
import { expectPictureGolden, PINNED_TIME, pinClock, useRenderer } from '../support/renderer.js';
import { resultsDir } from '../support/browser-test.js';

const env = useRenderer();

// Opens one avatar scene with the clock pinned (and, when asked, paused, so that only runFor moves
// it) and the cache off; answers the page, the avatar and kit files it asked for, and its console
// errors.
async function openScene(query, { route, paused = false } = {}) {
  const page = await env.newPage();
  const errors = collectErrors(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const asked = [];
  page.on('request', (r) => {
    const { pathname } = new URL(r.url());
    if (/^\/(avatar|kit)\//.test(pathname)) asked.push(pathname);
  });
  if (route) await page.route(route.match, route.answer);
  if (paused) await pauseClockAt(page, new Date(PINNED_TIME), new Date(Date.parse(PINNED_TIME) + 1000));
  else await pinClock(page);
  await page.goto(`${env.harness.url}/avatar-scenes.html?${new URLSearchParams(query)}`);
  await page.waitForFunction(() => window.__scene?.ready !== undefined);
  const ready = await page.evaluate(() => window.__scene.ready);
  return { page, asked, errors, ready };
}

// Moves the page's clock on until it answers true (the clock is the whole browser's, and an
// earlier test may have paused it).
async function until(page, ask, ms) {
  const end = Date.now() + ms;
  while (!(await ask())) {
    if (Date.now() > end) throw new Error(`the page did not get there in ${ms} ms`);
    await page.clock.runFor(100);
  }
}

const count = (list, file) => list.filter((p) => p.endsWith(`/${file}`)).length;
const logsOf = (page) => page.evaluate(() => window.__scene.logs);

async function shot(page, name) {
  await fs.mkdir(resultsDir, { recursive: true });
  const bytes = await page.locator('[data-testid="scene"] canvas').screenshot({ animations: 'disabled' });
  await fs.writeFile(path.join(resultsDir, `${name}.png`), bytes);
  return bytes;
}

// A golden of the avatar scenes, rewritten only by npm run goldens -- <name>.
async function expectSceneGolden(page, name, tolerance) {
  await expectPictureGolden(await shot(page, name), name, tolerance);
}

describe('the avatar bundle on the network', () => {
  it('loads the base files once for three hosts and, with plain detail, never the rich body', async () => {
    const { page, asked, errors, ready } = await openScene({ scene: 'riders', hosts: 3, detail: 'plain' });
    expect(ready).toBe(true);
    for (const f of ['body-near.glb', 'body-far.glb', 'bike-race.glb', 'bike-race-far.glb', 'bike-race.json']) expect([f, count(asked, f)]).toEqual([f, 1]);
    expect(asked.filter((p) => p.includes('rich'))).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('with rich detail asks for the rich body, its garments and the rich race bike', async () => {
    const { page, asked, ready } = await openScene({ scene: 'riders', detail: 'rich' });
    expect(ready).toBe(true);
    for (const f of ['body-rich.glb', 'garments-rich.glb', 'bike-race-rich.glb', 'skin-colour.webp']) expect([f, count(asked, f)]).toEqual([f, 1]);
    expect((await page.evaluate(() => window.__scene.readouts()))[0]).toMatchObject({ body: 'body-rich.glb', bike: 'bike-race-rich.glb' });
    await shot(page, 'avatar-rich-figure');
    await page.close();
  });

  it('shares one aero bike between two riders, and puts both on the race bike when it is missing', async () => {
    const loaded = await openScene({ scene: 'riders', models: 'aero,aero' });
    expect(count(loaded.asked, 'bike-aero.glb')).toBe(1);
    expect((await loaded.page.evaluate(() => window.__scene.readouts())).map((r) => r.bike)).toEqual(['bike-aero.glb', 'bike-aero.glb']);
    await loaded.page.close();

    const missing = await openScene({ scene: 'riders', models: 'aero,aero' }, {
      route: { match: '**/avatar/bike-aero.glb', answer: (r) => r.fulfill({ status: 404, body: 'missing' }) },
    });
    expect(count(missing.asked, 'bike-aero.glb')).toBe(1);
    expect((await missing.page.evaluate(() => window.__scene.readouts())).map((r) => [r.model, r.bike])).toEqual([['race', 'bike-race.glb'], ['race', 'bike-race.glb']]);
    const logs = await logsOf(missing.page);
    expect(logs).toContain('could not load /avatar/bike-aero.glb: 404');
    expect(logs).toContain("the aero bike's near model did not load; its riders ride the race bike");
    await missing.page.close();
  });

  it('repaints a colour change without asking for anything, and a new design after loading its picture once', async () => {
    const { page, asked } = await openScene({ scene: 'riders', models: 'race,race', size: '960x540' });
    const green = '#1f8a4c';
    const greens = () => page.evaluate((c) => window.__scene.countNear(c, 24), green);
    const before = asked.length;
    expect(await greens()).toBeLessThan(5);
    await page.evaluate(() => window.__scene.setKit({ shorts: '#1f8a4c' }));
    expect(asked.length).toBe(before);
    expect(await greens()).toBeGreaterThan(150);
    await page.evaluate(() => window.__scene.setKit({ shorts: '#1b1b1f' }));
    expect(await greens()).toBeLessThan(5);
    // The hoops of this design are that green.
    await page.evaluate(() => window.__scene.setKit({ design: 'hoops-verde' }));
    await page.evaluate(() => window.__scene.setKit({ jersey: '#f2f2f2' }));
    expect(asked.slice(before)).toEqual(['/kit/designs/hoops-verde-512.webp']);
    expect(await greens()).toBeGreaterThan(150);
    await shot(page, 'avatar-design-hoops-verde');
    await page.close();
  });

  it('draws the four bikes', async () => {
    const { page, ready } = await openScene({ scene: 'riders', models: 'race,aero,classic,gravel', size: '960x360' });
    expect(ready).toBe(true);
    expect((await page.evaluate(() => window.__scene.readouts())).map((r) => r.bike)).toEqual(['bike-race.glb', 'bike-aero.glb', 'bike-classic.glb', 'bike-gravel.glb']);
    await shot(page, 'avatar-four-bikes');
    await page.close();
  });
});

describe('the kit stage', () => {
  it('draws the default kit as its golden, faces a slot, and veils in one colour', async () => {
    const { page, ready, errors } = await openScene({ scene: 'stage' }, { paused: true });
    expect(ready).toBe(true);
    await page.clock.runFor(500);
    await expectSceneGolden(page, 'avatar-stage', 0.02);
    await page.evaluate(() => window.__scene.stage.face('frame'));
    await page.clock.runFor(700);
    const stand = await page.evaluate(() => window.__scene.stage.readout().stand);
    expect(stand).toBeCloseTo(Math.PI / 2, 6);
    await page.clock.runFor(2000);
    expect(await page.evaluate(() => window.__scene.stage.readout().stand)).toBeCloseTo(Math.PI / 2, 6);
    await page.evaluate(() => window.__scene.stage.silhouette('#222222'));
    await page.clock.runFor(100);
    const veiled = await page.evaluate(() => window.__scene.colours());
    expect(Object.keys(veiled)).toEqual(['#222222']);
    await shot(page, 'avatar-stage-veiled');
    await page.evaluate(() => window.__scene.stage.silhouette(null));
    await page.clock.runFor(100);
    expect(Object.keys(await page.evaluate(() => window.__scene.colours())).length).toBeGreaterThan(20);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('swaps in a new rich figure only once it is compiled', async () => {
    const { page, ready, errors } = await openScene({ scene: 'stage', detail: 'rich' });
    expect(ready).toBe(true);
    expect((await page.evaluate(() => window.__scene.stage.readout().avatar)).body).toBe('body-rich.glb');
    await page.evaluate(() => window.__scene.stage.wear({ ...window.__scene.stage.readout().palette, jersey: '#1f8a4c', sleeve: '#1f8a4c', design: 'hoops-verde' }));
    await until(page, () => page.evaluate(() => window.__scene.stage.readout().palette.jersey === '#1f8a4c'), 60000);
    expect(await logsOf(page)).not.toContain('the rich rider was not precompiled');
    await page.clock.runFor(200);
    await shot(page, 'avatar-stage-rich-swap');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('refuses a slot it has no facing for, and a spin without a time', async () => {
    const { page } = await openScene({ scene: 'stage' }, { paused: true });
    await expect(page.evaluate(() => window.__scene.stage.face('sleeve'))).rejects.toThrow('the stage has no facing for sleeve');
    await expect(page.evaluate(() => window.__scene.stage.spin(1, 0))).rejects.toThrow('a spin needs a number of turns and a time above 0 s, not 1 in 0');
    await page.close();
  });
});

describe('the pacer aura', () => {
  const AURA = [0x4f, 0xb3, 0xff];
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

  it('shows the pacer through a rider in front of it at about 0.55 opacity', async () => {
    const { page, ready } = await openScene({ scene: 'aura', between: 'rider' });
    expect(ready).toBe(true);
    const plain = (await page.evaluate(() => window.__scene.box(12))).map(rgb);
    expect(await page.evaluate(() => window.__scene.withAura(true))).toBeGreaterThan(0);
    const seen = (await page.evaluate(() => window.__scene.box(12))).map(rgb);
    // Per pixel, how far it moved towards the aura colour, on the channels where that shows.
    const shares = seen.map((px, k) => {
      const own = px.map((v, i) => (Math.abs(AURA[i] - plain[k][i]) > 60 ? (v - plain[k][i]) / (AURA[i] - plain[k][i]) : null)).filter((v) => v !== null);
      return own.length ? own.reduce((a, b) => a + b) / own.length : null;
    }).filter((v) => v !== null && v > 0.05);
    expect(shares.length).toBeGreaterThan(100);
    expect(Math.max(...shares)).toBeLessThan(0.6);
    expect(shares.filter((v) => Math.abs(v - 0.55) < 0.05).length / shares.length).toBeGreaterThan(0.8);
    await shot(page, 'avatar-pacer-aura');
    await page.close();
  });

  it('does not show through a wall', async () => {
    const { page } = await openScene({ scene: 'aura', between: 'wall' });
    const [x, y] = await page.evaluate(() => window.__scene.probe());
    const plain = await page.evaluate(([px, py]) => window.__scene.pixelAt(px, py), [x, y]);
    await page.evaluate(() => window.__scene.withAura(true));
    expect(await page.evaluate(([px, py]) => window.__scene.pixelAt(px, py), [x, y])).toBe(plain);
    await page.close();
  });

  it('holds the chevron 2.35 m up, bobbing 0.06 m, in the aura colour', async () => {
    const { page } = await openScene({ scene: 'aura', between: 'none' });
    await page.evaluate(() => window.__scene.withAura(true));
    const quarter = Math.PI / 2 / 2.2;
    const at = await page.evaluate((ts) => ts.map((t) => window.__scene.chevronAt(t)), [0, quarter, 3 * quarter]);
    expect(at.map((a) => a.y)).toEqual([expect.closeTo(2.35, 6), expect.closeTo(2.41, 6), expect.closeTo(2.29, 6)]);
    expect(at[0]).toMatchObject({ scale: 0.035, colour: '#4fb3ff' });
    await page.close();
  });
});

describe('the rider flipbook', () => {
  it('bakes 24 frames once per key and again for a kit change', async () => {
    const { page, ready, errors } = await openScene({ scene: 'flipbook' });
    expect(ready).toBe(true);
    expect(await page.evaluate(() => window.__scene.strip())).toEqual({ width: 120 * 24, height: 150, frames: 24 });
    expect(await page.evaluate(() => window.__scene.request({}))).toBe(1);
    expect(await page.evaluate(() => window.__scene.request({ jersey: '#1f8a4c', sleeve: '#1f8a4c' }))).toBe(2);
    await page.locator('[data-testid="flipbook"]').screenshot({ path: path.join(resultsDir, 'avatar-flipbook-frame.png') });
    expect(errors).toEqual([]);
    await page.close();
  });
});
