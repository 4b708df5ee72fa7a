import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { resultsDir } from '../support/browser-test.js';
import { itemsView } from '../support/items-view.js';
import { openKitFrame } from '../support/kit-frame.js';
import { expectPictureGolden, useRenderer } from '../support/renderer.js';

const env = useRenderer();
// Small pages: every frame of the stage is drawn in software.
const SIZE = { width: 960, height: 640 };
const TOLERANCE = 0.02;

// Waits, on the page's own time, until every stage on the page has its rider.
async function ridersDrawn(page) {
  await page.waitForFunction(() => {
    const previews = [...document.querySelectorAll('[data-testid="kit-preview"]')];
    return previews.length > 0 && previews.every((p) => p.dataset.ready === 'true');
  }, null, { timeout: 60000 });
}

// The picture, also kept in the test results to look at.
async function shot(target, name) {
  await fs.mkdir(resultsDir, { recursive: true });
  return target.screenshot({ animations: 'disabled', path: path.join(resultsDir, `${name}.png`) });
}

describe('the kit room and the reveals as the rider sees them', () => {
  it('draws the stage with the rider trying on a club jersey', async () => {
    const { page, errors, drawFrames } = await openKitFrame(env, { size: SIZE, held: true, replies: { items_status: itemsView({ level: 4, cols: 100 }) } });
    await page.getByTestId('kit-level').waitFor();
    await page.getByRole('tab', { name: 'Jersey', exact: true }).click();
    await page.locator('.rung[data-rarity="club"]').click();
    await page.locator('[data-item-id="jersey-alpine-blue"]').click();
    await drawFrames(1500);
    expect(await page.getByTestId('kit-preview').getAttribute('data-ready')).toBe('true');
    await expectPictureGolden(await shot(page.locator('.stand'), 'kit-room-stage'), 'kit-room-stage', TOLERANCE);
    expect(errors).toEqual([]);
  });

  it('shows a club item on its flipped card over the rider', async () => {
    const { page, errors, advance, drawFrames } = await openKitFrame(env, { size: SIZE, held: true, replies: { items_status: itemsView({ level: 4, fresh: ['jersey-alpine-blue'] }) } });
    const reveal = page.getByTestId('item-reveal');
    await reveal.waitFor();
    await ridersDrawn(page);
    await advance(1500);
    // Past the last tick, before the card dissolves.
    await drawFrames(350);
    expect([await reveal.getAttribute('data-kind'), await reveal.getAttribute('data-phase')]).toEqual(['card', 'flip']);
    await expectPictureGolden(await shot(page, 'kit-reveal-card'), 'kit-reveal-card', TOLERANCE);
    expect(errors).toEqual([]);
  });

  it('shows a legend on the podium with its story and "Put it on"', async () => {
    const { page, errors, advance, drawFrames } = await openKitFrame(env, { size: SIZE, held: true, replies: { items_status: itemsView({ level: 4, fresh: ['jersey-everesting'] }) } });
    const reveal = page.getByTestId('item-reveal');
    await reveal.waitFor();
    await ridersDrawn(page);
    await advance(8000);
    await drawFrames(500);
    expect([await reveal.getAttribute('data-kind'), await reveal.getAttribute('data-phase')]).toEqual(['podium', 'story']);
    await expectPictureGolden(await shot(page, 'kit-reveal-podium'), 'kit-reveal-podium', TOLERANCE);
    expect(errors).toEqual([]);
  });
});
