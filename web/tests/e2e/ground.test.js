import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { collectErrors } from '../support/page-setup.js';

const env = useBrowser();

async function harnessPage() {
  const page = await env.newPage();
  const errors = collectErrors(page);
  await openHarness(page, env.harness.url);
  return { page, errors };
}

describe('the ground builders in the page', () => {
  it('build every terrain, cover and distant-tree job of the lakeside world identically in the worker and on the main thread, twice', async () => {
    const { page, errors } = await harnessPage();
    const runs = await page.evaluate(async () => {
      const ground = await harness.local('ground.js');
      const out = [];
      for (let run = 0; run < 2; run++) out.push({ worker: await ground.workerDigests(), page: await ground.pageDigests() });
      return { runs: out, jobs: ground.jobs };
    });
    const [first, second] = runs.runs;
    expect(first.worker).toHaveLength(runs.jobs.length);
    runs.jobs.forEach((job, i) => {
      const label = `${job.type} ${JSON.stringify(job.request)}`;
      expect(first.worker[i].none, label).toBeUndefined();
      expect(first.worker[i].error, label).toBeUndefined();
      expect(first.page[i], label).toEqual(first.worker[i]);
      expect(second.worker[i], label).toEqual(first.worker[i]);
      expect(second.page[i], label).toEqual(first.worker[i]);
    });
    // The fixture holds something of each: a cut near tile, holes, cover with stones, trees.
    expect(Object.keys(first.worker[4].arrays).length).toBe(5);
    expect(JSON.parse(first.worker[9].scalars).silhouettes.length).toBe(6);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('draws the terrain and cover of the lakeside world from above and at angles', async () => {
    const { page, errors } = await harnessPage();
    for (const [name, options] of [
      ['above', { view: 'above' }],
      ['above-close', { view: 'above-close' }],
      ['angle', { view: 'angle' }],
      ['angle-holes', { view: 'angle', hide: ['near', 'cover'] }],
      ['close', { view: 'close' }],
      ['quay-dry', { view: 'quay', hide: ['water', 'cover'] }],
    ]) {
      const drawn = await page.evaluate(async (opts) => (await harness.local('ground-view.js')).showGround(opts), options);
      expect(drawn.triangles, name).toBeGreaterThan(100);
      await env.screenshot(page, `ground-${name}`);
    }
    expect(errors).toEqual([]);
    await page.close();
  });
});
