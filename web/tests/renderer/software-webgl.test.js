// Runs first (vitest.renderer.config.js puts it there): every other renderer test relies on
// Chromium drawing with its software WebGL, whose pictures are the same on every machine.

import { expect, it } from 'vitest';
import { useRenderer } from '../support/renderer.js';
import { notSoftwareWebgl, webglOfPage } from '../support/software-webgl.js';

const env = useRenderer();

it('draws with SwiftShader through WebGL 2', async () => {
  const page = await env.newPage();
  await page.goto(`${env.harness.url}/`);
  const gl = await page.evaluate(webglOfPage);
  await page.close();
  const problem = notSoftwareWebgl(gl);
  if (problem) throw new Error(problem);
  expect(gl).toEqual({ renderer: expect.stringMatching(/SwiftShader/), loseContext: true, samples: 4, colorBufferFloat: true });
});
