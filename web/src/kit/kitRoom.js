// The kit room's rules over the items answer and the page catalogue: what waits to be unboxed,
// each slot's ladder of rarities, the rarity a slot opens on, the order and state of its items,
// the plate under the preview, the reveal's timing and the summary's level meter.

import { KIT_SLOTS, wearability } from './catalogue.js';

export const RARITIES = Object.freeze(['stock', 'club', 'pro', 'grand_tour', 'legend']);

// Name key, colour and glow of each rarity.
export const RARITY_LOOK = Object.freeze({
  stock: { key: 'shell.rarity.stock', colour: '#9aa3b2', glow: 'rgba(154, 163, 178, 0.35)' },
  club: { key: 'shell.rarity.club', colour: '#3ddc84', glow: 'rgba(61, 220, 132, 0.45)' },
  pro: { key: 'shell.rarity.pro', colour: 'rgb(79, 179, 255)', glow: 'rgba(79, 179, 255, 0.55)' },
  grand_tour: { key: 'shell.rarity.grand_tour', colour: '#b77bff', glow: 'rgba(183, 123, 255, 0.6)' },
  legend: { key: 'shell.rarity.legend', colour: '#f5c542', glow: 'rgba(245, 197, 66, 0.75)' },
});

export const rarityRank = (rarity) => {
  const rank = RARITIES.indexOf(rarity);
  return rank < 0 ? 0 : rank;
};

export const rarityLook = (rarity) => RARITY_LOOK[rarity] ?? RARITY_LOOK.stock;

// Tab label key and plural key of each slot, in the kit's slot order.
export const SLOT_TABS = Object.freeze(
  KIT_SLOTS.map((slot) => ({
    slot,
    key: slot === 'bike' ? 'riderForm.bike' : `shell.kitChoice.${slot}`,
    plural: `kit.plural.${slot}`,
    focus: `shell.kitFocus.${slot}`,
  })),
);

const isShown = (answer) => answer?.state === 'shown' && Array.isArray(answer.items);
const viewsOf = (answer) => new Map((Array.isArray(answer?.items) ? answer.items : []).filter((v) => v && typeof v.id === 'string').map((v) => [v.id, v]));
const hasFeat = (view) => view?.feat !== null && view?.feat !== undefined;

// The rider's level when the answer knows it.
export const riderLevelOf = (answer) => (isShown(answer) && Number.isInteger(answer.rider_level) ? answer.rider_level : null);

// The items a shown answer marks new that the rider owns, beyond stock and known to the catalogue:
// lowest rarity first, then in catalogue order.
export function itemsToUnbox(answer, catalogue) {
  if (!isShown(answer)) return [];
  const order = new Map(catalogue.items.map((item, i) => [item.id, i]));
  const byId = new Map(catalogue.items.map((item) => [item.id, item]));
  return answer.items
    .filter((view) => view?.new === true && view.owned === true && view.rarity !== 'stock' && byId.has(view.id))
    .sort((a, b) => rarityRank(a.rarity) - rarityRank(b.rarity) || order.get(a.id) - order.get(b.id))
    .map((view) => ({ item: byId.get(view.id), view }));
}

// The slot's items the room shows, each with its view and what the rider may do with it, in
// catalogue order.
export function slotEntries(answer, catalogue, slot) {
  const views = viewsOf(answer);
  const entries = [];
  catalogue.items.forEach((item, order) => {
    if (item.slot !== slot || item.retired) return;
    const wear = wearability(answer, item.id);
    if (wear.kind === 'pending' || wear.kind === 'hidden') return;
    const view = views.get(item.id);
    entries.push({ item, view, wear, order, rarity: RARITIES.includes(view.rarity) ? view.rarity : 'club' });
  });
  return entries;
}

// The ladder of a slot: one rung per rarity that has items, low to high.
export function ladderOf(entries, riderLevel) {
  const rungs = [];
  for (const rarity of RARITIES) {
    const items = entries.filter((entry) => entry.rarity === rarity);
    if (items.length === 0) continue;
    const have = items.filter((entry) => entry.wear.kind === 'wearable').length;
    const levels = items.filter((entry) => !hasFeat(entry.view)).map((entry) => entry.view.min_rider_level).filter(Number.isInteger);
    const lowestLevel = levels.length > 0 ? Math.min(...levels) : null;
    const allFeat = items.every((entry) => hasFeat(entry.view));
    const sealed =
      (riderLevel !== null && lowestLevel !== null && riderLevel < lowestLevel) ||
      items.every((entry) => hasFeat(entry.view) && entry.view.owned !== true);
    let line;
    if (have === items.length) line = { key: 'kit.rung_complete', params: {} };
    else if (sealed && allFeat) line = { key: 'kit.rung_earned_by_riding', params: {} };
    else if (sealed) line = { key: 'kit.rung_from_level', params: { level: lowestLevel } };
    else line = { key: 'kit.rung_have', params: { have, total: items.length } };
    rungs.push({ rarity, have, total: items.length, lowestLevel, sealed, line, peek: items.slice(0, 3) });
  }
  return rungs;
}

// "{have} of {total} {things} collected" summed over the ladder.
export function collectedLine(rungs, slot) {
  const have = rungs.reduce((sum, rung) => sum + rung.have, 0);
  const total = rungs.reduce((sum, rung) => sum + rung.total, 0);
  return { key: 'kit.collected', params: { have, total }, plural: `kit.plural.${slot}` };
}

const extreme = (entries, better) => entries.reduce((best, entry) => (best === null || better(entry, best) ? entry : best), null);

// The rarity a slot opens on: the rider's last choice in this visit while it has items; else,
// with a shown answer, by the items not owned that have no feat (the dearest that can be bought
// now, the cheapest unlocked, the lowest level); else the worn item's.
export function firstRarity(answer, entries, { lastChosen = null, wornId = null } = {}) {
  const rarities = new Set(entries.map((entry) => entry.rarity));
  if (lastChosen !== null && rarities.has(lastChosen)) return lastChosen;
  if (isShown(answer)) {
    const open = entries.filter((entry) => entry.view.owned !== true && !hasFeat(entry.view));
    const unlocked = open.filter((entry) => entry.view.unlocked === true);
    const pick =
      extreme(unlocked.filter((entry) => entry.view.ask === null), (a, b) => a.view.price > b.view.price) ??
      extreme(unlocked, (a, b) => a.view.price < b.view.price) ??
      extreme(open, (a, b) => a.view.min_rider_level < b.view.min_rider_level);
    if (pick !== null) return pick.rarity;
  }
  const worn = entries.find((entry) => entry.item.id === wornId);
  if (worn) return worn.rarity;
  return entries[0]?.rarity ?? null;
}

// Wearable first, then items without a feat, then by level, price and catalogue order.
export function orderItems(entries) {
  const key = (entry) => [
    entry.wear.kind === 'wearable' ? 0 : 1,
    hasFeat(entry.view) ? 1 : 0,
    entry.view.min_rider_level ?? 0,
    entry.view.price ?? 0,
    entry.order,
  ];
  return [...entries].sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    for (let i = 0; i < ka.length; i += 1) if (ka[i] !== kb[i]) return ka[i] - kb[i];
    return 0;
  });
}

// What one item is to the rider now.
export function itemState(answer, entry, wornId) {
  const { view, wear, item } = entry;
  const ask = view.ask ?? null;
  if (wear.kind === 'wearable') return { kind: item.id === wornId ? 'wearing' : 'owned' };
  if (view.veiled === true) return { kind: 'veiled' };
  if (hasFeat(view)) return { kind: 'feat', feat: view.feat, ask: ask?.kind === 'feat' ? ask : null };
  if (answer?.state === 'starter_only') return { kind: 'unavailable', price: view.price };
  if (ask?.kind === 'rider_level') return { kind: 'level', level: ask.level, price: view.price, ask };
  if (ask === null && view.unlocked !== true) return { kind: 'level', level: view.min_rider_level, price: view.price, ask: null };
  if (ask?.kind === 'cols_short') return { kind: 'short', price: view.price, ask };
  return { kind: 'buy', price: view.price };
}

// A meter's width in percent: the ask's progress, never under 3 %.
export function meterPercent(progress) {
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return Math.max(3, Math.round(p * 1000) / 10);
}

const FEATS = Object.freeze({
  distance_km: { key: 'shell.collection.ride_km', note: 'of', unit: 'km' },
  climbing_m: { key: 'shell.collection.climb_m', note: 'of', unit: 'm' },
  ride_climbing_m: { key: 'shell.collection.climb_m_in_one_ride', note: 'best' },
  streak_days: { key: 'shell.collection.ride_days_in_a_row', note: 'days' },
});

// The feat's text and the note of what the rider has (null where there is nothing to say).
export function featLines(feat, ask) {
  const known = FEATS[feat?.measure];
  if (!known) return { text: null, note: null };
  const text = { key: known.key, params: { goal: feat.goal } };
  const have = ask?.have ?? null;
  if (have === null || have === undefined) return { text, note: null };
  if (known.note === 'of') return { text, note: { key: 'kit.feat_of', params: { have, goal: feat.goal, unit: known.unit } } };
  if (known.note === 'best') return { text, note: { key: 'kit.best_ride_so_far', params: { have } } };
  return { text, note: { key: 'kit.days_so_far', params: { have } } };
}

// The plate under the preview for a selected item in a state; `trying` while another item is tried.
export function plateOf(state, { rarity = 'club', balance = null, trying = false, buying = false } = {}) {
  switch (state.kind) {
    case 'wearing':
      return trying ? { kind: 'on-you', key: 'kit.on_you' } : { kind: 'wearing' };
    case 'owned':
      return { kind: 'on-you', key: 'kit.on_you' };
    case 'buy':
      return buying ? { kind: 'buying', key: 'kit.buying' } : { kind: 'buy', key: 'kit.buy_cols', params: { value: state.price } };
    case 'short':
      return { kind: 'short', key: 'kit.cols_of_price', params: { have: balance ?? 0, price: state.price }, meter: { percent: meterPercent(state.ask?.progress), colour: 'amber' } };
    case 'level':
      return { kind: 'level', key: 'kit.opens_at_level', params: { level: state.level, price: state.price }, meter: { percent: meterPercent(state.ask?.progress ?? 0), colour: 'accent' } };
    case 'feat': {
      const { text, note } = featLines(state.feat, state.ask);
      return { kind: 'feat', key: 'kit.feat_to_earn', feat: text, note, meter: { percent: meterPercent(state.ask?.progress ?? 0), colour: rarityLook(rarity).colour } };
    }
    case 'unavailable':
      return { kind: 'unavailable', key: 'kit.cols', params: { value: state.price }, note: 'shell.collection.sign_in_to_buy_it' };
    case 'veiled':
      return { kind: 'veiled', key: 'kit.keep_riding_to_discover_this' };
    default:
      return { kind: 'none' };
  }
}

// How a tile is drawn: veiled, locked at a level, a feat star, and the foil of the two top rarities.
export function tileOf(state, rarity) {
  const veiled = state.kind === 'veiled';
  const locked = state.kind === 'level';
  return {
    veiled,
    lockLevel: locked ? state.level : null,
    star: state.kind === 'feat',
    foil: (rarity === 'grand_tour' || rarity === 'legend') && !veiled && !locked,
  };
}

// The level roll of the hub: what to store and what to roll, from the stored and current level.
export function levelRoll(stored, current) {
  if (!Number.isInteger(current)) return { store: null, roll: null };
  if (!Number.isInteger(stored)) return { store: current, roll: null };
  if (current > stored) return { store: current, roll: { from: stored, to: current } };
  return { store: null, roll: null };
}

export const LEVEL_ROLL = Object.freeze({ afterBadgeMs: 700, settleMs: 750, glowMs: 900 });

export const rollDelayMs = (reduced) => LEVEL_ROLL.afterBadgeMs + (reduced ? 0 : LEVEL_ROLL.settleMs);

// The XP that reaches a level.
export const xpForLevel = (level) => {
  const l = Math.min(50, Math.max(1, Math.trunc(level)));
  return 500 * l * (l - 1);
};

// The summary's level meter: where it starts (the progress before this ride's XP) and ends.
export function levelMeter(progress, rideXp) {
  if (progress?.state !== 'shown' || !Number.isInteger(progress.rider_level)) return null;
  const level = progress.rider_level;
  const to = Math.min(1, Math.max(0, Number(progress.fraction) || 0));
  const low = xpForLevel(level);
  const span = xpForLevel(level + 1) - low;
  if (span <= 0) return { level, from: to, to, xpToNext: progress.xp_to_next ?? null };
  const before = low + to * span - (Number(rideXp) || 0);
  const from = Math.min(to, Math.max(0, (before - low) / span));
  return { level, from, to, xpToNext: progress.xp_to_next ?? null };
}

// The rider's total XP as a shown progress lets it be estimated: the level's threshold and the
// fraction of its span.
export function estimatedXp(progress) {
  if (progress?.state !== 'shown' || !Number.isInteger(progress.rider_level)) return null;
  const low = xpForLevel(progress.rider_level);
  const f = Math.min(1, Math.max(0, Number(progress.fraction) || 0));
  return low + f * (xpForLevel(progress.rider_level + 1) - low);
}

// How far an XP total is through a level, 0 to 1.
export function fractionAt(xp, level) {
  const low = xpForLevel(level);
  const span = xpForLevel(level + 1) - low;
  if (span <= 0) return 1;
  return Math.min(1, Math.max(0, (xp - low) / span));
}

// The reveal of one item: its kind and the moments of its build-up ticks, from its start.
const TICKS = Object.freeze({ club: 6, pro: 9, grand_tour: 12, legend: 15 });
const BUILD = Object.freeze({
  card: { startMs: 700, gapMs: 260, shrinkMs: 22, leastMs: 55 },
  podium: { startMs: 1200, gapMs: 320, shrinkMs: 20, leastMs: 90 },
});

export function revealKind(rarity, reduced) {
  if (reduced) return 'fade';
  return rarity === 'grand_tour' || rarity === 'legend' ? 'podium' : 'card';
}

export function revealTicks(kind, rarity) {
  const build = BUILD[kind];
  if (!build) return [];
  const count = TICKS[rarity] ?? TICKS.club;
  const ticks = [];
  let at = build.startMs;
  for (let i = 0; i < count; i += 1) {
    const share = (i + 1) / count;
    ticks.push({ at, gain: 1.4 + 1.2 * share, pitch: 0.9 + 0.5 * share });
    at += Math.max(build.leastMs, build.gapMs - build.shrinkMs * i);
  }
  return ticks;
}

export const STING = Object.freeze({ stock: 'Club sting', club: 'Club sting', pro: 'Pro sting', grand_tour: 'Grand Tour sting', legend: 'Legend sting' });

// The summary's unlocked and feat cards for a settled ride answer.
export function earnedCards(earned, catalogue) {
  if (!earned || earned.state === 'counting' || earned.state === 'none') return [];
  const byId = new Map(catalogue.items.map((item) => [item.id, item]));
  const cards = [];
  for (const locked of Array.isArray(earned.unlocked) ? earned.unlocked : []) {
    const item = byId.get(locked?.id) ?? null;
    cards.push({
      kind: 'unlocked',
      id: locked?.id,
      item,
      level: Number.isInteger(locked?.min_rider_level) ? locked.min_rider_level : null,
      lineKey: item ? `shell.kitFocus.${item.slot}` : 'unlockedCard.for_your_kit',
    });
  }
  for (const id of Array.isArray(earned.feat_items) ? earned.feat_items : []) {
    cards.push({ kind: 'feat', id, item: byId.get(id) ?? null });
  }
  return cards;
}

// The names of the unlocked items, for the level medal.
export function unlockedNames(earned, catalogue) {
  const byId = new Map(catalogue.items.map((item) => [item.id, item]));
  return (Array.isArray(earned?.unlocked) ? earned.unlocked : []).map((locked) => byId.get(locked?.id)?.name ?? locked?.id).filter((name) => typeof name === 'string');
}
