// The C++ page server (tools/pageserve) in a real browser: the built page runs under the
// policy header it sends, types and fallbacks are as the web view gets them, and inline
// script that the build did not list is blocked.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from '../support/chromium.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const resultsDir = path.join(webDir, 'test-results');
const binary = process.env.PAGESERVE ?? path.resolve(webDir, '../build/ci/bin/pageserve');
const built = existsSync(binary);
if (!built) {
  console.warn(`pageserve tests skipped: ${binary} is not built (cmake --build --preset ci --target pageserve)`);
}

// Starts pageserve on a folder; resolves to { url, stop() } once it prints its address.
function startPageserve(folder) {
  const child = spawn(binary, ['--dir', folder], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    // It compresses the whole built page before it listens: with the generated models
    // and atlases that takes tens of seconds on a small machine.
    const timer = setTimeout(() => reject(new Error(`pageserve did not start:\n${output}`)), 110000);
    const look = (chunk) => {
      output += chunk;
      const match = output.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${match[1]}`);
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`pageserve exited with ${code}:\n${output}`));
    });
  });
  return ready.then((url) => ({
    url,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  }));
}

// A plain GET with optional headers: { status, headers, body (Buffer) }.
function fetchRaw(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      })
      .on('error', reject);
  });
}

// Records every policy violation of the page, before any of its own scripts runs.
async function watchViolations(page) {
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
}

describe.skipIf(!built)('pageserve in Chromium', () => {
  let app;
  let browser;
  let distFiles;

  beforeAll(async () => {
    app = await startPageserve(path.join(webDir, 'dist'));
    browser = await launchChromium();
    distFiles = await fs.readdir(path.join(webDir, 'dist', 'assets'));
  });

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('loads the built page under its policy header and runs its module script', async () => {
    const page = await browser.newPage();
    await watchViolations(page);
    const responses = [];
    page.on('response', (r) => responses.push(r));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    const response = await page.goto(`${app.url}/`, { waitUntil: 'load' });
    expect(response.status()).toBe(200);
    expect(response.headers()['content-type']).toBe('text/html');
    const policy = response.headers()['content-security-policy'];
    expect(policy).toMatch(/^base-uri 'none'; connect-src /);
    expect(policy).toContain("; object-src 'none'; ");
    expect(policy).toContain("; frame-ancestors 'none'; ");
    expect(policy).toContain("; style-src 'self' 'unsafe-inline'; ");
    expect(policy).toMatch(/; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; /);

    await page.locator('[data-mounted="true"]').waitFor({ state: 'attached', timeout: 20000 });
    // The page's own inline style paints black; the main style sheet, loaded under the policy,
    // paints the application's background.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(10, 13, 20)');
    await fs.mkdir(resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(resultsDir, 'pageserve.png') });

    const script = responses.find((r) => /\/assets\/index-[\w-]+\.js$/.test(r.url()));
    expect(script, 'the module script was fetched').toBeDefined();
    expect(script.headers()['content-type']).toBe('text/javascript');
    for (const r of responses.filter((r) => !r.url().endsWith('/'))) {
      expect(r.headers()['content-security-policy'], r.url()).toBeUndefined();
    }
    expect(await page.evaluate(() => window.__violations)).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('answers with the types and fallbacks of the web view', async () => {
    const mainScript = distFiles.find((f) => /^index-[\w-]+\.js$/.test(f));
    const styleSheet = distFiles.find((f) => f.endsWith('.css'));
    const font = distFiles.find((f) => f.endsWith('.woff2'));
    const page = await fs.readFile(path.join(webDir, 'dist', 'index.html'));

    for (const address of ['', '/', '/index.html', '/rooms/kit', '/assets/missing-00000000.js']) {
      const r = await fetchRaw(`${app.url}${address}`);
      expect(r.status, address).toBe(200);
      expect(r.headers['content-type'], address).toBe('text/html');
      expect(r.headers['content-security-policy'], address).toContain("script-src 'self' 'sha256-");
      expect(r.body.equals(page), address).toBe(true);
    }

    const script = await fetchRaw(`${app.url}/assets/${mainScript}?v=1`);
    expect(script.headers['content-type']).toBe('text/javascript');
    expect(script.headers['content-security-policy']).toBeUndefined();
    expect(script.body.equals(await fs.readFile(path.join(webDir, 'dist', 'assets', mainScript)))).toBe(true);

    expect((await fetchRaw(`${app.url}/assets/${styleSheet}`)).headers['content-type']).toBe('text/css');
    const fontFile = await fs.readFile(path.join(webDir, 'dist', 'assets', font));
    const ranged = await fetchRaw(`${app.url}/assets/${font}`, { Range: 'bytes=0-9' });
    expect(ranged.status).toBe(200);
    expect(ranged.headers['content-type']).toBe('application/font-woff');
    expect(ranged.headers['content-range']).toBeUndefined();
    expect(ranged.body.equals(fontFile)).toBe(true);
  });
});

describe.skipIf(!built)('pageserve with an inline script', () => {
  let folder;
  let app;
  let browser;

  beforeAll(async () => {
    folder = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-inline-'));
    // The page's own inline script is part of the build, so its digest is listed and it runs;
    // script text that appears only later, and handler attributes, are not.
    await fs.writeFile(
      path.join(folder, 'index.html'),
      `<!doctype html><html><head><title>inline</title>
<script>window.listedRan = true;</script>
<script src="/inject.js"></script>
</head><body>
<img src="data:," onerror="window.handlerRan = true" alt="">
<div id="status">waiting</div>
</body></html>`,
    );
    await fs.writeFile(
      path.join(folder, 'inject.js'),
      `const s = document.createElement('script');
s.textContent = 'window.injectedRan = true;';
document.head.append(s);
window.externalRan = true;
`,
    );
    app = await startPageserve(folder);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    if (folder) await fs.rm(folder, { recursive: true, force: true });
  });

  it('blocks inline script the build did not list and reports the violation', async () => {
    const page = await browser.newPage();
    await watchViolations(page);
    await page.goto(`${app.url}/`, { waitUntil: 'load' });
    await page.waitForFunction(() => window.__violations.length >= 2);
    const ran = await page.evaluate(() => ({
      listed: window.listedRan === true,
      external: window.externalRan === true,
      injected: window.injectedRan === true,
      handler: window.handlerRan === true,
    }));
    expect(ran).toEqual({ listed: true, external: true, injected: false, handler: false });
    const violations = await page.evaluate(() => window.__violations);
    expect(violations.map((v) => v.blocked)).toEqual(['inline', 'inline']);
    expect(violations.every((v) => v.directive.startsWith('script-src'))).toBe(true);
    await fs.mkdir(resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(resultsDir, 'pageserve-inline.png') });
    await page.close();
  });
});
