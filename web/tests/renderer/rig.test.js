import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { resultsDir, webDir } from '../support/browser-test.js';
import { collectErrors } from '../support/page-setup.js';
import { expectGolden, GOLDENS_DIR, openWorld, pinClock, useRenderer } from '../support/renderer.js';

const env = useRenderer();

async function rigPage() {
  const page = await env.newPage();
  const errors = collectErrors(page);
  await pinClock(page);
  return { page, errors };
}

describe('the rig', () => {
  it('opens tw-place in the plain stand-in, logs its load, and draws it as its golden on two runs', async () => {
    for (let run = 0; run < 2; run++) {
      const { page, errors } = await rigPage();
      const { ready } = await openWorld(page, 'tw-place', { pinnedLook: 'midday', weather: 'clear', view: 'plain' });
      expect(ready).toBe(true);
      const rig = await page.evaluate(() => ({ logs: window.__rig.logs, props: window.__rig.props, signals: window.__rig.signals }));
      expect(rig.logs).toContainEqual(expect.stringMatching(/^LOAD tw-place 0\.\dMB ipc=\d+ms$/));
      expect(rig.props).toMatchObject({ fixture: 'tw-place', resolution: '50', pinnedLook: 'midday', weather: 'clear', size: { width: 480, height: 270 } });
      expect(rig.signals).toEqual({ gpu: 'SwiftShader', memory_gb: 8 });
      await expectGolden(page, 'tw-place-plain');
      expect(errors).toEqual([]);
      await page.close();
    }
  });

  it('fails against a golden altered in one 20 × 20 block, and writes the difference', async () => {
    const { page } = await rigPage();
    await openWorld(page, 'tw-place', { pinnedLook: 'midday', weather: 'clear', view: 'plain' });
    const altered = await fs.mkdtemp(path.join(os.tmpdir(), 'goldens-'));
    try {
      const golden = PNG.sync.read(await fs.readFile(path.join(GOLDENS_DIR, 'tw-place-plain.png')));
      for (let y = 100; y < 120; y++) {
        for (let x = 200; x < 220; x++) golden.data.set([255, 0, 255, 255], (y * golden.width + x) * 4);
      }
      await fs.writeFile(path.join(altered, 'tw-place-altered.png'), PNG.sync.write(golden));
      await fs.rm(path.join(resultsDir, 'tw-place-altered-diff.png'), { force: true });
      await expect(expectGolden(page, 'tw-place-altered', 0.001, { goldensDir: altered })).rejects.toThrow(/^tw-place-altered: \d+ pixels \(0\.\d\d %\) differ from the golden, more than the 0\.10 % allowed \(see .*tw-place-altered-diff\.png\)$/);
      const diff = PNG.sync.read(await fs.readFile(path.join(resultsDir, 'tw-place-altered-diff.png')));
      expect([diff.width, diff.height]).toEqual([golden.width, golden.height]);
    } finally {
      await fs.rm(altered, { recursive: true, force: true });
      await page.close();
    }
  });

  it('stops drawing while held, and follows a pushed snapshot', async () => {
    const { page } = await rigPage();
    await openWorld(page, 'tw-arena', { loops: true, view: 'plain' });
    const frames = () => page.evaluate(() => window.__rig.frames);
    await page.evaluate(() => window.__rig.hold(true));
    const held = await frames();
    await page.clock.runFor(500);
    expect(await frames()).toBe(held);
    await page.evaluate(() => window.__rig.hold(false));
    await page.clock.runFor(500);
    expect(await frames()).toBeGreaterThan(held);
    const at = (d) =>
      page.evaluate(async (distance) => {
        window.__rig.push({ self_id: 0, riders: [{ id: 0, distance_m: distance, lane: 0 }] });
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return window.__rig.scene.camera.position.toArray().map((v) => Math.round(v));
      }, d);
    // The arena is ridden in laps, so a lap on is the same place.
    expect(await at(450)).toEqual(await at(50));
    expect(await at(150)).not.toEqual(await at(50));
    await page.close();
  });

  it('shows why a broken world cannot be drawn, and answers ready with false', async () => {
    for (const name of ['broken-4-bytes', 'broken-empty']) {
      const { page } = await rigPage();
      const { ready } = await openWorld(page, name);
      expect(ready, name).toBe(false);
      const shown = await page.getByTestId('world-error').textContent();
      expect(shown, name).toBe(name === 'broken-empty' ? "This route's world could not be read: this world's file was handed to the build worker already" : "This route's world could not be read: not a world file: too short for a header");
      // Nothing of a view is left behind.
      expect(await page.evaluate(() => window.__rig.view), name).toBeNull();
      await page.close();
    }
  });
});

describe('the release bundle', () => {
  it('holds nothing of the rig', async () => {
    const found = [];
    const walk = async (dir) => {
      for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
        const at = path.join(dir, entry.name);
        if (entry.isDirectory()) await walk(at);
        else if ((await fs.readFile(at)).includes('__rig')) found.push(path.relative(webDir, at));
      }
    };
    await walk(path.join(webDir, 'dist'));
    expect(found).toEqual([]);
  });
});
