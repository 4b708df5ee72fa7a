import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = () => process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export const baseArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// The one sentence a Chromium that would not start is reported with, whatever Playwright's log says.
export function notStarted(err) {
  const first = String(err?.message ?? err).split('\n').find((line) => line.trim() !== '') ?? 'no reason given';
  return new Error(`Chromium (${chromiumPath()}) did not start: ${first.trim().replace(/\.$/, '')}.`);
}

// The Chromium of this test worker, started once by the run (tests/support/chromium-pool.js) and
// shared by the worker's files; null outside such a run (a bench script, a run without the pool).
let shared;
function workerBrowser() {
  shared ??= (async () => {
    const pool = process.env.VITEST_POOL_ID ? (await import('vitest')).inject('chromiumPool') : undefined;
    if (!pool) return null;
    const answer = await fetch(`${pool}/browser/${process.env.VITEST_POOL_ID}`);
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.error);
    return chromium.connect(body.wsEndpoint);
  })();
  return shared;
}

// A browser context with a throwaway profile: { context, newPage(), close() }. In a test run it is a
// fresh context of the worker's Chromium (its storage, cookies and clock its own, closed with it);
// elsewhere, or with `extraArgs` (flags of a whole browser), a Chromium of its own on a profile that
// close() deletes. `contextOptions` go to the browser context (deviceScaleFactor, viewport, …);
// `ignoreHTTPSErrors` lets pages reach the loopback stand-ins that the test certificate authority signs.
export async function launchChromium({ extraArgs = [], contextOptions = {}, ignoreHTTPSErrors = false } = {}) {
  const options = { ...(ignoreHTTPSErrors ? { ignoreHTTPSErrors: true } : {}), ...contextOptions };
  const browser = extraArgs.length === 0 ? await workerBrowser() : null;
  if (browser) {
    const context = await browser.newContext(options);
    let closing;
    return {
      context,
      newPage: () => context.newPage(),
      close: () => (closing ??= context.close()),
    };
  }
  return ownChromium(extraArgs, options);
}

async function ownChromium(extraArgs, options) {
  const userDataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath(),
      headless: true,
      args: [...baseArgs, ...extraArgs],
      ...options,
    });
  } catch (err) {
    await fs.rm(userDataDir, { recursive: true, force: true });
    throw notStarted(err);
  }

  let closing;
  return {
    context,
    newPage: () => context.newPage(),
    close() {
      closing ??= (async () => {
        try {
          await context.close();
        } finally {
          await fs.rm(userDataDir, { recursive: true, force: true });
        }
      })();
      return closing;
    },
  };
}
