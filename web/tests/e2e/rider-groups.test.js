import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { openFrame, toHub } from '../support/frame-core.js';

const env = useBrowser();
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');
const TRAINER = { id: 'T1', name: 'KICKR Core', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };
const ACCEPTED = { 'kestrun:health-notice': 'accepted' };
const line = (pacer_id, pacer_name, w_per_kg, distance_now_m) => ({
  pacer_id, pacer_name, w_per_kg, route_id: 'arena', route_name: 'Arena', route_total_m: 4200, route_gain_m: 12, lap_duration_s: 420, distance_now_m,
});
const BOARD = [line('kelpin', 'Kelpin', 2.0, 6300), line('tremlo', 'Tremlo', 3.0, 1050)];

async function hub(options = {}) {
  const opened = await openFrame(env, options);
  await toHub(opened.page);
  return opened;
}

describe('the rider room', () => {
  it("shows the rider's name, country and numbers; a changed FTP goes to the core and back to the chip; its doors lead on", async () => {
    const { page, fake } = await hub();
    await page.locator('.rider-chip').click();
    expect(await screenOf(page)).toBe('rider');
    const room = page.getByTestId('screen-rider');
    expect(await page.getByTestId('rider-name').innerText()).toBe('Ana');
    expect(await page.getByTestId('rider-country').innerText()).toBe('Spain');
    expect(await page.getByTestId('rider-signed-in').innerText()).toBe('Signed in as ana');
    expect(await page.getByTestId('rider-weight-source').innerText()).toBe('The default, until you set yours');
    await env.screenshot(page, 'rider-room');

    // Broken input is refused in a sentence and sends nothing.
    const ftp = page.getByTestId('rider-ftp');
    for (const bad of ['abc', '40', '250.5']) {
      await ftp.fill(bad);
      await ftp.press('Enter');
      expect(await room.getByRole('alert').innerText()).toBe('Give an FTP in whole watts, from 50 to 1000.');
    }
    expect(await fake.callsOf('set_rider_numbers')).toEqual([]);

    await ftp.fill('240');
    await ftp.press('Enter');
    expect(await room.getByRole('alert').count()).toBe(0);
    expect(await page.getByTestId('rider-ftp-source').innerText()).toBe('Set by you');
    const weight = page.getByTestId('rider-weight');
    await weight.fill('71,5');
    await weight.press('Tab');
    const sent = (await fake.callsOf('set_rider_numbers')).map(({ args }) => [args.ftp_w, args.rider_kg, args.source]);
    expect(sent).toEqual([[240, null, 'rider'], [null, 71.5, 'rider']]);

    // The doors, each back to the rider room; the progress room returns here on Escape.
    await room.getByRole('button', { name: 'Progress' }).click();
    expect(await screenOf(page)).toBe('progress');
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('rider');
    await room.getByRole('button', { name: 'Kit' }).click();
    expect(await screenOf(page)).toBe('kit');
    await page.keyboard.press('Escape');
    await page.locator('.rider-chip').click();
    await page.getByTestId('screen-rider').getByRole('button', { name: 'Your rides' }).click();
    expect(await screenOf(page)).toBe('rides');
    await page.getByRole('button', { name: '← Hub' }).click();
    expect(await page.locator('.rider-chip').innerText()).toMatch(/FTP 240 W[\s\S]*71\.5 kg|71\.5 kg[\s\S]*FTP 240 W/);
    await page.locator('.rider-chip').click();
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('hub');
    await page.close();
  });

  it('signs out: the session goes and sign-in shows', async () => {
    const { page, fake } = await hub({ replies: { end_sign_in: { state: 'signed_out' } } });
    await page.locator('.rider-chip').click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByTestId('onboarding').waitFor();
    expect(await screenOf(page)).toBe('signin');
    expect(await fake.callsOf('end_sign_in')).toHaveLength(1);
    await page.close();
  });
});

describe('the groups room', () => {
  it("lists the groups out now with the rider's watts and their lap, and starts a group ride with the chosen one", async () => {
    const { page, fake } = await hub({
      extraStorage: ACCEPTED,
      replies: { group_board: BOARD, held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null } },
    });
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').getByRole('button', { name: /With a group/ }).click();
    await page.getByRole('button', { name: 'See all groups' }).click();
    await page.clock.runFor(1100);
    expect(await screenOf(page)).toBe('groups');
    const kelpin = page.getByTestId('group-kelpin');
    // 75 kg at 2.0 W/kg; 6300 m into a 4200 m lap is half way round.
    expect(await kelpin.innerText()).toMatch(/Kelpin[\s\S]*Arena[\s\S]*150 W[\s\S]*2\.0 W\/kg/);
    expect(await kelpin.locator('.lap span').getAttribute('style')).toContain('width: 50%');
    await page.getByTestId('group-tremlo').click();
    expect(await page.getByTestId('group-detail').innerText()).toContain('Tremlo');
    await env.screenshot(page, 'groups-room');
    await page.getByTestId('ride-with-group').click();
    await page.clock.runFor(1100);
    await page.getByTestId('ride-screen').waitFor();
    expect((await fake.callsOf('start_ride')).map((c) => [c.args.route_id, c.args.pacer_id])).toEqual([['arena', 'tremlo']]);
    await page.close();
  });

  it('with an empty board says so', async () => {
    const { page } = await hub();
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').getByRole('button', { name: /With a group/ }).click();
    await page.getByRole('button', { name: 'See all groups' }).click();
    await page.clock.runFor(1100);
    const room = page.getByTestId('screen-groups');
    await room.getByText('No groups are out right now. Ride alone from Roads.').waitFor();
    expect(await room.getByTestId('group-detail').count()).toBe(0);
    await env.screenshot(page, 'groups-room-empty');
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('hub');
    await page.close();
  });
});
