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

describe('the structure builders in the page', () => {
  it('build every pavement, paving-texture, chunk and skyline job of the town world identically in the worker and on the main thread, twice', async () => {
    const { page, errors } = await harnessPage();
    const { runs, jobs } = await page.evaluate(async () => {
      const structures = await harness.local('structures.js');
      const out = [];
      for (let run = 0; run < 2; run++) out.push({ worker: await structures.workerDigests(), page: await structures.pageDigests() });
      return { runs: out, jobs: structures.jobs };
    });
    const [first, second] = runs;
    expect(first.worker).toHaveLength(jobs.length);
    jobs.forEach((job, i) => {
      const label = `${job.type} ${JSON.stringify(job.request)}`;
      expect(first.worker[i].none, label).toBeUndefined();
      expect(first.worker[i].error, label).toBeUndefined();
      expect(first.page[i], label).toEqual(first.worker[i]);
      expect(second.worker[i], label).toEqual(first.worker[i]);
      expect(second.page[i], label).toEqual(first.worker[i]);
    });
    // Something of each: both pavement meshes, every paving layer, buildings, the bridge, a turning wheel, a tower per span.
    const scalars = first.worker.map((d) => JSON.parse(d.scalars));
    expect(scalars[0].kinds).toEqual(['pavement', 'apron']);
    expect(scalars[2].depth).toBe(10);
    expect(scalars[3].bridgesDrawn).toEqual([0]);
    expect(scalars[3].turning).toHaveLength(1);
    expect(scalars[5].spans).toHaveLength(3);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('dresses every chunk of tw-place and tw-street alike in the shipped worker and on the main thread, in alpine and berlin', async () => {
    const { page, errors } = await harnessPage();
    const results = await page.evaluate(async () => {
      const structures = await harness.local('structures.js');
      const out = [];
      for (const fixture of ['tw-place', 'tw-street']) {
        for (const vernacular of ['alpine', 'berlin']) {
          const jobs = structures.shippedJobs(fixture, vernacular);
          out.push({ fixture, vernacular, jobs, ...(await structures.shippedDigests(fixture, jobs)) });
        }
      }
      return out;
    });
    for (const { fixture, vernacular, jobs, worker, page: here } of results) {
      expect(jobs.length, `${fixture} in ${vernacular}`).toBeGreaterThan(0);
      jobs.forEach((job, i) => {
        const label = `${fixture} in ${vernacular}, chunk ${job.request.chunk} at ${job.request.detail}`;
        expect(worker[i].error, label).toBeUndefined();
        expect(worker[i].none, label).toBeUndefined();
        expect(here[i], label).toEqual(worker[i]);
        expect(JSON.parse(worker[i].scalars).meshes.length, label).toBeGreaterThan(0);
      });
    }
    // The packs dress differently: berlin's chunks are not alpine's.
    const street = (v) => results.find((r) => r.fixture === 'tw-street' && r.vernacular === v).worker[0];
    expect(street('berlin')).not.toEqual(street('alpine'));
    expect(errors).toEqual([]);
    await page.close();
  });

  it('draws the town\'s pavement and structures over the terrain, and its paving textures as a sheet', async () => {
    const { page, errors } = await harnessPage();
    for (const view of ['above', 'angle', 'street']) {
      const drawn = await page.evaluate(async (v) => (await harness.local('structures-view.js')).showTown({ view: v }), view);
      expect(drawn.triangles, view).toBeGreaterThan(100);
      await env.screenshot(page, `town-${view}`);
    }
    const sheet = await page.evaluate(async () => (await harness.local('structures-view.js')).showPavingSheet());
    expect(sheet).toEqual({ layers: 10, ids: ['setts', 'slabs', 'cobbles', 'asphalt', 'mystery'] });
    await env.screenshot(page, 'town-paving-sheet');
    expect(errors).toEqual([]);
    await page.close();
  });
});
