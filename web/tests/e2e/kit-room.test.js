import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { itemsView, starterOnlyView } from '../support/items-view.js';
import { NOW } from '../support/kit-frame.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

// The progression frame as openKitFrame mounts it (support/kit-frame.js: the options, the paused
// clock at NOW and the held frames), on the file's one harness page.
async function kit(options = {}) {
  const { page, fake, errors } = await shared.open({
    viewport: options.size ?? { width: 1280, height: 860 },
    reducedMotion: options.reduced ? 'reduce' : 'no-preference',
    clock: { install: NOW, pauseAt: new Date(NOW.getTime() + 1000) },
    replies: { items_status: itemsView(), mark_revealed: null, haptic: null, progress_status: { state: 'hidden' }, ...options.replies },
    handlers: options.handlers,
  });
  await page.evaluate(
    async ({ view, props, settings, held }) => {
      // The frames a check before held, let go.
      if (window.unheldFrames) window.requestAnimationFrame = window.unheldFrames;
      if (held) {
        const waiting = [];
        const ask = window.requestAnimationFrame.bind(window);
        window.unheldFrames = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => waiting.push(callback);
        window.drawFrames = () => {
          window.requestAnimationFrame = ask;
          waiting.splice(0).forEach((callback) => ask(callback));
        };
      } else {
        delete window.drawFrames;
      }
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const store = createSettingsStore({});
      if (settings.lastRiderLevelShown) store.setLastRiderLevelShown(settings.lastRiderLevelShown);
      if (settings.vibration === false) store.setVibration(false);
      const app = new AppState({ store, bridge: true, desktop: true });
      app.navigation.screen = 'kit';
      if (settings.kitFocus) app.navigation.kitFocus = settings.kitFocus;
      window.app = app;
      await harness.mount('./KitFrame.svelte', { app, view, ...props }, ['onSeeItem']);
    },
    { view: options.view ?? 'room', props: options.props ?? {}, settings: options.settings ?? {}, held: options.held === true },
  );
  const advance = (ms) => page.clock.runFor(ms);
  // The stage as it stands `ms` on. Software WebGL takes seconds a frame, so the clock runs on
  // with the frames held, and the stage draws that moment's frame alone.
  const drawFrames = async (ms) => {
    const frame = 16;
    if (ms > frame) await page.clock.runFor(ms - frame);
    await page.evaluate(() => window.drawFrames?.());
    await page.clock.runFor(Math.min(ms, frame));
  };
  const played = (voice) => page.evaluate((v) => window.played.filter(([name]) => v === undefined || name === v), voice);
  return { page, fake, errors, advance, played, drawFrames };
}

const roomText = (page) => page.getByTestId('kit-room').innerText();
const openTab = (page, name) => page.getByRole('tab', { name, exact: true }).click();

describe('the rider chip', () => {
  const progress = (level, extra = {}) => ({ state: 'shown', rider_level: level, xp_to_next: 1200, cols: 4250, fraction: 0.4, set_mark: 'pro', ...extra });
  const storedLevel = (page) => page.evaluate(() => window.app.settings.lastRiderLevelShown);

  it('shows the level, XP to go, cols, the ring and the set gem; a first visit stores the level and plays nothing', async () => {
    const { page, advance, played, errors } = await kit({ view: 'chip', props: { progress: progress(3) } });
    await page.getByTestId('rider-progress').waitFor();
    expect(await page.getByTestId('rider-progress').innerText()).toMatch(/Rider level 3\s+1,200 XP to 4\s+4,250 Cols/);
    expect(await page.getByTestId('level-ring').getAttribute('data-fraction')).toBe('0.4');
    expect(await page.getByTestId('set-gem').getAttribute('title')).toBe('Pro set');
    expect(await storedLevel(page)).toBe(3);
    await advance(3000);
    expect(await played()).toEqual([]);
    await env.screenshot(page.locator('.rider-chip'), 'kit-rider-chip');
    expect(errors).toEqual([]);
  });

  it('rolls a stored 3 to a shown 5 at 1,450 ms with the chime, and stores 5 after the glow', async () => {
    const { page, advance, played } = await kit({ view: 'chip', props: { progress: progress(5) }, settings: { lastRiderLevelShown: 3 } });
    const level = page.getByTestId('rider-level');
    await level.waitFor();
    expect(await level.getAttribute('data-level')).toBe('3');
    await advance(1440);
    expect(await level.getAttribute('data-level')).toBe('3');
    await advance(20);
    expect(await level.getAttribute('data-level')).toBe('5');
    expect((await played()).map(([voice]) => voice)).toEqual(['Chime']);
    expect(await storedLevel(page)).toBe(3);
    await advance(900);
    expect(await storedLevel(page)).toBe(5);
  });

  it('rolls at 700 ms under reduced motion, and a lower level changes nothing', async () => {
    const reduced = await kit({ view: 'chip', props: { progress: progress(5) }, settings: { lastRiderLevelShown: 3 }, reduced: true });
    await reduced.page.getByTestId('rider-level').waitFor();
    await reduced.advance(690);
    expect(await reduced.page.getByTestId('rider-level').getAttribute('data-level')).toBe('3');
    await reduced.advance(20);
    expect(await reduced.page.getByTestId('rider-level').getAttribute('data-level')).toBe('5');

    const lower = await kit({ view: 'chip', props: { progress: progress(4, { xp_to_next: null }) }, settings: { lastRiderLevelShown: 6 } });
    await lower.page.getByTestId('rider-level').waitFor();
    expect(await lower.page.getByTestId('rider-progress').innerText()).toContain('Top level');
    await lower.advance(3000);
    expect([await storedLevel(lower.page), await lower.played()]).toEqual([6, []]);
  });
});

describe('the kit room', () => {
  it('opens a slot on its ladder and collects its line; a tab chosen again closes it', async () => {
    const { page, errors } = await kit({ replies: { items_status: itemsView({ level: 4, cols: 1000, owned: ['jersey-alpine-blue'] }) } });
    await page.getByTestId('kit-level').waitFor();
    expect(await page.locator('.head').innerText()).toMatch(/Level 4\s+1,000 Cols/);
    await openTab(page, 'Jersey');
    const lines = await page.locator('.rung').evaluateAll((rungs) => rungs.map((r) => [r.dataset.rarity, r.querySelector('[data-testid=rung-line]').textContent]));
    expect(lines.find(([r]) => r === 'stock')[1]).toBe('Complete');
    expect(lines.find(([r]) => r === 'legend')[1]).toMatch(/^From level \d+$|^Earned by riding$/);
    expect(await page.getByTestId('kit-collected').innerText()).toMatch(/^\d+ of \d+ jerseys collected$/);
    await env.screenshot(page, 'kit-room-jersey-ladder');
    await openTab(page, 'Skin');
    expect(await page.getByTestId('kit-collected').innerText()).toMatch(/skin tones collected$/);
    await openTab(page, 'Skin');
    expect(await page.getByTestId('kit-ladder').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('under a starter-only answer shows the core\'s sentence, prices with "Sign in to buy it." and wearable starters', async () => {
    const { page } = await kit({ replies: { items_status: starterOnlyView() } });
    await page.getByTestId('kit-starter-only').waitFor();
    expect(await page.getByTestId('kit-starter-only').innerText()).toBe("Starter kit only. Can't reach Dovozudi right now (connection refused).");
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="club"]').click();
    await page.locator('[data-item-id="jersey-alpine-blue"]').click();
    expect(await page.getByTestId('kit-plate').innerText()).toMatch(/^250 Cols\s+Sign in to buy it\.$/);
    await page.locator('.rung[data-rarity="stock"]').click();
    expect(await page.locator('[data-item-id="jersey-dovozudi-red"]').getAttribute('data-state')).toMatch(/wearing|owned/);
  });

  it('shows a veiled legend as a silhouette with its line and no price anywhere', async () => {
    const { page } = await kit({ replies: { items_status: itemsView({ level: 2, cols: 300 }) } });
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="legend"]').click();
    const veiled = page.locator('.tile[data-state="veiled"]').first();
    expect(await veiled.innerText()).toContain('???');
    await veiled.click();
    expect(await page.getByTestId('kit-plate').innerText()).toBe('Keep riding to discover this item');
    expect(await page.getByTestId('kit-preview').getAttribute('data-silhouette')).toBe('true');
    const text = await roomText(page);
    expect(text).not.toContain('20,000');
    expect(text).not.toMatch(/Buy for|then [\d,]+ Cols|of [\d,]+ Cols/);
  });

  it('tries an item on and stops on a second press; "Back to yours" returns to the worn kit', async () => {
    const { page } = await kit({ replies: { items_status: itemsView({ level: 4, cols: 100 }) } });
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="club"]').click();
    const tile = page.locator('[data-item-id="jersey-alpine-blue"]');
    expect(await page.getByTestId('kit-hint').innerText()).toBe('Tap any item to try it on');
    await tile.click();
    expect(await page.getByTestId('kit-hint').innerText()).toContain('Trying on Alpine blue');
    expect(await page.getByTestId('kit-preview').getAttribute('data-kit')).toContain('jersey-alpine-blue');
    expect(await page.getByTestId('kit-plate').innerText()).toBe('100 of 250 Cols');
    expect(await page.getByTestId('kit-plate').locator('b').innerText()).toBe('100');
    await tile.click();
    expect(await page.getByTestId('kit-hint').innerText()).toBe('Tap any item to try it on');
    await tile.click();
    await page.getByRole('button', { name: 'Back to yours' }).click();
    expect(await page.getByTestId('kit-preview').getAttribute('data-kit')).not.toContain('jersey-alpine-blue');
  });

  it('a refused purchase keeps the item selected with the directory\'s sentence and the balance', async () => {
    const { page, fake } = await kit({
      replies: {
        items_status: itemsView({ level: 4, cols: 1000 }),
        purchase_item: { state: 'refused', reason: 'insufficient_cols', message: 'You need more cols for that.' },
      },
    });
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="club"]').click();
    await page.locator('[data-item-id="jersey-alpine-blue"]').click();
    await page.getByTestId('kit-buy').click();
    await page.getByTestId('kit-alert').waitFor();
    expect(await page.getByTestId('kit-alert').innerText()).toBe('You need more cols for that.');
    expect(await page.locator('[data-item-id="jersey-alpine-blue"]').getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('kit-cols').innerText()).toBe('1,000 Cols');
    expect((await fake.callsOf('purchase_item')).map((c) => c.args)).toEqual([{ item_id: 'jersey-alpine-blue' }]);
  });

  it('a thrown purchase error shows its text; two presses on Buy send one purchase', async () => {
    let release;
    const { page, fake } = await kit({
      replies: { items_status: itemsView({ level: 4, cols: 1000 }) },
      handlers: { purchase_item: () => new Promise((resolve) => (release = () => resolve(reply.fail("Can't reach Dovozudi right now (timed out).")))) },
    });
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="club"]').click();
    await page.locator('[data-item-id="jersey-alpine-blue"]').click();
    await page.getByTestId('kit-buy').click();
    await page.getByTestId('kit-buy').click({ force: true });
    expect(await page.getByTestId('kit-buy').innerText()).toBe('Buying…');
    await expect.poll(() => typeof release).toBe('function');
    release();
    await page.getByTestId('kit-alert').waitFor();
    expect(await page.getByTestId('kit-alert').innerText()).toBe("Can't reach Dovozudi right now (timed out).");
    expect((await fake.callsOf('purchase_item')).length).toBe(1);
  });

  it('a bought item is worn, revealed and selected, and the balance follows', async () => {
    const owned = itemsView({ level: 4, cols: 1000 }).items.filter((v) => v.owned).map((v) => v.id);
    const { page, advance } = await kit({
      held: true,
      replies: {
        items_status: itemsView({ level: 4, cols: 1000 }),
        purchase_item: { state: 'bought', item_id: 'jersey-alpine-blue', cols: 750, owned: [...owned, 'jersey-alpine-blue'] },
      },
    });
    await openTab(page, 'Jersey');
    await page.locator('.rung[data-rarity="club"]').click();
    await page.locator('[data-item-id="jersey-alpine-blue"]').click();
    await page.getByTestId('kit-buy').click();
    await page.getByTestId('item-reveal').waitFor();
    expect(await page.getByTestId('item-reveal').getAttribute('aria-label')).toBe('New item: Alpine blue');
    expect(await page.getByTestId('kit-cols').innerText()).toBe('750 Cols');
    expect(await page.evaluate(() => window.app.settings.kitChoice.jersey)).toBe('jersey-alpine-blue');
    await advance(3000);
    expect(await page.getByTestId('item-reveal').count()).toBe(0);
    expect(await page.locator('[data-item-id="jersey-alpine-blue"]').getAttribute('data-state')).toBe('wearing');
    expect(await page.locator('[data-item-id="jersey-alpine-blue"]').getAttribute('aria-pressed')).toBe('true');
  });

  it('opens on the item kitFocus names, its slot and rarity, scrolled into view, and clears it', async () => {
    const { page } = await kit({ replies: { items_status: itemsView({ level: 7, cols: 100 }) }, settings: { kitFocus: 'jersey-summit-dots' }, size: { width: 1280, height: 520 } });
    const tile = page.locator('[data-item-id="jersey-summit-dots"]');
    await tile.waitFor();
    expect(await page.locator('.tab[aria-selected="true"]').innerText()).toBe('Jersey');
    expect(await page.locator('.rung.open').getAttribute('data-rarity')).toBe('grand_tour');
    await expect.poll(() => tile.evaluate((el) => { const r = el.getBoundingClientRect(); const box = el.closest('[data-testid=kit-items]').getBoundingClientRect(); return r.top >= box.top && r.bottom <= box.bottom; })).toBe(true);
    expect(await page.evaluate(() => window.app.navigation.kitFocus)).toBeNull();
    await env.screenshot(page.getByTestId('kit-items'), 'kit-room-grand-tour-items');
  });
});

describe('the reveals', () => {
  const fresh = ['jersey-alpine-blue', 'jersey-everesting', 'shorts-bib-navy'];
  const ticksOf = async (played) => (await played('Freehub click')).map(([, , at]) => at);

  it('reveals new club, legend and pro items as club, pro, legend, marking each, the legend waiting for "Put it on"', async () => {
    const { page, fake, advance, played, drawFrames, errors } = await kit({ held: true, replies: { items_status: itemsView({ level: 4, fresh }) } });
    const reveal = page.getByTestId('item-reveal');
    await reveal.waitFor();
    const start = await page.evaluate(() => Math.round(performance.now()));
    expect(await reveal.getAttribute('data-item-id')).toBe('jersey-alpine-blue');
    expect(await reveal.getAttribute('data-kind')).toBe('card');
    await advance(1800);
    expect((await ticksOf(played)).map((at) => at - start)).toEqual([700, 960, 1198, 1414, 1608, 1780]);
    await advance(1200);
    expect(await reveal.getAttribute('data-item-id')).toBe('shorts-bib-navy');
    expect((await fake.callsOf('mark_revealed')).map((c) => c.args.item_id)).toEqual(['jersey-alpine-blue']);
    await advance(4000);
    expect(await reveal.getAttribute('data-item-id')).toBe('jersey-everesting');
    expect(await reveal.getAttribute('data-kind')).toBe('podium');
    const podiumStart = (await played('Freehub click')).length;
    await advance(8000);
    const podium = (await ticksOf(played)).slice(podiumStart);
    expect(podium).toHaveLength(15);
    expect(Math.min(...podium.slice(1).map((at, i) => at - podium[i]))).toBe(90);
    expect(await reveal.getAttribute('data-phase')).toBe('story');
    await drawFrames(300);
    await env.screenshot(page, 'kit-reveal-podium');
    await page.getByRole('button', { name: 'Put it on' }).click();
    await expect.poll(async () => (await fake.callsOf('mark_revealed')).map((c) => c.args.item_id)).toEqual(['jersey-alpine-blue', 'shorts-bib-navy', 'jersey-everesting']);
    expect(await page.evaluate(() => [window.app.settings.kitChoice.jersey, window.app.settings.kitChoice.shorts])).toEqual(['jersey-everesting', 'shorts-bib-navy']);
    expect(await page.evaluate(() => window.app.account.itemsStatus.items.filter((v) => v.new).length)).toBe(0);
    expect(errors).toEqual([]);
  });

  it('Escape after the first still wears and marks the other two; no haptic call with vibration off', async () => {
    const { page, fake, advance } = await kit({ held: true, replies: { items_status: itemsView({ level: 4, fresh }) }, settings: { vibration: false } });
    await page.getByTestId('item-reveal').waitFor();
    await advance(3000);
    expect(await page.getByTestId('item-reveal').getAttribute('data-item-id')).toBe('shorts-bib-navy');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await fake.callsOf('mark_revealed')).map((c) => c.args.item_id)).toEqual(['jersey-alpine-blue', 'shorts-bib-navy', 'jersey-everesting']);
    expect(await page.getByTestId('item-reveal').count()).toBe(0);
    expect(await page.evaluate(() => window.app.settings.kitChoice.jersey)).toBe('jersey-everesting');
    expect(await fake.callsOf('haptic')).toEqual([]);
  });

  it('sends the vibrations when the setting is on, and fades at once under reduced motion', async () => {
    const { page, fake, advance, played } = await kit({ held: true, replies: { items_status: itemsView({ level: 4, fresh: ['jersey-everesting'] }) }, reduced: true });
    const reveal = page.getByTestId('item-reveal');
    await reveal.waitFor();
    expect(await reveal.getAttribute('data-kind')).toBe('fade');
    expect((await played()).map(([voice]) => voice)).toEqual(['Legend sting']);
    await expect.poll(async () => (await fake.callsOf('haptic')).map((c) => c.args.kind)).toEqual(['success']);
    await advance(1200);
    expect(await reveal.count()).toBe(0);
  });
});

describe('the earnings card', () => {
  const EARNED = { xp: 200, cols: 150, boost_xp: 20, ride_ons: 4, capped: false, paused: false, rider_level_before: null, rider_level_after: null, rider_level_reached: null, unlocked: [], feat_items: [] };

  it('counts the figures up to their ends at 1,300, 1,300 and 900 ms, with the notes', async () => {
    const { page, advance } = await kit({ view: 'earned', props: { earned: { state: 'done', ...EARNED, paused: true, capped: true } } });
    await page.getByTestId('earned-kit').waitFor();
    await advance(890);
    expect(await page.getByTestId('earned-cheers').getAttribute('data-done')).toBe('false');
    await advance(30);
    expect(await page.getByTestId('earned-cheers').getAttribute('data-done')).toBe('true');
    expect(await page.getByTestId('earned-xp').getAttribute('data-done')).toBe('false');
    await advance(400);
    expect(await page.getByTestId('earned-xp').getAttribute('data-done')).toBe('true');
    expect(await page.getByTestId('earned-cols').getAttribute('data-done')).toBe('true');
    const text = await page.getByTestId('earned-kit').innerText();
    for (const line of ['200', 'Experience', '150', 'Cols', '4', 'Cheers', '+20 from Cheers', 'Earning paused: power outside human range', 'Daily earning limit reached']) expect(text).toContain(line);
  });

  it('from 2,900 to 3,100 XP shows the medal of level 3 with the unlocked names for 2.3 s, fills the meter and stores 3', async () => {
    const earned = { state: 'done', ...EARNED, rider_level_before: 2, rider_level_after: 3, rider_level_reached: 3, unlocked: [{ id: 'shorts-bib-navy', min_rider_level: 3 }, { id: 'shoe-carbon-black', min_rider_level: 3 }], feat_items: ['jersey-nocturne'] };
    const { page, advance, played } = await kit({
      view: 'earned',
      props: { earned },
      replies: { progress_status: { state: 'shown', rider_level: 3, xp_to_next: 2900, cols: 900, fraction: 100 / 3000, set_mark: null } },
    });
    await page.getByTestId('earned-kit').waitFor();
    expect(await page.getByTestId('earned-banner').innerText()).toBe('Rider level 3');
    await advance(450);
    const medal = page.getByTestId('level-medal');
    await medal.waitFor();
    expect(await medal.innerText()).toMatch(/Rider level\s+3\s+Unlocked · Navy bib · Carbon black/);
    expect(await page.getByTestId('level-meter').getAttribute('data-level')).toBe('2');
    await advance(300);
    await env.screenshot(page, 'kit-earned-medal');
    await advance(2000);
    expect(await page.getByTestId('level-meter').getAttribute('data-width')).toBe('1');
    expect(await page.evaluate(() => window.app.settings.lastRiderLevelShown)).toBeNull();
    await advance(600);
    expect(await medal.count()).toBe(0);
    expect(await page.getByTestId('level-meter').getAttribute('data-level')).toBe('3');
    expect(await page.evaluate(() => window.app.settings.lastRiderLevelShown)).toBe(3);
    expect((await played()).map(([voice]) => voice)).toEqual(['Rocket', 'Burst', 'Rocket', 'Burst', 'Rocket', 'Burst', 'Chime']);
    const cards = await page.getByTestId('unlocked-card').allInnerTexts();
    expect(cards[0]).toMatch(/Unlocked at rider level 3\s+Navy bib\s+Shorts for the next ride/i);
    expect(cards[2]).toMatch(/★ Earned on the bike/i);
    await page.getByTestId('unlocked-card').first().getByRole('button', { name: 'See it in Kit' }).click();
    expect(await page.evaluate(() => harness.calls.map((c) => [c.name, ...c.args]))).toEqual([['onSeeItem', 'shorts-bib-navy']]);
  });

  it('without a progress answer in 1.5 s takes it as hidden and still stores the level', async () => {
    const earned = { state: 'still_counting', ...EARNED, rider_level_before: 2, rider_level_after: 3, rider_level_reached: 3, unlocked: [{ id: 'nowhere', min_rider_level: null }] };
    const { page, advance } = await kit({ view: 'earned', props: { earned }, replies: { progress_status: reply.never() } });
    await page.getByTestId('earned-kit').waitFor();
    await advance(400 + 1500 + 50);
    expect(await page.getByTestId('level-medal').innerText()).toContain('Unlocked · nowhere');
    await advance(2900);
    expect(await page.evaluate(() => window.app.settings.lastRiderLevelShown)).toBe(3);
    expect(await page.getByTestId('unlocked-card').innerText()).toMatch(/^Unlocked\s+nowhere\s+For your kit/i);
  });
});
