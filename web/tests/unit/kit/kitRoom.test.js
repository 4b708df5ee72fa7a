import { describe, expect, it } from 'vitest';
import {
  collectedLine,
  earnedCards,
  firstRarity,
  itemState,
  itemsToUnbox,
  ladderOf,
  levelMeter,
  levelRoll,
  meterPercent,
  orderItems,
  plateOf,
  revealKind,
  revealTicks,
  rollDelayMs,
  slotEntries,
  tileOf,
} from '../../../src/kit/kitRoom.js';

// A small catalogue in the page's shape: ids, slots and names in catalogue order.
const item = (id, slot, extra = {}) => ({ id, slot, name: id, retired: false, starter: false, ...extra });
const CATALOGUE = {
  items: [
    item('j-stock', 'jersey', { starter: true }),
    item('j-club-a', 'jersey'),
    item('j-club-b', 'jersey'),
    item('j-pro', 'jersey'),
    item('j-legend', 'jersey'),
    item('j-gt-feat', 'jersey'),
    item('j-retired', 'jersey', { retired: true }),
    item('s-1', 'skin', { starter: true }),
    item('s-2', 'skin'),
    item('s-3', 'skin'),
  ],
};

// One item view as items_status answers it; ask null and nothing owned unless told.
const view = (id, rarity, extra = {}) => ({
  id, rarity, price: 250, min_rider_level: 1, feat: null, owned: false, unlocked: true, retired: false, ask: null, veiled: false, new: false, ...extra,
});
const shown = (items, extra = {}) => ({ state: 'shown', cols: 1000, rider_level: 4, items, completed_sets: [], ...extra });

describe('items to unbox', () => {
  it('orders new owned items from the lowest rarity, leaving out stock, unknown and not-owned ones', () => {
    const answer = shown([
      view('j-legend', 'legend', { owned: true, new: true }),
      view('j-club-b', 'club', { owned: true, new: true }),
      view('j-stock', 'stock', { owned: true, new: true }),
      view('j-pro', 'pro', { owned: true, new: true }),
      view('elsewhere', 'club', { owned: true, new: true }),
      view('j-club-a', 'club', { new: true }),
    ]);
    expect(itemsToUnbox(answer, CATALOGUE).map((entry) => entry.item.id)).toEqual(['j-club-b', 'j-pro', 'j-legend']);
    expect(itemsToUnbox({ state: 'starter_only', message: 'x', items: answer.items }, CATALOGUE)).toEqual([]);
    expect(itemsToUnbox(null, CATALOGUE)).toEqual([]);
  });
});

describe('the ladder', () => {
  const lines = (answer, slot = 'jersey') => ladderOf(slotEntries(answer, CATALOGUE, slot), answer.rider_level ?? null).map((r) => [r.rarity, r.line.key, r.line.params]);

  it('reads Complete, From level with the lowest level, Earned by riding, or have of total', () => {
    const answer = shown([
      view('j-stock', 'stock', { owned: true }),
      view('j-club-a', 'club', { owned: true }),
      view('j-club-b', 'club'),
      view('j-pro', 'pro', { min_rider_level: 9, unlocked: false }),
      view('j-legend', 'legend', { min_rider_level: 12, unlocked: false }),
      view('j-gt-feat', 'grand_tour', { feat: { measure: 'streak_days', goal: 7 }, unlocked: false }),
      view('j-retired', 'club', { retired: true }),
    ], { rider_level: 4 });
    expect(lines(answer)).toEqual([
      ['stock', 'kit.rung_complete', {}],
      ['club', 'kit.rung_have', { have: 1, total: 2 }],
      ['pro', 'kit.rung_from_level', { level: 9 }],
      ['grand_tour', 'kit.rung_earned_by_riding', {}],
      ['legend', 'kit.rung_from_level', { level: 12 }],
    ]);
  });

  it('takes the lowest level of a rung, and an owned feat item unseals it', () => {
    const answer = shown([
      view('j-club-a', 'club', { min_rider_level: 8, unlocked: false }),
      view('j-club-b', 'club', { min_rider_level: 6, unlocked: false }),
      view('j-gt-feat', 'grand_tour', { feat: { measure: 'streak_days', goal: 7 }, owned: true }),
    ], { rider_level: 2 });
    expect(lines(answer)).toEqual([
      ['club', 'kit.rung_from_level', { level: 6 }],
      ['grand_tour', 'kit.rung_complete', {}],
    ]);
  });

  it('without a known level seals no rung by level', () => {
    const answer = { state: 'starter_only', message: 'Offline.', items: [view('j-pro', 'pro', { min_rider_level: 9, unlocked: false })] };
    expect(lines(answer)).toEqual([['pro', 'kit.rung_have', { have: 0, total: 1 }]]);
  });

  it('sums the collected line with the slot plural and peeks at three items', () => {
    const answer = shown([view('s-1', 'stock', { owned: true }), view('s-2', 'stock', { owned: true }), view('s-3', 'stock')]);
    const rungs = ladderOf(slotEntries(answer, CATALOGUE, 'skin'), 4);
    expect(collectedLine(rungs, 'skin')).toEqual({ key: 'kit.collected', params: { have: 2, total: 3 }, plural: 'kit.plural.skin' });
    expect(rungs[0].peek.map((e) => e.item.id)).toEqual(['s-1', 's-2', 's-3']);
  });

  it('shows nothing before an answer came', () => {
    expect(slotEntries(null, CATALOGUE, 'jersey')).toEqual([]);
  });
});

describe('the rarity a slot opens on', () => {
  const open = (views, options = {}, answerExtra = {}) => {
    const answer = shown(views, answerExtra);
    return firstRarity(answer, slotEntries(answer, CATALOGUE, 'jersey'), { wornId: 'j-stock', ...options });
  };
  const base = [view('j-stock', 'stock', { owned: true })];

  it.each([
    ['the dearest one buyable now', [view('j-club-a', 'club', { price: 250 }), view('j-pro', 'pro', { price: 900 }), view('j-legend', 'legend', { price: 20000, ask: { kind: 'cols_short', progress: 0.1 } })], 'pro'],
    ['else the cheapest unlocked', [view('j-pro', 'pro', { price: 900, ask: { kind: 'cols_short' } }), view('j-legend', 'legend', { price: 20000, ask: { kind: 'cols_short' } })], 'pro'],
    ['else the lowest level', [view('j-pro', 'pro', { unlocked: false, min_rider_level: 9, ask: { kind: 'rider_level' } }), view('j-legend', 'legend', { unlocked: false, min_rider_level: 12, ask: { kind: 'rider_level' } })], 'pro'],
    ['else the worn item\'s', [view('j-gt-feat', 'grand_tour', { feat: { measure: 'streak_days', goal: 7 }, unlocked: false }), view('j-club-a', 'club', { owned: true })], 'stock'],
  ])('%s', (_, views, expected) => {
    expect(open([...base, ...views])).toBe(expected);
  });

  it('keeps the rider\'s last choice while that rarity has items, and passes over owned and feat items', () => {
    const views = [...base, view('j-pro', 'pro'), view('j-legend', 'legend', { feat: { measure: 'distance_km', goal: 100 }, price: 99999 })];
    expect(open(views, { lastChosen: 'legend' })).toBe('legend');
    expect(open(views, { lastChosen: 'club' })).toBe('pro');
  });
});

describe('item order and state', () => {
  it('puts wearable first, then no-feat before feat, then level, price and catalogue order', () => {
    const answer = shown([
      view('j-gt-feat', 'grand_tour', { feat: { measure: 'streak_days', goal: 7 }, min_rider_level: 1 }),
      view('j-legend', 'legend', { min_rider_level: 12, price: 100 }),
      view('j-pro', 'pro', { min_rider_level: 3, price: 900 }),
      view('j-club-b', 'club', { min_rider_level: 3, price: 250 }),
      view('j-club-a', 'club', { min_rider_level: 3, price: 250 }),
      view('j-stock', 'stock', { owned: true, min_rider_level: 50 }),
    ]);
    expect(orderItems(slotEntries(answer, CATALOGUE, 'jersey')).map((e) => e.item.id)).toEqual(['j-stock', 'j-club-a', 'j-club-b', 'j-pro', 'j-legend', 'j-gt-feat']);
  });

  const featAsk = { kind: 'feat', measure: 'streak_days', goal: 7, have: 2, progress: 2 / 7 };
  it.each([
    ['wearing', shown([view('j-stock', 'stock', { owned: true })]), 'j-stock', { kind: 'wearing' }],
    ['owned', shown([view('j-club-a', 'club', { owned: true })]), 'j-club-a', { kind: 'owned' }],
    ['veiled', shown([view('j-legend', 'legend', { veiled: true, unlocked: false, ask: { kind: 'rider_level', level: 12, progress: 0.1 } })]), 'j-legend', { kind: 'veiled' }],
    ['feat', shown([view('j-gt-feat', 'grand_tour', { feat: { measure: 'streak_days', goal: 7 }, unlocked: false, ask: featAsk })]), 'j-gt-feat', { kind: 'feat', feat: { measure: 'streak_days', goal: 7 }, ask: featAsk }],
    ['unavailable', { state: 'starter_only', message: 'Offline.', items: [view('j-pro', 'pro', { unlocked: false, price: 900 })] }, 'j-pro', { kind: 'unavailable', price: 900 }],
    ['level by ask', shown([view('j-pro', 'pro', { unlocked: false, min_rider_level: 9, ask: { kind: 'rider_level', level: 9, km: 10, progress: 0.5 } })]), 'j-pro', { kind: 'level', level: 9, price: 250, ask: { kind: 'rider_level', level: 9, km: 10, progress: 0.5 } }],
    ['level without an ask', shown([view('j-pro', 'pro', { unlocked: false, min_rider_level: 9 })]), 'j-pro', { kind: 'level', level: 9, price: 250, ask: null }],
    ['short', shown([view('j-pro', 'pro', { price: 900, ask: { kind: 'cols_short', cols: 100, climbing_m: 100, progress: 0.88 } })]), 'j-pro', { kind: 'short', price: 900, ask: { kind: 'cols_short', cols: 100, climbing_m: 100, progress: 0.88 } }],
    ['buy', shown([view('j-pro', 'pro', { price: 900 })]), 'j-pro', { kind: 'buy', price: 900 }],
  ])('%s', (_, answer, id, expected) => {
    const entry = slotEntries(answer, CATALOGUE, 'jersey').find((e) => e.item.id === id);
    expect(itemState(answer, entry, 'j-stock')).toEqual(expected);
  });

  it('draws a starter wearable and a non-starter at its price under a starter-only answer', () => {
    const answer = { state: 'starter_only', message: 'Offline.', items: [view('j-stock', 'stock', { owned: true }), view('j-club-a', 'club', { unlocked: false })] };
    const states = slotEntries(answer, CATALOGUE, 'jersey').map((entry) => itemState(answer, entry, 'none').kind);
    expect(states).toEqual(['owned', 'unavailable']);
  });
});

describe('plates, meters and tiles', () => {
  it('draws a meter at no less than 3 % and no more than all', () => {
    expect([0.01, 0, -1, null, 0.5, 2].map(meterPercent)).toEqual([3, 3, 3, 3, 50, 100]);
  });

  it.each([
    ['wearing alone', { kind: 'wearing' }, {}, { kind: 'wearing' }],
    ['wearing while trying', { kind: 'wearing' }, { trying: true }, { kind: 'on-you', key: 'kit.on_you' }],
    ['buy', { kind: 'buy', price: 900 }, {}, { kind: 'buy', key: 'kit.buy_cols', params: { value: 900 } }],
    ['buying', { kind: 'buy', price: 900 }, { buying: true }, { kind: 'buying', key: 'kit.buying' }],
    ['short', { kind: 'short', price: 900, ask: { progress: 0.01 } }, { balance: 9 }, { kind: 'short', key: 'kit.cols_of_price', params: { have: 9, price: 900 }, meter: { percent: 3, colour: 'amber' } }],
    ['level', { kind: 'level', level: 9, price: 900, ask: { progress: 0.25 } }, {}, { kind: 'level', key: 'kit.opens_at_level', params: { level: 9, price: 900 }, meter: { percent: 25, colour: 'accent' } }],
    ['unavailable', { kind: 'unavailable', price: 900 }, {}, { kind: 'unavailable', key: 'kit.cols', params: { value: 900 }, note: 'shell.collection.sign_in_to_buy_it' }],
    ['veiled', { kind: 'veiled' }, {}, { kind: 'veiled', key: 'kit.keep_riding_to_discover_this' }],
  ])('%s', (_, state, options, expected) => {
    expect(plateOf(state, options)).toEqual(expected);
  });

  it.each([
    [{ measure: 'distance_km', goal: 100 }, { have: 40, progress: 0.4 }, 'shell.collection.ride_km', { key: 'kit.feat_of', params: { have: 40, goal: 100, unit: 'km' } }],
    [{ measure: 'climbing_m', goal: 5000 }, { have: 10, progress: 0 }, 'shell.collection.climb_m', { key: 'kit.feat_of', params: { have: 10, goal: 5000, unit: 'm' } }],
    [{ measure: 'ride_climbing_m', goal: 8849 }, { have: 1200, progress: 0.1 }, 'shell.collection.climb_m_in_one_ride', { key: 'kit.best_ride_so_far', params: { have: 1200 } }],
    [{ measure: 'streak_days', goal: 7 }, { have: 3, progress: 0.4 }, 'shell.collection.ride_days_in_a_row', { key: 'kit.days_so_far', params: { have: 3 } }],
    [{ measure: 'streak_days', goal: 7 }, { have: null, progress: 0 }, 'shell.collection.ride_days_in_a_row', null],
  ])('a %o feat reads its text and what the rider has', (feat, ask, textKey, note) => {
    const plate = plateOf({ kind: 'feat', feat, ask: { kind: 'feat', ...ask } }, { rarity: 'legend' });
    expect([plate.feat.key, plate.note, plate.meter.colour]).toEqual([textKey, note, '#f5c542']);
  });

  it('gives a feat of a measure it does not know no text instead of failing', () => {
    expect(plateOf({ kind: 'feat', feat: { measure: 'sprints', goal: 3 }, ask: null }).feat).toBeNull();
  });

  it('locks level tiles, stars feat tiles, and foils the two top rarities unless veiled or locked', () => {
    expect(tileOf({ kind: 'level', level: 7 }, 'legend')).toEqual({ veiled: false, lockLevel: 7, star: false, foil: false });
    expect(tileOf({ kind: 'veiled' }, 'legend')).toEqual({ veiled: true, lockLevel: null, star: false, foil: false });
    expect(tileOf({ kind: 'feat' }, 'grand_tour')).toEqual({ veiled: false, lockLevel: null, star: true, foil: true });
    expect(tileOf({ kind: 'buy' }, 'pro').foil).toBe(false);
  });
});

describe('the level roll and meter', () => {
  it.each([
    ['a first visit stores and rolls nothing', null, 3, { store: 3, roll: null }],
    ['a higher level rolls from the stored one', 3, 5, { store: 5, roll: { from: 3, to: 5 } }],
    ['an equal level changes nothing', 5, 5, { store: null, roll: null }],
    ['a lower level changes nothing', 6, 5, { store: null, roll: null }],
    ['no level known changes nothing', 3, undefined, { store: null, roll: null }],
  ])('%s', (_, stored, current, expected) => {
    expect(levelRoll(stored, current)).toEqual(expected);
  });

  it('rolls 1,450 ms after the badge, or 700 ms under reduced motion', () => {
    expect([rollDelayMs(false), rollDelayMs(true)]).toEqual([1450, 700]);
  });

  it('starts the meter where the ride found the rider and ends at the fraction', () => {
    // Level 3 spans 3,000 to 6,000 XP; 3,100 XP is a fraction of 1/30.
    expect(levelMeter({ state: 'shown', rider_level: 3, fraction: 1 / 30, xp_to_next: 2900 }, 200)).toEqual({ level: 3, from: 0, to: 1 / 30, xpToNext: 2900 });
    const mid = levelMeter({ state: 'shown', rider_level: 2, fraction: 0.5, xp_to_next: 1000 }, 500);
    expect(mid.from).toBeCloseTo(0.25);
    expect(levelMeter({ state: 'shown', rider_level: 50, fraction: 1, xp_to_next: null }, 100)).toMatchObject({ from: 1, to: 1, xpToNext: null });
    expect(levelMeter({ state: 'hidden' }, 100)).toBeNull();
  });
});

describe('the reveal', () => {
  it('chooses fade under reduced motion, card for club and pro, podium for the top two', () => {
    expect([revealKind('club', false), revealKind('pro', false), revealKind('grand_tour', false), revealKind('legend', false), revealKind('legend', true)]).toEqual(['card', 'card', 'podium', 'podium', 'fade']);
  });

  it('ticks a club card at 700, 960, 1,198, 1,414, 1,608 and 1,780 ms, growing louder and higher', () => {
    const ticks = revealTicks('card', 'club');
    expect(ticks.map((t) => t.at)).toEqual([700, 960, 1198, 1414, 1608, 1780]);
    expect([ticks.at(-1).gain, ticks.at(-1).pitch]).toEqual([expect.closeTo(2.6), expect.closeTo(1.4)]);
    expect(ticks[0].gain).toBeCloseTo(1.6);
  });

  it('ticks a podium from 1,200 ms with gaps never under 90 ms, and a card never under 55 ms', () => {
    const gaps = (ticks) => ticks.slice(1).map((t, i) => t.at - ticks[i].at);
    const legend = revealTicks('podium', 'legend');
    expect([legend.length, legend[0].at, Math.min(...gaps(legend))]).toEqual([15, 1200, 90]);
    expect(Math.min(...gaps(revealTicks('card', 'legend')))).toBe(55);
    expect(revealTicks('fade', 'legend')).toEqual([]);
  });
});

describe('the summary cards', () => {
  it('makes an unlocked card per item, with its slot line or the unknown line, and a feat card per won item', () => {
    const earned = { state: 'done', unlocked: [{ id: 's-2', min_rider_level: 3 }, { id: 'elsewhere', min_rider_level: null }], feat_items: ['j-gt-feat'] };
    expect(earnedCards(earned, CATALOGUE).map((c) => [c.kind, c.id, c.level ?? null, c.lineKey ?? null])).toEqual([
      ['unlocked', 's-2', 3, 'shell.kitFocus.skin'],
      ['unlocked', 'elsewhere', null, 'unlockedCard.for_your_kit'],
      ['feat', 'j-gt-feat', null, null],
    ]);
    expect(earnedCards({ ...earned, state: 'counting' }, CATALOGUE)).toEqual([]);
  });
});

describe('the meter across a level gained', () => {
  it('places the XP before the ride in the old level', async () => {
    const { estimatedXp, fractionAt } = await import('../../../src/kit/kitRoom.js');
    const total = estimatedXp({ state: 'shown', rider_level: 3, fraction: 1 / 30 });
    expect(total).toBeCloseTo(3100);
    // Level 2 spans 1,000 to 3,000 XP: 2,900 is 95 % of the way.
    expect(fractionAt(total - 200, 2)).toBeCloseTo(0.95);
    expect(fractionAt(50, 2)).toBe(0);
    expect(fractionAt(1_300_000, 50)).toBe(1);
  });
});
