import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { patchLanguages, readStorage, seedStorage } from '../support/page-setup.js';

const env = useBrowser();
const LANGUAGE = 'dovozudi.locale';
const GERMAN_CHUNK = '**/assets/de-*.js';

async function openApp(page) {
  await page.goto(`${env.app.url}/`);
  await page.locator('[data-mounted="true"]').waitFor({ state: 'attached' });
}

const documentLanguage = (page) => page.evaluate(() => document.documentElement.lang);

describe('the page language', () => {
  it.each([
    ['fr-CA then en-US', ['fr-CA', 'en-US'], null, 'fr', 'auto'],
    ['zh-TW', ['zh-TW'], null, 'zh-Hans', 'auto'],
    ['sv alone', ['sv'], null, 'en', 'auto'],
    ['en-US with a stored choice no language has', ['en-US'], 'xx', 'en', 'auto'],
    ['en-US with Polish chosen', ['en-US'], 'pl', 'pl', 'pl'],
  ])('a device speaking %s sets lang %s', async (_, languages, stored, lang, kept) => {
    const page = await env.newPage();
    await patchLanguages(page, languages);
    await seedStorage(page, env.app.url, { [LANGUAGE]: stored });
    await openApp(page);
    expect(await documentLanguage(page)).toBe(lang);
    expect(await readStorage(page, LANGUAGE)).toBe(kept);
    await page.close();
  });

  it('a German catalogue that cannot load leaves English, lang "en" and the stored choice "de"', async () => {
    const page = await env.newPage();
    let asked = 0;
    await page.route(GERMAN_CHUNK, (route) => {
      asked += 1;
      return route.abort();
    });
    await seedStorage(page, env.app.url, { [LANGUAGE]: 'de', 'kestrun:settings': '{"setupDone":true}' });
    await openApp(page);
    expect(asked).toBe(1);
    expect(await documentLanguage(page)).toBe('en');
    expect(await readStorage(page, LANGUAGE)).toBe('de');
    expect(await page.locator('.welcome-back .mark').getAttribute('aria-label')).toBe('Dovozudi');
    await page.close();
  });
});

describe('rich messages', () => {
  it('show a value that looks like markup as text, and the tag as the named element', async () => {
    const page = await env.newPage();
    // The German chunk is answered with a fixture catalogue holding one rich message.
    await page.route(GERMAN_CHUNK, (route) =>
      route.fulfill({
        contentType: 'text/javascript',
        body: 'export default { "hub.fixture_rich": "Hallo {name}, <b>fahr mit {name}</b>!" };',
      }),
    );
    await seedStorage(page, env.harness.url, { [LANGUAGE]: 'de' });
    await openHarness(page, env.harness.url);
    const name = '<img src=x onerror="window.__ran = true">';
    await page.evaluate(
      (params) => harness.mount('core/RichMessage.svelte', { key: 'hub.fixture_rich', params, tags: { b: { el: 'strong', attrs: { class: 'em' } } } }),
      { name },
    );
    const shown = await page.evaluate(() => ({
      text: document.getElementById('app').textContent,
      strong: document.querySelector('#app strong.em')?.textContent,
      images: document.querySelectorAll('#app img').length,
      ran: window.__ran === true,
    }));
    expect(shown).toEqual({ text: `Hallo ${name}, fahr mit ${name}!`, strong: `fahr mit ${name}`, images: 0, ran: false });
    await page.close();
  });
});
