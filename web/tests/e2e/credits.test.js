import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { ROUTES, openFrame, toHub } from '../support/frame-core.js';

const env = useBrowser();

const CREDITED = ROUTES.map((route) =>
  route.filmed
    ? { ...route, credits: [{ text: 'Landesamt für Vermessung', licence_url: 'https://www.govdata.de/dl-de/by-2-0', dataset_url: 'javascript:alert(1)' }] }
    : route,
);

async function appPane(replies) {
  const opened = await openFrame(env, { replies });
  await toHub(opened.page);
  await opened.page.getByRole('button', { name: 'Settings' }).click();
  await opened.page.locator('.rail [data-category="app"]').click();
  return opened;
}

const articleIds = (page) => page.locator('[data-testid="screen-credits"] article').evaluateAll((all) => all.map((a) => a.dataset.testid));

describe('the credits', () => {
  it('the App pane row opens and closes the credits, asking for the route list', async () => {
    const { page, fake } = await appPane({ list_routes: CREDITED });
    const row = page.getByTestId('licences-row');
    expect(await row.innerText()).toContain('Data licences\nWho made the maps and the terrain');
    await row.click();
    expect(await row.innerText()).toContain('Hide data licences');
    const credits = page.getByTestId('screen-credits');
    await credits.getByTestId('credits-filmed-routes').waitFor();
    expect(await credits.locator('h3').innerText()).toBe('Data licences');
    expect(await articleIds(page)).toEqual(['credits-data-licences', 'credits-filmed-routes', 'credits-fonts', 'credits-flags', 'credits-riders-and-bikes']);
    expect(await credits.getByTestId('credits-filmed-routes').innerText()).toContain('Landesamt für Vermessung: Col de la Forclaz.');
    // Every link leaves in a new window without a referrer; the script address stays text.
    const links = await credits.locator('a').evaluateAll((all) => all.map((a) => [a.getAttribute('href'), a.target, a.rel]));
    expect(links.length).toBeGreaterThanOrEqual(5);
    for (const [href, target, rel] of links) {
      expect(href).toMatch(/^https?:\/\//);
      expect([target, rel]).toEqual(['_blank', 'noreferrer noopener']);
    }
    expect(await credits.getByText('javascript:alert(1)').count()).toBe(1);
    expect(await fake.callsOf('list_routes')).not.toHaveLength(0);
    await credits.scrollIntoViewIfNeeded();
    await env.screenshot(page, 'credits-app-pane');
    await row.click();
    expect(await page.getByTestId('screen-credits').count()).toBe(0);
    expect(await row.innerText()).toContain('Data licences');
    await page.close();
  });

  it('a failed route list leaves no filmed article', async () => {
    const { page } = await appPane({ list_routes: reply.fail('the catalogue could not be read') });
    await page.getByTestId('licences-row').click();
    await page.getByTestId('credits-flags').waitFor();
    expect(await articleIds(page)).toEqual(['credits-data-licences', 'credits-fonts', 'credits-flags', 'credits-riders-and-bikes']);
    await page.close();
  });

  it('in a ride the Graphics pane has the row too', async () => {
    const page = await env.newPage();
    await openHarness(page, env.harness.url);
    await page.evaluate(async () => {
      const { AppState } = await window.harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await window.harness.module('core/settings.svelte.js');
      const store = createSettingsStore({});
      const app = new AppState({ store, bridge: false, desktop: false });
      await window.harness.mount('settings/SettingsPane.svelte', { ...app.slices, store: app.store, category: 'graphics', inRide: true, invoke: async () => [] });
    });
    await page.getByTestId('licences-row').click();
    await page.getByTestId('credits-fonts').waitFor();
    await page.close();
  });
});
