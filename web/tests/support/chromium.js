import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const baseArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// Launches the system Chromium with a throwaway profile: { context, newPage(), close() }; close() also deletes the profile.
// `contextOptions` go to the browser context (deviceScaleFactor, viewport, …); `ignoreHTTPSErrors`
// lets pages reach the loopback stand-ins that the test certificate authority signs.
export async function launchChromium({ extraArgs = [], contextOptions = {}, ignoreHTTPSErrors = false } = {}) {
  const userDataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
      headless: true,
      args: [...baseArgs, ...extraArgs],
      ...(ignoreHTTPSErrors ? { ignoreHTTPSErrors: true } : {}),
      ...contextOptions,
    });
  } catch (err) {
    await fs.rm(userDataDir, { recursive: true, force: true });
    throw err;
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
