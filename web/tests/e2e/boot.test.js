import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from '../support/chromium.js';
import { serveDirectory } from '../support/static-server.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const resultsDir = path.join(webDir, 'test-results');

let server;
let browser;

beforeAll(async () => {
  server = await serveDirectory(path.join(webDir, 'dist'));
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('production bundle', () => {
  it('references its assets from the root with fingerprinted names', async () => {
    const html = await fs.readFile(path.join(webDir, 'dist', 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/src="\/assets\/[\w.-]+-[\w-]{8,}\.js"/);
    // No inline script, so a strict script-src policy can be applied to the page.
    expect(html).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/);

    const assets = await fs.readdir(path.join(webDir, 'dist', 'assets'));
    expect(assets.filter((f) => f.endsWith('.map'))).toEqual([]);
  });

  it('boots in Chromium and shows the product name without errors', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      // Chromium probes /favicon.ico on its own; the desktop shell has no tab to show it in.
      if (new URL(msg.location().url || 'about:blank').pathname === '/favicon.ico') return;
      errors.push(`console: ${msg.text()} (${msg.location().url})`);
    });

    const response = await page.goto(`${server.url}/`, { waitUntil: 'load' });
    expect(response.status()).toBe(200);

    const root = page.locator('[data-mounted="true"]');
    await root.waitFor({ state: 'visible' });
    expect((await root.locator('h1').textContent()).trim()).toBe('Dovozudi');

    await fs.mkdir(resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(resultsDir, 'boot.png') });

    expect(errors).toEqual([]);
    await page.close();
  });
});
