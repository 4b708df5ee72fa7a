import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { openFrame, toHub } from '../support/frame-core.js';
import { reply } from '../support/fake-core.js';

const env = useBrowser();
const TRAINER = { id: 'T1', name: 'KICKR Core', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };
const BOARD = [{
  pacer_id: 'tremlo', pacer_name: 'Tremlo', w_per_kg: 3.0, route_id: 'arena', route_name: 'Arena', route_total_m: 4200, route_gain_m: 12, lap_duration_s: 420, distance_now_m: 1050,
}];

// The strip's frames, from the flipbook's drawn size and its background's.
async function framesOf(flipbook) {
  return flipbook.evaluate((el) => {
    const s = getComputedStyle(el);
    return Math.round(parseFloat(s.backgroundSize) / parseFloat(s.width));
  });
}

describe('the rider flipbook', () => {
  it('shows the rider pedalling in the rider room, and the same strip in the loading lane of a ride start', async () => {
    const { page } = await openFrame(env, {
      extraStorage: { 'kestrun:health-notice': 'accepted' },
      replies: { group_board: BOARD, held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null }, load_world: reply.never() },
    });
    await toHub(page);
    await page.locator('.rider-chip').click();
    const inRoom = page.getByTestId('screen-rider').getByTestId('rider-flipbook');
    await inRoom.waitFor({ timeout: 90000 });
    expect(await framesOf(inRoom)).toBe(24);
    const strip = await inRoom.evaluate((el) => getComputedStyle(el).backgroundImage);
    await env.screenshot(page.getByTestId('screen-rider').locator('header'), 'rider-room-flipbook');

    await page.getByTestId('screen-rider').getByRole('button', { name: 'Hub' }).click();
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').getByRole('button', { name: /With a group/ }).click();
    await page.getByRole('button', { name: 'See all groups' }).click();
    await page.clock.runFor(1100);
    await page.getByTestId('group-tremlo').click();
    await page.getByTestId('ride-with-group').click();
    await page.clock.runFor(1100);
    const inLane = page.getByTestId('loading-screen').getByTestId('rider-flipbook');
    await inLane.waitFor();
    // Nothing was baked again for the ride start: the lane shows the room's strip.
    expect(await inLane.evaluate((el) => getComputedStyle(el).backgroundImage)).toBe(strip);
    await env.screenshot(page.getByTestId('loading-screen'), 'loading-flipbook');
    await page.close();
  });
});
