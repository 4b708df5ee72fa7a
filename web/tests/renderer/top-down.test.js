// A picture of each fixture world from straight above, into the test results, for people to look at.

import { expect, it } from 'vitest';
import { FIXTURES } from '../worlds/make-worlds.js';
import { openWorld, pinClock, useRenderer } from '../support/renderer.js';

const env = useRenderer();

it.each(Object.keys(FIXTURES))('draws %s from above', async (name) => {
  const page = await env.newPage();
  await pinClock(page);
  const { ready } = await openWorld(page, name, { camera: 'top', size: '1200x900', resolution: '100' });
  expect(ready).toBe(true);
  await env.screenshot(page.getByTestId('world-canvas'), `top-${name}`);
  await page.close();
});
