import { describe, expect, it, vi } from 'vitest';
import itemsText from '../../../../libs/progression/data/items.json?raw';
import lockText from '../../../../libs/progression/data/items.lock?raw';
import shippedLooks from '../../../src/kit/looks.json';
import {
  BASE_PALETTE,
  KIT_REGIONS,
  KIT_SLOTS,
  applyPurchase,
  buildKitCatalogue,
  choiceFromNumbers,
  itemForSlot,
  kitCatalogue,
  numbersFor,
  paletteFor,
  swatchOf,
  wearability,
  wearableChoice,
} from '../../../src/kit/catalogue.js';
import { FRAME_FINISHES } from '../../../src/kit/finishes.js';

const copy = (value) => JSON.parse(JSON.stringify(value));

// The shipped texts with changes: `items` edits the parsed items.json, `looks` the look file,
// `lock` maps the shipped-id text; `finishes` stands in for the frame-finish table.
function variant({ items = () => {}, looks = () => {}, lock = (text) => text, finishes } = {}) {
  const file = JSON.parse(itemsText);
  items(file);
  const lookFile = copy(shippedLooks);
  looks(lookFile);
  return () => buildKitCatalogue(JSON.stringify(file), lock(lockText), lookFile, finishes);
}
const line = (file, id) => file.items.find((item) => item.id === id);

describe('the shipped kit catalogue', () => {
  const catalogue = kitCatalogue();

  it('holds the 90 items of items.json without the 8 retired sleeves, in file order', () => {
    const file = JSON.parse(itemsText);
    expect(catalogue.items).toHaveLength(90);
    expect(catalogue.items.map((item) => item.id)).toEqual(file.items.filter((item) => item.slot !== 'sleeve').map((item) => item.id));
    expect(new Set(catalogue.items.map((item) => item.slot))).toEqual(new Set(KIT_SLOTS));
  });

  it('numbers the defaults by their lines in items.lock; an id of no item, or of another slot, is 0', () => {
    expect(numbersFor(catalogue.defaults)).toEqual({ jersey: 83, shorts: 3, sock: 4, shoe: 5, helmet: 51, glasses: 56, skin: 63, frame: 68, bike: 92 });
    expect(numbersFor({ jersey: 'jersey-unknown', shorts: 'sock-plain-white', bike: 'bike-gravel' })).toEqual({
      jersey: 0, shorts: 0, sock: 0, shoe: 0, helmet: 0, glasses: 0, skin: 0, frame: 0, bike: 95,
    });
    expect(numbersFor('not a choice')).toEqual(Object.fromEntries(KIT_SLOTS.map((slot) => [slot, 0])));
  });

  it('draws an empty choice in the defaults, which are the base palette', () => {
    const palette = paletteFor({});
    expect(palette).toMatchObject({ jersey: '#c8102e', design: 'dovozudi-classic', trim: '#14182b', frameDesign: 'navy-black', bike: 'race' });
    expect(palette).toEqual(BASE_PALETTE);
    expect(paletteFor(null)).toEqual(BASE_PALETTE);
  });

  it('lays a whole choice over the base palette', () => {
    const choice = { jersey: 'jersey-summit-dots', helmet: 'helmet-laurel', frame: 'frame-fade', bike: 'bike-aero', skin: 'skin-tone-6', glasses: 'glasses-prism' };
    expect(paletteFor(choice)).toEqual({
      ...BASE_PALETTE,
      jersey: '#f2f2f2', sleeve: '#f2f2f2', design: 'summit-dots', trim: '#d7263d',
      helmet: '#f5c542', liner: '#11131a', frame: '#1f8fa0', tape: '#1b1b1e', frameDesign: 'fade',
      bike: 'aero', skin: '#5e3a22', glasses: '#9b6bff',
    });
  });

  it('falls back to the slot default for an item of another slot or none', () => {
    expect(itemForSlot({ jersey: 'shorts-plain-black' }, 'jersey').id).toBe('jersey-dovozudi-classic');
    expect(itemForSlot({ jersey: 'sleeve-white-cuff' }, 'jersey').id).toBe('jersey-dovozudi-classic');
    expect(itemForSlot({ helmet: 42 }, 'helmet').id).toBe('helmet-plain-white');
    expect(paletteFor({ jersey: 'shorts-plain-black' }).jersey).toBe('#c8102e');
  });

  it('makes swatches: a jersey its design and colour, others their colours in region order', () => {
    const byId = (id) => catalogue.items.find((item) => item.id === id);
    expect(swatchOf(byId('jersey-summit-dots'))).toEqual({ design: 'summit-dots', colours: ['#f2f2f2'] });
    expect(swatchOf(byId('helmet-laurel'))).toEqual({ design: null, colours: ['#f5c542', '#11131a'] });
    expect(swatchOf(byId('frame-gilded'))).toEqual({ design: null, colours: ['#d6a32a', '#11131a'] });
    expect(swatchOf(byId('bike-gravel'))).toEqual({ design: null, colours: [] });
  });
});

describe('a retired jersey without a design and a frame without a finish', () => {
  const catalogue = variant({
    items: (file) => {
      line(file, 'jersey-shards').retired = true;
    },
    looks: (file) => {
      delete file.looks['jersey-shards'].design;
      delete file.looks['frame-stealth'].design;
    },
  })();

  it('are kept and numbered, and drawn as the slot default or with the default finish', () => {
    const shards = catalogue.items.find((item) => item.id === 'jersey-shards');
    expect(shards).toMatchObject({ retired: true, trim: '#f2f2f2' });
    expect(shards.design).toBeUndefined();
    expect(numbersFor({ jersey: 'jersey-shards' }, catalogue).jersey).toBe(shards.number);
    expect(itemForSlot({ jersey: 'jersey-shards' }, 'jersey', catalogue).id).toBe('jersey-dovozudi-classic');
    expect(paletteFor({ frame: 'frame-stealth' }, catalogue)).toMatchObject({ frame: '#222326', tape: '#222326', frameDesign: 'navy-black' });
  });
});

describe('choiceFromNumbers', () => {
  it('reads slot numbers and nine numbers in slot order, skipping 0', () => {
    const catalogue = kitCatalogue();
    const numbers = numbersFor({ jersey: 'jersey-mountain-king', bike: 'bike-classic', skin: 'skin-tone-1' });
    expect(choiceFromNumbers(numbers)).toEqual({ jersey: 'jersey-mountain-king', skin: 'skin-tone-1', bike: 'bike-classic' });
    expect(choiceFromNumbers(KIT_SLOTS.map((slot) => numbers[slot]))).toEqual(choiceFromNumbers(numbers));
    expect(choiceFromNumbers(numbersFor(catalogue.defaults))).toEqual(catalogue.defaults);
  });

  it('warns once per slot and number it cannot place, and draws that slot default', () => {
    const catalogue = variant()();
    const log = { warn: vi.fn() };
    expect(choiceFromNumbers({ jersey: 999, shorts: 3 }, catalogue, log)).toEqual({ shorts: 'shorts-plain-black' });
    expect(choiceFromNumbers({ jersey: 999, sock: 2 }, catalogue, log)).toEqual({});
    expect(log.warn.mock.calls).toEqual([
      ['kit: no jersey item numbered 999 in this catalogue; drawing the jersey default'],
      ['kit: no sock item numbered 2 in this catalogue; drawing the sock default'],
    ]);
    expect(paletteFor(choiceFromNumbers({ jersey: 999 }, catalogue, log), catalogue).jersey).toBe('#c8102e');
  });
});

const view = (id, fields = {}) => ({ id, rarity: 'club', price: 250, min_rider_level: 1, feat: null, owned: false, unlocked: true, retired: false, ask: null, veiled: false, new: false, ...fields });
const shown = (items, fields = {}) => ({ state: 'shown', cols: 300, rider_level: 4, items, completed_sets: [], ...fields });

describe('wearability', () => {
  const answer = shown([
    view('jersey-summit-dots', { owned: true, price: 5000 }),
    view('sleeve-white-cuff', { retired: true }),
    view('jersey-maglia-nera', { price: 15000, min_rider_level: 12, unlocked: false }),
    view('bike-aero', { price: 250 }),
  ]);
  const starterOnly = { state: 'starter_only', message: "Can't reach Dovozudi right now (timed out).", items: [view('bike-race', { owned: true, price: 0 }), view('bike-aero', { price: 250 })] };

  it.each([
    ['no answer yet', null, 'bike-aero', { kind: 'pending' }],
    ['an owned item', answer, 'jersey-summit-dots', { kind: 'wearable' }],
    ['a retired item not owned', answer, 'sleeve-white-cuff', { kind: 'hidden' }],
    ['an item the answer lacks', answer, 'bike-gravel', { kind: 'hidden' }],
    ['a starter of a starter-only answer', starterOnly, 'bike-race', { kind: 'wearable' }],
    ['another item of a starter-only answer', starterOnly, 'bike-aero', { kind: 'unavailable', price: 250 }],
    ['an unlocked item', answer, 'bike-aero', { kind: 'buy', price: 250 }],
    ['an item above the rider level', answer, 'jersey-maglia-nera', { kind: 'locked', level: 12 }],
  ])('%s', (_, items, id, expected) => {
    expect(wearability(items, id)).toEqual(expected);
  });

  it('reduces a choice to the wearable slots, none before an answer', () => {
    const choice = { jersey: 'jersey-summit-dots', bike: 'bike-aero', helmet: 'helmet-nowhere', shorts: 7 };
    expect(wearableChoice(choice, answer)).toEqual({ jersey: 'jersey-summit-dots' });
    expect(wearableChoice(choice, null)).toEqual({});
    expect(numbersFor(wearableChoice(choice, answer))).toMatchObject({ jersey: 12, bike: 0, helmet: 0 });
  });

  it('takes a purchase into a shown answer and leaves anything else as it was', () => {
    const bought = { state: 'bought', item_id: 'bike-aero', cols: 50, owned: ['jersey-summit-dots', 'bike-aero'] };
    const after = applyPurchase(answer, bought);
    expect(after.cols).toBe(50);
    expect(after.items.map((item) => [item.id, item.owned])).toEqual([
      ['jersey-summit-dots', true], ['sleeve-white-cuff', false], ['jersey-maglia-nera', false], ['bike-aero', true],
    ]);
    expect(wearability(after, 'bike-aero')).toEqual({ kind: 'wearable' });
    expect(answer.items[3].owned).toBe(false);
    expect(applyPurchase(answer, { state: 'refused', reason: 'short', message: 'Not enough cols.' })).toBe(answer);
    expect(applyPurchase(starterOnly, bought)).toBe(starterOnly);
    expect(applyPurchase(null, bought)).toBeNull();
  });
});

describe('the look file', () => {
  const looks = shippedLooks.looks;
  const catalogue = kitCatalogue();

  it('gives the named looks their names, colours, designs, trims and models', () => {
    const named = [
      ['jersey-summit-dots', 'Summit dots', { jersey: '#f2f2f2' }, { design: 'summit-dots', trim: '#d7263d' }],
      ['jersey-dovozudi-classic', 'Dovozudi classic', { jersey: '#c8102e' }, { design: 'dovozudi-classic', trim: '#14182b' }],
      ['shorts-plain-black', 'Black', { shorts: '#1b1b1f' }, {}],
      ['shorts-bib-navy', 'Navy bib', { shorts: '#1b2a4a' }, {}],
      ['shorts-plain-team-red', 'Team red', { shorts: '#a81d30' }, {}],
      ['sock-plain-lime', 'Lime', { sock: '#c6f432' }, {}],
      ['glasses-blue-mirror', 'Blue mirror', { glasses: '#2a6fd6' }, {}],
      ['glasses-prism', 'Prism', { glasses: '#9b6bff' }, {}],
      ['helmet-plain-white', 'White', { helmet: '#f2f2f2', liner: '#1b1b1f' }, {}],
      ['helmet-laurel', 'Laurel', { helmet: '#f5c542', liner: '#11131a' }, {}],
      ['frame-navy-black', 'Navy / black', { frame: '#1f4e79', tape: '#1b1b1f' }, { design: 'navy-black' }],
      ['frame-gilded', 'Gilded', { frame: '#d6a32a', tape: '#11131a' }, { design: 'gilded' }],
      ['frame-dovozudi', 'Dovozudi', { frame: '#e2b21f', tape: '#141416' }, { design: 'dovozudi' }],
      ['frame-red-white', 'Red / white', { frame: '#c0202f', tape: '#f2f2f2' }, { design: 'red-white' }],
      ['frame-white-black', 'White / black', { frame: '#ecebe6', tape: '#1b1b1f' }, { design: 'white-black' }],
      ['frame-racing-green', 'Racing green', { frame: '#1f5a3a', tape: '#c9a46a' }, { design: 'racing-green' }],
      ['frame-raw-silver', 'Raw silver', { frame: '#a9adb3', tape: '#1b1b1f' }, { design: 'raw-silver' }],
      ['frame-stealth', 'Stealth', { frame: '#222326', tape: '#222326' }, { design: 'stealth' }],
      ['frame-tonal', 'Tonal', { frame: '#1d1e21', tape: '#1b1b1e' }, { design: 'tonal' }],
      ['frame-fade', 'Fade', { frame: '#1f8fa0', tape: '#1b1b1e' }, { design: 'fade' }],
      ['bike-race', 'Race', {}, { model: 'race' }],
      ['bike-aero', 'Aero', {}, { model: 'aero' }],
      ['bike-classic', 'Classic', {}, { model: 'classic' }],
      ['bike-gravel', 'Gravel', {}, { model: 'gravel' }],
      ...['#f1d3bd', '#e2b391', '#c68a64', '#a86f4a', '#82522f', '#5e3a22', '#3f2716'].map((colour, i) => [`skin-tone-${i + 1}`, `Tone ${i + 1}`, { skin: colour }, {}]),
    ];
    for (const [id, name, colours, rest] of named) {
      const { story, ...look } = looks[id];
      expect({ id, ...look }).toEqual({ id, name, colours, ...rest });
    }
  });

  it('names each colour-word jersey by pattern and colour word, in that word colour', () => {
    const words = { azzurro: '#1f5fbf', noir: '#1b1b1f', verde: '#1f7a4d', rosa: '#e46a9a', arancio: '#e8743c', rosso: '#d7263d' };
    const worded = Object.keys(looks).filter((id) => /^jersey-[a-z]+-[a-z]+$/.test(id) && Object.hasOwn(words, id.split('-')[2]));
    expect(worded).toHaveLength(28);
    for (const id of worded) {
      const [, pattern, word] = id.split('-');
      expect([id, looks[id].name, looks[id].colours.jersey]).toEqual([id, `${pattern[0].toUpperCase()}${pattern.slice(1)} · ${word[0].toUpperCase()}${word.slice(1)}`, words[word]]);
    }
  });

  it('fades the fade finish by height, and keeps the two test finishes off every item', () => {
    expect(FRAME_FINISHES.fade.gradient).toEqual([[0.25, '#13a89e'], [0.85, '#6a3fa6']]);
    expect(Object.keys(FRAME_FINISHES).filter((name) => FRAME_FINISHES[name].test)).toEqual(['check-gradient', 'check-reading']);
  });

  it('designs each jersey after its id and finishes each frame after its id, with the finish names and colours', () => {
    for (const item of catalogue.items.filter((i) => i.slot === 'jersey')) expect(item.design).toBe(item.id.replace(/^jersey-/, ''));
    for (const item of catalogue.items.filter((i) => i.slot === 'frame')) {
      const finish = FRAME_FINISHES[item.frameDesign];
      expect([item.frameDesign, item.name, item.colours]).toEqual([item.id.replace(/^frame-/, ''), finish.title, { frame: finish.frame, tape: finish.tape }]);
    }
  });

  it('tells the 27 stories word for word, and no others', () => {
    const stories = {
      'jersey-summit-dots': 'The polka dots. You know what they mean.',
      'jersey-mountain-king': "Worn by whoever owns the climbs. Gold trim, because the dots weren't enough.",
      'jersey-chevron-rosso': 'Rosso, arrowed upward. Nobody asks which way you are going.',
      'jersey-chevron-azzurro': 'Azzurro sky, gold trim: a podium colour on an ordinary Tuesday.',
      'jersey-chevron-noir': 'Noir with a lime point. The one you can see coming in the dark.',
      'jersey-fade-azzurro': 'Azzurro dissolving into white, like the road into the haze.',
      'jersey-fade-noir': 'Noir that burns out to lime by the shoulders. Finish bright.',
      'jersey-fade-verde': 'Verde thinning to yellow, the hour the climb turns golden.',
      'jersey-maglia-nera': 'Black and gold, for the long haul.',
      'helmet-laurel': 'For the head that keeps coming back.',
      'jersey-arc-en-ciel': 'Two years of riding, worn on your chest.',
      'shoe-gold-soles': 'Loud. Unapologetic.',
      'jersey-everesting': 'The height of Everest, in a single ride. Cannot be bought.',
      'frame-gilded': 'Nine thousand kilometres, leafed in gold.',
      'glasses-prism': 'Fifty thousand metres up. Earned on the climbs, or not at all.',
      'jersey-nocturne': 'Seven days, no rest. The night shift.',
      'jersey-alpha-tester': 'For alpha testers: ride 100 km during the alpha to earn it.',
      'jersey-retro-wool': 'Cream and green, from when jerseys itched. This one does not.',
      'jersey-sunset-fade': 'Violet at the hem, gold at the shoulders: the last hour of a long ride.',
      'jersey-contour': 'A map of a mountain, worn on the way up one.',
      'jersey-alpine-ridge': 'Ice-blue sky over a navy ridge line. Cold air, high roads.',
      'jersey-night-neon': 'Black with a pink sash. Made for the ride after dark.',
      'jersey-shards': 'Blue in broken pieces, like light through ice.',
      'bike-aero': 'Deep tubes and deep rims, cut for the wind.',
      'bike-classic': 'Slim round tubes and a level top tube, as the pros rode it.',
      'bike-gravel': 'Fat tyres and a long wheelbase, for where the road runs out.',
      'frame-tonal': 'Black on black, and bronze where the light catches it.',
    };
    const told = Object.fromEntries(catalogue.items.filter((item) => item.story !== undefined).map((item) => [item.id, item.story]));
    expect(told).toEqual(stories);
  });

  it('gives the slot regions their order', () => {
    expect(KIT_REGIONS.indexOf('jersey')).toBe(0);
    expect(KIT_REGIONS.indexOf('glasses')).toBe(13);
  });
});

describe('building the catalogue', () => {
  const faults = [
    ['a repeated id in items.lock', { lock: (text) => `${text}\njersey-shards\n` }, 'kit catalogue: items.lock lists jersey-shards twice'],
    ['a look file without defaults', { looks: (file) => delete file.defaults }, 'kit catalogue: the look file needs defaults and looks'],
    ['items.json without items', { items: (file) => delete file.items }, 'kit catalogue: items.json needs items'],
    ['a repeated item id', { items: (file) => file.items.push({ ...line(file, 'bike-race') }) }, 'kit catalogue: two items have the id bike-race'],
    [
      'an item missing from items.lock',
      { items: (file) => file.items.push({ id: 'jersey-new', slot: 'jersey', rarity: 'club' }), looks: (file) => (file.looks['jersey-new'] = { name: 'New', colours: { jersey: '#111111' }, design: 'new' }) },
      'kit catalogue: item jersey-new is not in items.lock, so it has no number',
    ],
    ['an item without a look', { looks: (file) => delete file.looks['glasses-rose'] }, 'kit catalogue: item glasses-rose has no look'],
    ['a sleeve not retired', { items: (file) => delete line(file, 'sleeve-white-cuff').retired }, 'kit catalogue: item sleeve-white-cuff is in the retired sleeve slot and is not retired'],
    ['an item in no kit slot', { items: (file) => (line(file, 'shoe-gold-soles').slot = 'boot') }, 'kit catalogue: item shoe-gold-soles is in no kit slot'],
    ['a colour outside the slot', { looks: (file) => (file.looks['helmet-plain-red'].colours.glasses = '#000000') }, "kit catalogue: item helmet-plain-red colours glasses, which is not its slot helmet's"],
    ['a region left uncoloured', { looks: (file) => delete file.looks['frame-stealth'].colours.tape }, "kit catalogue: item frame-stealth leaves its slot's tape uncoloured"],
    ['a jersey without a design', { looks: (file) => delete file.looks['jersey-contour'].design }, 'kit catalogue: jersey jersey-contour names no design'],
    ['a frame in a test finish', { looks: (file) => (file.looks['frame-fade'].design = 'check-gradient') }, 'kit catalogue: frame frame-fade names a frame design there is not: check-gradient'],
    ['a frame with a trim', { looks: (file) => (file.looks['frame-tonal'].trim = '#000000') }, 'kit catalogue: item frame-tonal has a trim, and only a jersey has one'],
    ['socks with a design', { looks: (file) => (file.looks['sock-plain-lime'].design = 'stripes') }, 'kit catalogue: item sock-plain-lime has a design or a trim, and only a jersey or a frame has one'],
    ['a bike of no model', { looks: (file) => (file.looks['bike-gravel'].model = 'tandem') }, 'kit catalogue: bike bike-gravel names no bike model of race, aero, classic, gravel'],
    ['shoes with a bike model', { looks: (file) => (file.looks['shoe-carbon-black'].model = 'race') }, 'kit catalogue: item shoe-carbon-black names a bike model, and only a bike does'],
    ['a look for no item', { looks: (file) => (file.looks['jersey-ghost'] = { name: 'Ghost', colours: { jersey: '#ffffff' }, design: 'ghost' }) }, 'kit catalogue: the look for jersey-ghost names no item in items.json'],
    ['a default of another slot', { looks: (file) => (file.defaults.shorts = 'sock-plain-white') }, "kit catalogue: slot shorts's default sock-plain-white is not one of its items"],
    ['a default that is no starter', { looks: (file) => (file.defaults.helmet = 'helmet-laurel') }, "kit catalogue: slot helmet's default helmet-laurel is not a starter item"],
    ['a frame default without a finish', { looks: (file) => delete file.looks['frame-navy-black'].design }, "kit catalogue: slot frame's default frame-navy-black names no frame design"],
  ];

  it.each(faults)('stops on %s', (_, change, text) => {
    expect(variant(change)).toThrow(new Error(text));
  });

  it.each([
    [
      'the shipped-id list before the look file',
      { lock: (text) => `${text}\nbike-race`, looks: (file) => (file.looks['jersey-ghost'] = {}) },
      'kit catalogue: items.lock lists bike-race twice',
    ],
    [
      'the missing look before the sleeve that is not retired',
      { items: (file) => delete line(file, 'sleeve-white-cuff').retired, looks: (file) => delete file.looks['sleeve-white-cuff'] },
      'kit catalogue: item sleeve-white-cuff has no look',
    ],
    [
      'the stray colour before the missing one',
      { looks: (file) => (file.looks['helmet-plain-red'].colours = { glasses: '#000000' }) },
      "kit catalogue: item helmet-plain-red colours glasses, which is not its slot helmet's",
    ],
    [
      'the items before the defaults',
      { looks: (file) => { file.defaults.bike = 'bike-aero'; file.looks['bike-gravel'].model = 'bmx'; } },
      'kit catalogue: bike bike-gravel names no bike model of race, aero, classic, gravel',
    ],
  ])('with two faults reports %s', (_, change, text) => {
    expect(variant(change)).toThrow(new Error(text));
  });

  it.each([
    ['items.json that is not JSON', () => buildKitCatalogue('{"items": [', lockText, shippedLooks), /^kit catalogue: items\.json is not JSON \(.+\)$/],
    ['a look file that is no object', () => buildKitCatalogue(itemsText, lockText, null), /^kit catalogue: the look file needs defaults and looks$/],
    ['an item line without an id', variant({ items: (file) => file.items.push({ slot: 'jersey' }) }), /^kit catalogue: an item of items\.json has no id$/],
    ['a colour that is not #rrggbb', variant({ looks: (file) => (file.looks['sock-plain-red'].colours.sock = 'red') }), /^kit catalogue: item sock-plain-red gives sock as "red", which is not a #rrggbb colour$/],
    ['a trim that is not #rrggbb', variant({ looks: (file) => (file.looks['jersey-shards'].trim = '#fff') }), /^kit catalogue: item jersey-shards gives trim as "#fff", which is not a #rrggbb colour$/],
  ])('stops on %s', (_, build, text) => {
    expect(build).toThrow(text);
  });

  it.each([1, 5])('stops on a frame finish whose gradient has %i stops', (count) => {
    const gradient = Array.from({ length: count }, (_, i) => [0.2 * i, '#123456']);
    const finishes = { ...FRAME_FINISHES, fade: { ...FRAME_FINISHES.fade, gradient } };
    expect(variant({ finishes })).toThrow(new Error('frame design fade: a height gradient has 2 to 4 stops'));
  });

  it('reads items.lock with carriage returns, blank lines, comments and spaces as the bare list', () => {
    const messy = variant({ lock: (text) => `\r\n# more notes\r\n${text.split('\n').map((l) => `  ${l} \r`).join('\n')}\n\n` })();
    expect(numbersFor(messy.defaults, messy)).toEqual(numbersFor(kitCatalogue().defaults));
  });
});
