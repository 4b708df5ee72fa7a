// The component harness, built for production and open in Chromium, for the benches that
// measure in the browser. close() ends the browser and the server.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../tests/support/chromium.js';
import { serveDirectory } from '../tests/support/static-server.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export async function openHarness() {
  await build({ configFile: path.join(webDir, 'vite.harness.config.js'), mode: 'production', logLevel: 'warn' });
  const server = await serveDirectory(path.join(webDir, 'dist-harness'));
  const browser = await launchChromium();
  const close = async () => {
    await browser.close();
    await server.close();
  };
  try {
    const page = await browser.newPage();
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    return { page, close };
  } catch (err) {
    await close();
    throw err;
  }
}
