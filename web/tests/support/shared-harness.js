// One component-harness page that a test file's checks take turns on. Loading the harness and
// the front end's modules costs more than most checks themselves, so the page loads once and
// each check gets it back as a fresh page would be: nothing mounted, its own scripted core,
// cleared storage, the load-time language, its own viewport, media, clock and error list.
//
//   const shared = sharedHarness(env, { setup: (page) => page.route(...) });
//   const { page, fake, errors } = await shared.open({ replies, handlers, clock: { install, pauseAt } });
//
// `fake` answers as the one installFakeCore gives. Modules keep their own state across checks
// (a hash in flight, a loaded catalogue): a check that leaves such state behind, or needs the
// page before its first load, asks for a page of its own with `own: true`.

import { afterAll, onTestFinished } from 'vitest';
import { openHarness } from './browser-test.js';
import { COMMANDS } from './command-table.js';
import { reply } from './fake-core.js';
import { installFakeShell } from './fake-shell.js';
import { pauseClockAt, pauseSoon } from './page-setup.js';

function isReplyForm(value) {
  const keys = ['value', 'reject', 'bytes', 'never', 'afterMs'];
  return (
    value !== null &&
    typeof value === 'object' &&
    keys.some((key) => Object.hasOwn(value, key)) &&
    Object.keys(value).every((key) => [...keys, 'then'].includes(key))
  );
}

function asReply(value) {
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) return reply.bytes(new Uint8Array(value));
  return isReplyForm(value) ? value : reply.ok(value);
}

function shellConfig({ variant = 'public', replies = {}, handlers = {}, dialogPath = null, holdListens, fullscreen, windowFails }) {
  return {
    variant,
    table: COMMANDS,
    replies: Object.fromEntries(Object.entries(replies).map(([name, value]) => [name, asReply(value)])),
    handled: Object.keys(handlers),
    dialogPath,
    holdListens: holdListens === true,
    fullscreen: fullscreen === true,
    windowFails: windowFails === true,
  };
}

// The page's side: the fake shell made again for each check. Its hooks carry the check's
// number, so a call that a gone check's component still makes is answered by that check's
// handlers, never by the next one's. Each handler answer the page has been given is counted by
// command, for checks that wait until a late answer has arrived.
function hooksFor(generation) {
  const answered = {};
  window.__sharedCoreAnswered = answered;
  return {
    handle: (name, args, options) =>
      window.__sharedCoreHandle(generation, name, args, options).finally(() => {
        answered[name] = (answered[name] ?? 0) + 1;
      }),
    violation: (text) => {
      window.__sharedCoreViolation(generation, text);
    },
  };
}

const resettableShell = `(() => {
  const install = ${installFakeShell.toString()};
  const hooksFor = ${hooksFor.toString()};
  window.__sharedCoreReset = (generation, config) => install(window, config, hooksFor(generation));
})();`;

// Resolves once the page has run a few tasks of its own: what was delivered to it before (a
// reply, an event) has been taken and its promises and effects have settled. Message tasks, so
// that a paused page clock does not hold them.
export function afterTasks(page, tasks = 3) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        let left = n;
        channel.port1.onmessage = () => (--left > 0 ? channel.port2.postMessage(0) : resolve());
        channel.port2.postMessage(0);
      }),
    tasks,
  );
}

// options: setup(page) runs once on each page made, before the harness loads (routes every
// check of the file wants); viewport is the checks' default.
export function sharedHarness(env, { setup = async () => {}, viewport = { width: 1400, height: 900 } } = {}) {
  // Each check by its number: its handlers, its command-table breaks, its errors.
  const checks = new Map();
  let generation = 0;
  let shared = null;

  // A kept page starts with a core of no replies, which each check replaces; a page of one
  // check's own has that check's core from the start, and again after a reload.
  async function makePage({ kept, generation: first, config = shellConfig({}) }) {
    const page = await env.newPage();
    // Errors while the harness loads belong to the check the page is made for.
    const state = { page, clockInstalled: false, current: first, closeForGood: page.close.bind(page) };
    if (kept) {
      // The file's page outlives each check: the sweep of pages after a check leaves it
      // alone, and the file closes it at its end.
      page.close = async () => {};
    }
    const check = () => checks.get(state.current);
    page.on('pageerror', (err) => {
      check()?.errors.push(`pageerror: ${err.message}`);
      check()?.pageErrors.push(String(err));
    });
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      if (new URL(msg.location().url || 'about:blank').pathname === '/favicon.ico') return;
      check()?.errors.push(`console: ${msg.text()} (${msg.location().url})`);
    });
    await page.exposeBinding('__sharedCoreHandle', async (_source, from, name, args, callOptions) => {
      const owner = checks.get(from);
      try {
        return asReply(await owner.handlers[name](args, callOptions));
      } catch (err) {
        owner?.violations.push(`handler of ${name} threw: ${err?.stack ?? err}`);
        return reply.fail(`fake core: the handler of ${name} threw`);
      }
    });
    await page.exposeBinding('__sharedCoreViolation', (_source, from, text) => {
      checks.get(from)?.violations.push(text);
    });
    await page.addInitScript({ content: resettableShell });
    await page.addInitScript(([generation, config]) => window.__sharedCoreReset(generation, config), [first, config]);
    await setup(page);
    return state;
  }

  afterAll(async () => {
    await shared?.closeForGood().catch(() => {});
  });

  // options: the installFakeCore options (replies, handlers, variant, dialogPath, holdListens,
  // fullscreen, windowFails); viewport; reducedMotion; clock: null for the page's own time,
  // { install } for a clock that runs from that moment, with pauseAt for one that stops there
  // (after the harness has loaded, as on a page of its own; a number: that many ms after the
  // page's now), or { fixed } for a time that stands still; bridge: false for a page without the
  // shell's objects; own: a page for this check alone (one it may reload).
  async function open({ own = false, viewport: size = viewport, reducedMotion = 'no-preference', clock = null, bridge = true, ...core } = {}) {
    generation += 1;
    const check = { handlers: core.handlers ?? {}, violations: [], errors: [], pageErrors: [] };
    checks.set(generation, check);
    const config = bridge ? shellConfig(core) : null;
    let state;
    let fresh = own;
    if (own) {
      state = await makePage({ kept: false, generation, config: config ?? shellConfig({}) });
    } else {
      if (shared === null || shared.page.isClosed()) {
        shared = await makePage({ kept: true, generation });
        fresh = true;
      }
      state = shared;
    }
    const { page } = state;
    await page.setViewportSize(size);
    // Always set: a check may have changed the media itself.
    await page.emulateMedia({ reducedMotion });
    if (clock?.install) await page.clock.install({ time: clock.install });
    else if (clock?.fixed) await page.clock.setFixedTime(clock.fixed);
    if (fresh) {
      await openHarness(page, env.harness.url);
      // The clock ran on while the page loaded, on a loaded machine for seconds: from its moment
      // again, so that a pause a moment after it is still ahead.
      if (clock?.install) await page.clock.install({ time: clock.install });
      // The page as it stands loaded, for each check to start from again.
      await page.evaluate(() => {
        const attributes = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
        const app = document.getElementById('app');
        window.__sharedLoaded = { html: attributes(document.documentElement), body: attributes(document.body), app: attributes(app) };
      });
    }

    state.current = generation;
    await page.mouse.move(0, 0);
    await page.evaluate(
      async ({ generation, config }) => {
        harness.unmount();
        harness.calls.length = 0;
        document.activeElement?.blur?.();
        const app = document.getElementById('app');
        for (const node of [...document.body.childNodes]) if (node !== app) node.remove();
        app.replaceChildren();
        const restore = (el, loaded) => {
          for (const { name } of [...el.attributes]) if (!(name in loaded)) el.removeAttribute(name);
          for (const [name, value] of Object.entries(loaded)) el.setAttribute(name, value);
        };
        restore(document.documentElement, window.__sharedLoaded.html);
        restore(document.body, window.__sharedLoaded.body);
        restore(app, window.__sharedLoaded.app);
        window.scrollTo(0, 0);
        localStorage.clear();
        sessionStorage.clear();
        if (config) window.__sharedCoreReset(generation, config);
        else for (const name of ['__dovozudiShell', '__dovozudiBridge', '__fakeCore']) delete window[name];
        const { setLanguage, storedLanguageChoice } = await harness.module('core/locale.svelte.js');
        await setLanguage(storedLanguageChoice());
      },
      { generation, config },
    );

    if (clock?.install || clock?.fixed) {
      state.clockInstalled = true;
      if (typeof clock.pauseAt === 'number') await pauseSoon(page, clock.pauseAt);
      // From its moment again: the reset above, and on a fresh page the harness's load, can
      // have carried the page's time past the pause.
      else if (clock.pauseAt) await pauseClockAt(page, clock.install, clock.pauseAt);
      else await page.clock.resume();
    } else if (state.clockInstalled) {
      // Once a clock is in the page it stays; a check on the page's own time gets it running.
      await page.clock.resume();
    }

    const { violations, errors, pageErrors } = check;
    const fake = {
      violations,
      verify() {
        if (violations.length > 0) throw new Error(`the page broke the command table:\n${violations.join('\n')}`);
      },
      calls: () => page.evaluate(() => window.__fakeCore.calls),
      callsOf: async (name) => (await fake.calls()).filter((call) => call.name === name),
      windowOps: () => page.evaluate(() => window.__fakeCore.windowOps),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]),
      releaseListens: () => page.evaluate(() => window.__fakeCore.releaseListens()),
      listenerCount: (event) => page.evaluate((e) => window.__fakeCore.listenerCount(e ?? undefined), event ?? null),
      setReply: (name, value) => page.evaluate(([n, r]) => window.__fakeCore.setReply(n, r), [name, asReply(value)]),
      // How many answers of the handler of `name` the page has been given.
      answered: (name) => page.evaluate((n) => window.__sharedCoreAnswered[n] ?? 0, name),
    };
    onTestFinished(async () => {
      // The check's component goes with the check, so nothing of it runs on into the next.
      if (!own) await page.evaluate(() => harness.unmount()).catch(() => {});
      fake.verify();
    });
    // errors: page errors and console errors, as collectErrors gathers them; pageErrors: the
    // page's uncaught errors alone.
    return { page, fake, errors, pageErrors };
  }

  return { open };
}
