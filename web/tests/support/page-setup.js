// What a browser test sets up around a page: seeded or throwing storage, the device's languages,
// pinned machine signals, the errors the page reports, a clock paused at a set moment, and the end
// of the animations under way.

// How long a check waits for a page to load and mount: over 30 s on a loaded two-core machine.
export const LOAD_MS = 50_000;

// Writes local storage for the server's origin before the page under test first loads.
// A value that is not text is stored as its JSON; null removes the key.
export async function seedStorage(page, origin, entries) {
  // A blank page of the same origin, answered by the test itself, so no app code runs while seeding.
  const blank = `${origin}/__seed__`;
  await page.route(blank, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html>' }));
  await page.goto(blank);
  await page.unroute(blank);
  await page.evaluate((items) => {
    localStorage.clear();
    for (const [key, value] of items) {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    }
  }, Object.entries(entries).map(([key, value]) => [key, value === null || typeof value === 'string' ? value : JSON.stringify(value)]));
}

export function readStorage(page, key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

// Every use of local storage throws, as in a web view that refuses it.
export async function throwingStorage(page) {
  await page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('storage is refused', 'SecurityError');
      },
    });
  });
}

export async function patchLanguages(page, languages) {
  await page.addInitScript((list) => {
    Object.defineProperty(Navigator.prototype, 'languages', { configurable: true, get: () => [...list] });
    Object.defineProperty(Navigator.prototype, 'language', { configurable: true, get: () => list[0] ?? '' });
  }, languages);
}

// Pins what the page reads of its machine: cores, device memory in GB, and the WebGL renderer name
// (gpu null: no WebGL at all). Each WebGL context released through its lose-context extension is counted.
export async function pinMachine(page, { cores, memoryGb, gpu } = {}) {
  await page.addInitScript(
    ({ cores, memoryGb, gpu, pinGpu }) => {
      if (cores !== undefined) Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { configurable: true, get: () => cores });
      if (memoryGb !== undefined) Object.defineProperty(Navigator.prototype, 'deviceMemory', { configurable: true, get: () => memoryGb });
      window.__releasedContexts = 0;
      if (!pinGpu) return;
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
        if (kind !== 'webgl' && kind !== 'webgl2') return original.call(this, kind, ...rest);
        if (gpu === null) return null;
        const UNMASKED_RENDERER_WEBGL = 0x9246;
        return {
          RENDERER: 0x1f01,
          getExtension(name) {
            if (name === 'WEBGL_debug_renderer_info') return { UNMASKED_RENDERER_WEBGL };
            if (name === 'WEBGL_lose_context') return { loseContext: () => (window.__releasedContexts += 1) };
            return null;
          },
          getParameter: (parameter) => (parameter === UNMASKED_RENDERER_WEBGL || parameter === 0x1f01 ? gpu : null),
        };
      };
    },
    { cores, memoryGb, gpu: gpu ?? null, pinGpu: gpu !== undefined },
  );
}

// Page errors and console errors, without Chromium's own favicon probe.
export function collectErrors(page) {
  const errors = [];
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (new URL(msg.location().url || 'about:blank').pathname === '/favicon.ico') return;
    errors.push(`console: ${msg.text()} (${msg.location().url})`);
  });
  return errors;
}

// Holds every request matching the pattern until release() lets them through.
export async function holdRequests(page, pattern) {
  const held = [];
  let releasing = false;
  await page.route(pattern, (route) => (releasing ? route.continue() : held.push(route)));
  return {
    count: () => held.length,
    async release() {
      releasing = true;
      await Promise.all(held.splice(0).map((route) => route.continue()));
    },
  };
}

// Resolves once the page's finite CSS animations under way (an entrance, a card rising into its
// place) have ended. They run on the page's real time, which the pinned clock does not hold: a
// click while one runs can land where its target stood a moment before.
export function animationsEnded(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().iterations !== Infinity)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
}

// Pauses the page's clock at `moment` (a Date). On a loaded machine the page can run past the
// moment before the pause reaches it: Playwright then refuses to go back, but has paused the
// clock where it stood, and the page's date is set back to the moment.
export async function pauseAt(page, moment) {
  try {
    await page.clock.pauseAt(moment);
  } catch (err) {
    if (!/to the past/.test(String(err?.message))) throw err;
    await page.clock.setSystemTime(moment);
  }
}

// Pauses the page's clock `ms` ahead of the page's now.
export async function pauseSoon(page, ms = 100) {
  await pauseAt(page, new Date((await page.evaluate(() => Date.now())) + ms));
}

// Sets the page's clock to `start` and pauses it at `moment`.
export async function pauseClockAt(page, start, moment) {
  await page.clock.install({ time: start });
  await pauseAt(page, moment);
}
