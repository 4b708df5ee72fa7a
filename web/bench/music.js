// Offline render times of the music in Chromium, to hold against the player's 4 s look-ahead:
//   node web/bench/music.js
// Renders, for a few tunes, the loop and the song's sections at 48000 Hz on the component harness.

import { openHarness } from './harnessPage.js';

const TUNES = ['Afterglow', 'Climb', 'Rush', 'Dawn'];
const RUNS = 3;

const { page, close } = await openHarness();
try {
  const rows = await page.evaluate(
    async ([names, runs]) => {
      const { LoopRender, SectionRender } = await window.harness.module('music/render.js');
      const { TUNES: all } = await window.harness.module('music/catalogue.js');
      const rate = 48000;
      const timed = async (make) => {
        let best = Infinity;
        let value;
        for (let i = 0; i < runs; i += 1) {
          const t0 = performance.now();
          value = await make();
          best = Math.min(best, performance.now() - t0);
        }
        return { ms: best, value };
      };
      const out = [];
      for (const name of names) {
        const tune = all.find((t) => t.name === name);
        const loop = await timed(() => LoopRender.render(OfflineAudioContext, tune, rate));
        out.push({ what: `${name} loop (${tune.bars} bars, ${(loop.value.length / rate).toFixed(1)} s)`, ms: loop.ms });
        for (const [i, section] of tune.song.entries()) {
          const done = await timed(() => SectionRender.render(OfflineAudioContext, tune, section, loop.value, rate));
          out.push({ what: `${name} section ${i} ${section.kind} (${section.bars} bars)`, ms: done.ms });
        }
      }
      return out;
    },
    [TUNES, RUNS],
  );
  for (const { what, ms } of rows) console.log(`${what.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms per render`);
  const worst = Math.max(...rows.map((r) => r.ms));
  console.log(`${'slowest render'.padEnd(44)} ${worst.toFixed(1).padStart(8)} ms (look-ahead 4000 ms)`);
} finally {
  await close();
}
