import { describe, expect, it } from 'vitest';
import { collectErrors } from '../support/page-setup.js';
import { useBrowser } from '../support/browser-test.js';

const env = useBrowser();

// The generated models drawn by the gallery, plain and in false colour by kit region, with the
// atlases: pictures for a person to look at whenever the generator's output changes.
describe('the avatar model gallery', () => {
  it.each([
    ['plain', 'atlases=frames'],
    ['regions', 'atlases=designs&designs=summit-dots,hoops-azzurro,sash-rosa,chevron-noir,fade-verde,contour,shards,arc-en-ciel,alpine-ridge,dovozudi-classic'],
  ])('draws every model %s', async (view, more) => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    await page.goto(`${env.harness.url}/avatar-gallery.html?view=${view}&${more}`);
    await page.waitForFunction(() => window.__gallery !== undefined);
    const labels = await page.evaluate(() => window.__gallery.ready);
    expect(await page.evaluate(() => window.__gallery.errors)).toEqual([]);
    expect(labels).toHaveLength(18);
    await env.screenshot(page, `avatar-gallery-${view}`, { fullPage: true });
    expect(errors).toEqual([]);
    await page.close();
  });
});
