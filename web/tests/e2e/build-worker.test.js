import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { parse_world } from '../../src/world/worldFile.js';
import { worldDigestBytes } from '../harness/world-digest.js';
import { minimalWorld, writeWorld } from '../ksw/writer.js';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { collectErrors } from '../support/page-setup.js';

const env = useBrowser();

const world = writeWorld(
  minimalWorld({
    terrain: [{ kind: 'near', cells: 2, spacing_m: 20, tile_x: 1, tile_z: -1, heights: [1, 2, 3, 4, 5, 6, 7, 8, 9.5] }],
    terrain_pregrade: [{ kind: 'near', cells: 1, spacing_m: 20, tile_x: 1, tile_z: -1, heights: [0, 0, 0, 0] }],
    centreline: [{ distance_m: 0, x: 0, y: 1, z: 0 }, { distance_m: 40, x: 40, y: 1.5, z: 3 }],
    props: [{ kind: 'broadleaf', x: 3, z: 4, scale: 1.2, surveyed: true }],
    cover: [{ kind: 'near', tile_x: 0, tile_z: 0, cell_m: 5, classes: [4, 4, 2] }],
    pavements: [{ chunk_x: 0, chunk_z: 0, height_step_m: 0.01, points: [{ x_code: 500, z_code: 700, height_code: 9, u: 3, v: 4 }], indices: [0, 0, 0] }],
    distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 4000, trees: [{ x: 100, z: 200, scale: 128, yaw: 3, rank: 1 }] }],
    buildings: [{ use_class: 'house', footprint: [[0, 0], [5, 0], [5, 5]], unseen_walls: [[[0, 0], [5, 0]]] }],
    route: { legs: [{ from_arc_m: 40, to_arc_m: 0, source: 'osm' }] },
  }),
);

// A client in the page, kept on window until the test closes the page; resolves when it settles.
async function settledClient(page, bytes, options) {
  await page.evaluate(
    async ({ bytes, options }) => {
      const { startClient } = await harness.local('world.js');
      window.client = startClient(bytes, options);
    },
    { bytes: Array.from(bytes), options },
  );
  await page.waitForFunction(() => window.client.ready || window.client.failed);
  return page.evaluate(() => ({ ready: window.client.ready, failed: window.client.failed }));
}

async function harnessPage() {
  const page = await env.newPage();
  const errors = collectErrors(page);
  const warnings = [];
  page.on('console', (message) => message.type() === 'warning' && warnings.push(message.text()));
  await openHarness(page, env.harness.url);
  return { page, errors, warnings };
}

describe('the build worker in the page', () => {
  it('answers "ready" for a world file', async () => {
    const { page, errors, warnings } = await harnessPage();
    expect(await settledClient(page, world)).toEqual({ ready: true, failed: false });
    expect(warnings).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('answers "failed" with the reader\'s message for a file too short, and the client gives up', async () => {
    const { page, warnings } = await harnessPage();
    expect(await settledClient(page, world.subarray(0, 7))).toEqual({ ready: false, failed: true });
    expect(warnings).toEqual(['build worker: not a world file: too short for a header — building on the main thread']);
    await page.evaluate(() => window.client.request('terrain:near:1:-1', { type: 'terrain', request: { kind: 'near', tile_x: 1, tile_z: -1 } }));
    expect(await page.evaluate(() => window.client.outstanding)).toBe(0);
    await page.close();
  });

  it('parses the world in the worker exactly as on the main thread', async () => {
    const { page, errors } = await harnessPage();
    expect(await settledClient(page, world, { digestWorker: true, mode: 'give' })).toEqual({ ready: true, failed: false });
    const { inWorker, inPage } = await page.evaluate(async (bytes) => {
      const { pageDigest } = await harness.local('world.js');
      window.client.request('chunk:0:plain', { type: 'chunk', request: { chunk: 0, detail: 'plain', vernacular: 'digest' } });
      let results = [];
      while (results.length === 0) {
        await new Promise((resolve) => setTimeout(resolve, 10));
        results = window.client.take();
      }
      return { inWorker: results[0].delivery?.digest ?? results[0].error, inPage: await pageDigest(bytes) };
    }, Array.from(world));
    const inNode = createHash('sha256').update(worldDigestBytes(parse_world(world, { pregrade: false }))).digest('hex');
    expect(inWorker).toBe(inNode);
    expect(inPage).toBe(inNode);
    expect(errors).toEqual([]);
    await page.close();
  });
});
