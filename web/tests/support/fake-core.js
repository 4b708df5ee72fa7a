// A scripted core for browser tests: puts the shell's bridge objects into a page before any of its
// scripts run, answers commands from canned replies or Node handlers, and fails the test when the
// page sends argument keys other than the command table's.

import { onTestFinished } from 'vitest';
import { COMMANDS } from './command-table.js';
import { installFakeShell } from './fake-shell.js';

// Reply forms for canned replies and handler results.
export const reply = Object.freeze({
  ok: (value) => ({ value }),
  fail: (value) => ({ reject: value }),
  bytes: (data) => ({ bytes: Buffer.from(data).toString('base64') }),
  never: () => ({ never: true }),
  after: (ms, then) => ({ afterMs: ms, then: asReply(then) }),
});

function isReplyForm(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    ['value', 'reject', 'bytes', 'never', 'afterMs'].some((key) => Object.hasOwn(value, key)) &&
    Object.keys(value).every((key) => ['value', 'reject', 'bytes', 'never', 'afterMs', 'then'].includes(key))
  );
}

function asReply(value) {
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) return reply.bytes(new Uint8Array(value));
  return isReplyForm(value) ? value : reply.ok(value);
}

// Options: variant 'public' (both objects, the default) or 'internal' (only the internal bridge);
// replies { name: value or reply form }; handlers { name: async (args, options) => value or reply form };
// dialogPath (the dialog's answer, default null); holdListens (listens complete on releaseListens);
// fullscreen (the window's starting state); windowFails (every window operation rejects).
export async function installFakeCore(page, options = {}) {
  const { variant = 'public', replies = {}, handlers = {}, dialogPath = null } = options;
  const violations = [];
  const config = {
    variant,
    table: COMMANDS,
    replies: Object.fromEntries(Object.entries(replies).map(([name, value]) => [name, asReply(value)])),
    handled: Object.keys(handlers),
    dialogPath,
    holdListens: options.holdListens === true,
    fullscreen: options.fullscreen === true,
    windowFails: options.windowFails === true,
  };

  await page.exposeBinding('__fakeCoreHandle', async (_source, name, args, callOptions) => {
    try {
      return asReply(await handlers[name](args, callOptions));
    } catch (err) {
      violations.push(`handler of ${name} threw: ${err?.stack ?? err}`);
      return reply.fail(`fake core: the handler of ${name} threw`);
    }
  });
  await page.exposeBinding('__fakeCoreViolation', (_source, text) => {
    violations.push(text);
  });
  const hooks = `{
    handle: (name, args, options) => window.__fakeCoreHandle(name, args, options),
    violation: (text) => { window.__fakeCoreViolation(text); },
  }`;
  await page.addInitScript({
    content: `(${installFakeShell.toString()})(window, ${JSON.stringify(config)}, ${hooks});`,
  });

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
  };
  try {
    onTestFinished(() => fake.verify());
  } catch {
    // Installed outside a running test: the caller verifies.
  }
  return fake;
}
