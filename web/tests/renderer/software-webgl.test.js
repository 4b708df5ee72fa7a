// Runs first (vitest.renderer.config.js puts it there): every other renderer test relies on
// Chromium drawing with its software WebGL, whose pictures are the same on every machine.

import { expect, it } from 'vitest';
import { useRenderer } from '../support/renderer.js';

const env = useRenderer();

it('draws with SwiftShader through WebGL 2', async () => {
  const page = await env.newPage();
  await page.goto(`${env.harness.url}/`);
  const gl = await page.evaluate(() => {
    const context = document.createElement('canvas').getContext('webgl2', { antialias: true });
    if (!context) return null;
    const info = context.getExtension('WEBGL_debug_renderer_info');
    return {
      renderer: info ? context.getParameter(info.UNMASKED_RENDERER_WEBGL) : context.getParameter(context.RENDERER),
      loseContext: context.getExtension('WEBGL_lose_context') !== null,
      samples: context.getParameter(context.SAMPLES),
      colorBufferFloat: context.getExtension('EXT_color_buffer_float') !== null,
    };
  });
  await page.close();
  if (!gl || !/SwiftShader/.test(gl.renderer)) {
    throw new Error(`The renderer tests need Chromium's software WebGL 2 (SwiftShader), but this Chromium ${gl ? `draws with ${gl.renderer}` : 'offers no WebGL 2'}.`);
  }
  expect(gl).toEqual({ renderer: expect.stringMatching(/SwiftShader/), loseContext: true, samples: 4, colorBufferFloat: true });
});
