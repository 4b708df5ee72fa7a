// A test double of the core's items_status answer over the shipped items.json: the item views a
// rider at a level with a balance, owning some items, gets; `edit` changes single views.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const itemsFile = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../libs/progression/data/items.json');
const FILE = JSON.parse(fs.readFileSync(itemsFile, 'utf8'));

export const xpForLevel = (level) => {
  const l = Math.min(50, Math.max(1, level));
  return 500 * l * (l - 1);
};

function resolved(line) {
  const rarity = line.rarity ?? (line.starter ? 'stock' : 'club');
  const table = FILE.rarities[rarity];
  if (line.feat || line.starter || !table) return { rarity, price: 0, level: line.min_rider_level ?? 1 };
  const price = line.price_percent === undefined ? table.price : Math.floor((line.price_percent * table.price + 500) / 1000) * 10;
  return { rarity, price, level: line.min_rider_level ?? table.min_rider_level };
}

function viewOf(line, { level, cols, xp, owned, feats }) {
  const { rarity, price, level: minLevel } = resolved(line);
  const feat = line.feat ?? null;
  const isOwned = owned.has(line.id);
  const retired = line.retired === true;
  let ask = null;
  let veiled = false;
  if (!isOwned && !retired) {
    if (feat) {
      const have = feats[feat.measure] ?? null;
      ask = { kind: 'feat', measure: feat.measure, goal: feat.goal, have, progress: feat.goal === 0 ? 1 : Math.min(1, (have ?? 0) / feat.goal) };
      veiled = rarity === 'legend' && 4 * (have ?? 0) < feat.goal;
    } else if (level < minLevel) {
      const need = xpForLevel(minLevel);
      ask = { kind: 'rider_level', level: minLevel, km: Math.ceil(Math.max(0, need - xp) / 20), progress: need === 0 ? 1 : Math.min(1, xp / need) };
    } else if (price > cols) {
      ask = { kind: 'cols_short', cols: price - cols, climbing_m: price - cols, progress: Math.min(1, cols / price) };
    }
    if (!feat) veiled = rarity === 'legend' && 4 * xp < xpForLevel(minLevel);
  }
  return { id: line.id, rarity, price, min_rider_level: minLevel, feat, owned: isOwned, unlocked: !feat && level >= minLevel, retired, ask, veiled, new: false };
}

// options: level, cols, xp (defaults to the level's threshold), owned (ids beyond the starters),
// feats (measure → have), fresh (owned ids marked new), edit(views).
export function itemsView({ level = 4, cols = 1000, xp, owned = [], feats = {}, fresh = [], edit = () => {} } = {}) {
  const starters = FILE.items.filter((line) => line.starter).map((line) => line.id);
  const ownedSet = new Set([...starters, ...owned, ...fresh]);
  const context = { level, cols, xp: xp ?? xpForLevel(level), owned: ownedSet, feats };
  const items = FILE.items.map((line) => viewOf(line, context));
  for (const view of items) if (fresh.includes(view.id)) view.new = true;
  edit(items);
  return { state: 'shown', cols, rider_level: level, items, completed_sets: [] };
}

// The starter-only answer: the built-in items with starters owned.
export function starterOnlyView(message = "Can't reach Dovozudi right now (connection refused).") {
  const items = FILE.items.map((line) => {
    const { rarity, price, level } = resolved(line);
    return { id: line.id, rarity, price, min_rider_level: level, feat: line.feat ?? null, owned: line.starter === true, unlocked: line.starter === true && !line.feat, retired: line.retired === true, ask: null, veiled: false, new: false };
  });
  return { state: 'starter_only', message, items };
}
