// globalSetup of the renderer tests: the workers' Chromiums (tests/support/chromium-pool.js), and
// before any file runs, the first one held to software WebGL, so that a Chromium drawing any other
// way ends the run in one sentence instead of failing every golden of the files beside it.

import startPool, { firstBrowser } from './chromium-pool.js';
import { notSoftwareWebgl, webglOfPage } from './software-webgl.js';

export default async function setup(project) {
  const stop = await startPool(project);
  let problem;
  try {
    const browser = await firstBrowser(project);
    try {
      const page = await browser.newPage();
      problem = notSoftwareWebgl(await page.evaluate(webglOfPage));
    } finally {
      await browser.close();
    }
  } catch (err) {
    await stop();
    throw err;
  }
  if (problem) {
    await stop();
    throw new Error(problem);
  }
  return stop;
}
