// The browser tests' Chromiums, for vitest's globalSetup: one per test worker, started when the
// worker first asks (the first one at once, so that a Chromium that cannot start ends the run
// before any file), kept for all the worker's files, and stopped by handle when the run ends. Each
// file takes fresh browser contexts of its worker's Chromium (tests/support/chromium.js).
//
// The workers ask a loopback address, provided as "chromiumPool", for GET /browser/<pool id> and
// are answered { wsEndpoint } or, when that Chromium would not start, { error } in one sentence.
// Their threads stay on the processors the run was given (tests/support/own-processors.js).

import http from 'node:http';
import { chromium } from 'playwright-core';
import { baseArgs, chromiumPath, notStarted } from './chromium.js';
import { keepThreadsOnOwnProcessors } from './own-processors.js';

// Started and answered Chromiums by worker, each a promise of its browser server.
function startPool() {
  const servers = new Map();
  const launch = (id) => {
    let started = servers.get(id);
    if (started) return started;
    started = chromium
      .launchServer({ executablePath: chromiumPath(), headless: true, args: baseArgs, host: '127.0.0.1' })
      .then(
        (server) => {
          // A Chromium that went away (it crashed) is started again for the worker's next file.
          server.on('close', () => servers.get(id) === started && servers.delete(id));
          return server;
        },
        (err) => {
          throw notStarted(err);
        },
      );
    servers.set(id, started);
    return started;
  };
  const stop = async () => {
    const all = [...servers.values()];
    servers.clear();
    await Promise.all(
      all.map(async (started) => {
        const server = await started.catch(() => null);
        if (!server) return;
        // close() ends Chromium gracefully and deletes its profile; kill() if it hangs.
        let timer;
        const hung = new Promise((resolve) => (timer = setTimeout(resolve, 10000, 'hung')));
        if ((await Promise.race([server.close(), hung])) === 'hung') await server.kill();
        clearTimeout(timer);
      }),
    );
  };
  return { launch, stop };
}

export default async function setup(project) {
  const pool = startPool();
  const stopPinning = await keepThreadsOnOwnProcessors();
  const control = http.createServer(async (req, res) => {
    const match = /^\/browser\/(\d+)$/.exec(req.url);
    let status = 200;
    let body;
    if (!match || req.method !== 'GET') {
      status = 404;
      body = { error: `no such request: ${req.method} ${req.url}` };
    } else {
      try {
        body = { wsEndpoint: (await pool.launch(Number(match[1]))).wsEndpoint() };
      } catch (err) {
        status = 503;
        body = { error: err.message };
      }
    }
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  try {
    await pool.launch(1);
    await new Promise((resolve, reject) => {
      control.once('error', reject);
      control.listen(0, '127.0.0.1', resolve);
    });
  } catch (err) {
    stopPinning();
    await pool.stop();
    throw err;
  }
  project.provide('chromiumPool', `http://127.0.0.1:${control.address().port}`);
  return async () => {
    await new Promise((resolve) => {
      control.close(resolve);
      control.closeAllConnections();
    });
    stopPinning();
    await pool.stop();
  };
}

// The first worker's Chromium, for set-up that checks it before any file runs.
export async function firstBrowser(project) {
  const pool = project.getProvidedContext().chromiumPool;
  const answer = await fetch(`${pool}/browser/1`);
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error);
  return chromium.connect(body.wsEndpoint);
}
