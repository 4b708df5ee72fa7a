import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore, reply } from '../support/fake-core.js';

const env = useBrowser();

// The release policy forbids eval, so each step loads the page's own bridge module itself:
// page.evaluate(async (bridgePath) => (await harness.module(bridgePath)).…, BRIDGE).
const BRIDGE = 'core/bridge.js';

async function harnessPage(fakeOptions) {
  const page = await env.newPage();
  const fake = fakeOptions === undefined ? null : await installFakeCore(page, fakeOptions);
  await openHarness(page, env.harness.url);
  return { page, fake };
}

describe('the bridge in the page, against the fake core', () => {
  it.each([
    ['public', 'public'],
    ['internal', 'internal'],
  ])('with the %s variant calls go to the %s object', async (variant, via) => {
    const { page, fake } = await harnessPage({ variant, replies: { list_routes: [{ id: 'alpe' }] } });
    expect(await page.evaluate(async (p) => (await harness.module(p)).invokeCommand('list_routes'), BRIDGE)).toEqual([{ id: 'alpe' }]);
    expect(await page.evaluate(async (p) => (await harness.module(p)).invokeCommand('nope').catch((e) => e), BRIDGE)).toBe('Command nope not found');
    expect((await fake.calls()).map((call) => call.via)).toEqual([via, via]);
    await page.close();
  });

  it('without a bridge rejects with the error naming the command, and machine_signals answers null', async () => {
    const { page } = await harnessPage();
    const result = await page.evaluate(async (p) => {
      const b = await harness.module(p);
      return {
        error: await b.invokeCommand('list_routes').catch((e) => e.message),
        signals: await b.machineSignals(),
        available: b.bridgeAvailable(),
      };
    }, BRIDGE);
    expect(result.error).toMatch(/^No bridge is available to call "list_routes"/);
    expect(result).toMatchObject({ signals: null, available: false });
    await page.close();
  });

  it('answers from a Node handler, raw bytes included', async () => {
    const seen = [];
    const { page, fake } = await harnessPage({
      handlers: {
        load_world: async (args) => {
          seen.push(args);
          return new Uint8Array(1_200_000);
        },
      },
    });
    expect(await page.evaluate(async (p) => (await (await harness.module(p)).loadWorld('alpe')).byteLength, BRIDGE)).toBe(1_200_000);
    expect(seen).toEqual([{ route_id: 'alpe' }]);
    const [log] = await fake.callsOf('log_frame_stats');
    expect(log.args.line).toMatch(/^LOAD alpe 1\.2MB ipc=\d+ms$/);
    await page.close();
  });

  it('delivers emitted events to a subscriber, and a stop before the listen completed leaves none', async () => {
    const { page, fake } = await harnessPage({ holdListens: true });
    await page.evaluate(async (p) => {
      const b = await harness.module(p);
      window.received = [];
      window.stopEarly = b.events.heldShifter.subscribe((payload) => window.received.push(['early', payload]));
      window.stopEarly();
      b.events.heldShifter.subscribe((payload) => window.received.push(['kept', payload]));
    }, BRIDGE);
    expect(await fake.releaseListens()).toBe(2);
    expect(await fake.listenerCount('held_shifter')).toBe(1);
    expect(await fake.emit('held_shifter', { id: 'click', name: 'Zwift Click' })).toBe(1);
    expect(await page.evaluate(() => window.received)).toEqual([['kept', { id: 'click', name: 'Zwift Click' }]]);
    await page.close();
  });

  it.each([
    [null, null],
    ['/home/rider/Morning.fit', '/home/rider/Morning.fit'],
  ])('the file dialog answering %j gives %j', async (dialogPath, expected) => {
    const { page } = await harnessPage({ dialogPath });
    expect(await page.evaluate(async (p) => (await harness.module(p)).chooseRideFile(), BRIDGE)).toBe(expected);
    await page.close();
  });

  it('records window operations and reports argument keys the table does not know', async () => {
    const { page, fake } = await harnessPage({ replies: { load_world: reply.bytes([]) } });
    expect(await page.evaluate(async (p) => (await harness.module(p)).toggleFullscreen(), BRIDGE)).toBe(true);
    expect((await fake.windowOps()).map((op) => op.op)).toEqual(['is_fullscreen', 'set_fullscreen']);
    const refused = await page.evaluate(async (p) => (await harness.module(p)).invokeCommand('load_world', { route: 'alpe' }).catch((e) => e), BRIDGE);
    expect(refused).toMatch(/load_world takes the keys \[route_id\] but was sent \[route\]/);
    expect(fake.violations).toHaveLength(1);
    fake.violations.length = 0; // seen here on purpose; the check after the test stays quiet
    await page.close();
  });
});
