// The page's kit catalogue: the shared item list joined with how each item looks, checked once
// at start-up, and everything the page asks of it (what a rider wears, the colours a rider is
// drawn in, the numbers kit travels as, what the rider may do with an item).

import itemsText from '../../../libs/progression/data/items.json?raw';
import lockText from '../../../libs/progression/data/items.lock?raw';
import lookFile from './looks.json';
import { KIT_SLOTS, repairKitChoice } from '../core/settings.svelte.js';
import { FRAME_FINISHES, checkFrameFinishes, wearableFinishes } from './finishes.js';

export { KIT_SLOTS };

// The colour regions; a model mesh names its region by its index here.
export const KIT_REGIONS = Object.freeze([
  'jersey', 'sleeve', 'shorts', 'skin', 'sock', 'shoe', 'frame', 'component', 'tyre', 'metal', 'tape', 'helmet', 'liner', 'glasses',
]);

// The regions an item of each slot colours; a bike chooses a model instead.
export const SLOT_REGIONS = Object.freeze({
  jersey: ['jersey'],
  shorts: ['shorts'],
  sock: ['sock'],
  shoe: ['shoe'],
  helmet: ['helmet', 'liner'],
  glasses: ['glasses'],
  skin: ['skin'],
  frame: ['frame', 'tape'],
  bike: [],
});

export const BIKE_MODELS = Object.freeze(['race', 'aero', 'classic', 'gravel']);

// What a rider is drawn in before any item is laid over it.
export const BASE_PALETTE = Object.freeze({
  jersey: '#c8102e',
  sleeve: '#c8102e',
  shorts: '#1b1b1f',
  skin: '#c68a64',
  sock: '#f2f2f2',
  shoe: '#f2f2f2',
  frame: '#1f4e79',
  component: '#2b2b2e',
  tyre: '#141414',
  metal: '#a7a9ac',
  tape: '#1b1b1f',
  helmet: '#f2f2f2',
  liner: '#1b1b1f',
  glasses: '#151515',
  design: 'dovozudi-classic',
  frameDesign: 'navy-black',
  trim: '#14182b',
  bike: 'race',
});

const RETIRED_SLOT = 'sleeve';
const COLOUR = /^#[0-9a-f]{6}$/i;

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isText = (value) => typeof value === 'string';
const fail = (detail) => {
  throw new Error(`kit catalogue: ${detail}`);
};

// The lookups behind each built catalogue, and the numbers already warned about.
const indexes = new WeakMap();

function numberLock(text) {
  const numbers = new Map();
  for (const line of String(text).split('\n')) {
    const id = line.trim();
    if (id === '' || id.startsWith('#')) continue;
    if (numbers.has(id)) fail(`items.lock lists ${id} twice`);
    numbers.set(id, numbers.size + 1);
  }
  return numbers;
}

function readItemLines(text) {
  let file;
  try {
    file = JSON.parse(text);
  } catch (error) {
    fail(`items.json is not JSON (${error.message})`);
  }
  if (!isRecord(file) || !Array.isArray(file.items)) fail('items.json needs items');
  return file.items;
}

function checkColours(id, slot, colours) {
  const regions = SLOT_REGIONS[slot];
  for (const region of Object.keys(colours)) {
    if (!regions.includes(region)) fail(`item ${id} colours ${region}, which is not its slot ${slot}'s`);
  }
  for (const region of regions) {
    if (!Object.hasOwn(colours, region)) fail(`item ${id} leaves its slot's ${region} uncoloured`);
  }
  for (const region of regions) {
    if (!isText(colours[region]) || !COLOUR.test(colours[region])) fail(`item ${id} gives ${region} as ${JSON.stringify(colours[region])}, which is not a #rrggbb colour`);
  }
}

// One line of items.json with its look, checked in the order the messages are listed; null for a
// line of the retired slot, which the page leaves out.
function kitItem(line, number, look, finishes) {
  const { id, slot } = line;
  if (slot === RETIRED_SLOT) {
    if (line.retired !== true) fail(`item ${id} is in the retired ${slot} slot and is not retired`);
    return null;
  }
  if (!KIT_SLOTS.includes(slot)) fail(`item ${id} is in no kit slot`);
  const colours = isRecord(look.colours) ? { ...look.colours } : {};
  checkColours(id, slot, colours);
  const retired = line.retired === true;
  const hasDesign = look.design !== undefined;
  const hasTrim = look.trim !== undefined;
  if (slot === 'jersey') {
    if (!retired && !(isText(look.design) && look.design !== '')) fail(`jersey ${id} names no design`);
    if (hasTrim && !(isText(look.trim) && COLOUR.test(look.trim))) fail(`item ${id} gives trim as ${JSON.stringify(look.trim)}, which is not a #rrggbb colour`);
  } else if (slot === 'frame') {
    if (hasDesign && !finishes.has(look.design)) fail(`frame ${id} names a frame design there is not: ${look.design}`);
    if (hasTrim) fail(`item ${id} has a trim, and only a jersey has one`);
  } else if (hasDesign || hasTrim) {
    fail(`item ${id} has a design or a trim, and only a jersey or a frame has one`);
  }
  if (slot === 'bike') {
    if (!BIKE_MODELS.includes(look.model)) fail(`bike ${id} names no bike model of ${BIKE_MODELS.join(', ')}`);
  } else if (look.model !== undefined) {
    fail(`item ${id} names a bike model, and only a bike does`);
  }

  const item = {
    id,
    number,
    slot,
    name: isText(look.name) && look.name !== '' ? look.name : id,
    colours: Object.freeze(colours),
    starter: line.starter === true,
    retired,
  };
  if (isText(look.story)) item.story = look.story;
  if (slot === 'jersey') {
    if (isText(look.design) && look.design !== '') item.design = look.design;
    item.trim = hasTrim ? look.trim : colours.jersey;
  }
  if (slot === 'frame' && hasDesign) item.frameDesign = look.design;
  if (slot === 'bike') item.model = look.model;
  return Object.freeze(item);
}

function checkDefaults(defaults, byId) {
  for (const slot of KIT_SLOTS) {
    const id = defaults[slot];
    const item = byId.get(id);
    if (item === undefined || item.slot !== slot) fail(`slot ${slot}'s default ${id} is not one of its items`);
    if (!item.starter || item.retired) fail(`slot ${slot}'s default ${id} is not a starter item`);
    if (slot === 'frame' && item.frameDesign === undefined) fail(`slot frame's default ${id} names no frame design`);
  }
}

// Builds and checks the catalogue from the item list, the shipped-id list and the look file;
// any fault throws with a sentence beginning "kit catalogue: ".
export function buildKitCatalogue(itemsJsonText, itemsLockText, looks, finishes = FRAME_FINISHES) {
  checkFrameFinishes(finishes);
  const numbers = numberLock(itemsLockText);
  if (!isRecord(looks) || !isRecord(looks.defaults) || !isRecord(looks.looks)) fail('the look file needs defaults and looks');
  const lines = readItemLines(itemsJsonText);
  const allowedFinishes = wearableFinishes(finishes);

  const seen = new Set();
  const items = [];
  for (const line of lines) {
    if (!isRecord(line) || !isText(line.id)) fail('an item of items.json has no id');
    const { id } = line;
    if (seen.has(id)) fail(`two items have the id ${id}`);
    seen.add(id);
    if (!numbers.has(id)) fail(`item ${id} is not in items.lock, so it has no number`);
    const look = Object.hasOwn(looks.looks, id) ? looks.looks[id] : undefined;
    if (!isRecord(look)) fail(`item ${id} has no look`);
    const item = kitItem(line, numbers.get(id), look, allowedFinishes);
    if (item !== null) items.push(item);
  }
  for (const id of Object.keys(looks.looks)) {
    if (!seen.has(id)) fail(`the look for ${id} names no item in items.json`);
  }

  const byId = new Map(items.map((item) => [item.id, item]));
  const defaults = Object.freeze(Object.fromEntries(KIT_SLOTS.map((slot) => [slot, looks.defaults[slot]])));
  checkDefaults(defaults, byId);

  const catalogue = Object.freeze({ defaults, items: Object.freeze(items) });
  indexes.set(catalogue, { byId, byNumber: new Map(items.map((item) => [item.number, item])), warned: new Set() });
  return catalogue;
}

let pageCatalogue = null;

// The page's own catalogue from the shipped texts: built when the page starts, and a fault stops
// the start with its sentence.
export function startKitCatalogue() {
  pageCatalogue = buildKitCatalogue(itemsText, lockText, lookFile);
  return pageCatalogue;
}

export function kitCatalogue() {
  return pageCatalogue ?? startKitCatalogue();
}

function indexOf(catalogue) {
  const index = indexes.get(catalogue);
  if (index === undefined) throw new Error('kit catalogue: not one built by buildKitCatalogue');
  return index;
}

// The chosen item when it is one of the slot's and drawable, else the slot's default.
export function itemForSlot(choice, slot, catalogue = kitCatalogue()) {
  const { byId } = indexOf(catalogue);
  const item = byId.get(repairKitChoice(choice)[slot]);
  const drawable = item !== undefined && item.slot === slot && !(slot === 'jersey' && item.design === undefined);
  return drawable ? item : byId.get(catalogue.defaults[slot]);
}

export function paletteFor(choice, catalogue = kitCatalogue()) {
  const palette = { ...BASE_PALETTE };
  for (const slot of KIT_SLOTS) {
    const item = itemForSlot(choice, slot, catalogue);
    Object.assign(palette, item.colours);
    if (slot === 'jersey') {
      palette.sleeve = item.colours.jersey;
      palette.design = item.design;
      palette.trim = item.trim;
    } else if (slot === 'frame') {
      palette.frameDesign = item.frameDesign ?? indexOf(catalogue).byId.get(catalogue.defaults.frame).frameDesign;
    } else if (slot === 'bike') {
      palette.bike = item.model;
    }
  }
  return palette;
}

// Slot → the item's number in the shipped-id list, 0 where the slot names none of its items.
export function numbersFor(choice, catalogue = kitCatalogue()) {
  const { byId } = indexOf(catalogue);
  const chosen = repairKitChoice(choice);
  return Object.fromEntries(
    KIT_SLOTS.map((slot) => {
      const item = byId.get(chosen[slot]);
      return [slot, item !== undefined && item.slot === slot ? item.number : 0];
    }),
  );
}

// The kit choice of nine numbers (slot → number, or an array in slot order); a number naming
// none of the slot's items is skipped with one warning per slot and number.
export function choiceFromNumbers(numbers, catalogue = kitCatalogue(), log = console) {
  const { byNumber, warned } = indexOf(catalogue);
  const choice = {};
  KIT_SLOTS.forEach((slot, i) => {
    const number = Array.isArray(numbers) ? numbers[i] : isRecord(numbers) ? numbers[slot] : undefined;
    if (!Number.isInteger(number) || number <= 0) return;
    const item = byNumber.get(number);
    if (item !== undefined && item.slot === slot) {
      choice[slot] = item.id;
      return;
    }
    const key = `${slot} ${number}`;
    if (warned.has(key)) return;
    warned.add(key);
    log.warn(`kit: no ${slot} item numbered ${number} in this catalogue; drawing the ${slot} default`);
  });
  return choice;
}

// What the rider may do with an item, by the last items_status answer (null before one came).
export function wearability(answer, id) {
  if (!isRecord(answer) || !Array.isArray(answer.items)) return { kind: 'pending' };
  const view = answer.items.find((entry) => entry?.id === id);
  if (view === undefined) return { kind: 'hidden' };
  if (view.owned === true) return { kind: 'wearable' };
  if (view.retired === true) return { kind: 'hidden' };
  if (answer.state === 'starter_only') return { kind: 'unavailable', price: view.price };
  if (view.unlocked === true) return { kind: 'buy', price: view.price };
  return { kind: 'locked', level: view.min_rider_level };
}

// The choice reduced to what the rider may wear: what a ride starts with.
export function wearableChoice(choice, answer) {
  const chosen = repairKitChoice(choice);
  return Object.fromEntries(Object.entries(chosen).filter(([, id]) => wearability(answer, id).kind === 'wearable'));
}

// The items_status answer after a purchase went through: the new balance and what is owned.
export function applyPurchase(answer, outcome) {
  if (!isRecord(answer) || answer.state !== 'shown' || !Array.isArray(answer.items)) return answer;
  if (!isRecord(outcome) || outcome.state !== 'bought') return answer;
  const owned = new Set(Array.isArray(outcome.owned) ? outcome.owned : []);
  return { ...answer, cols: outcome.cols, items: answer.items.map((view) => ({ ...view, owned: owned.has(view?.id) })) };
}

// An item's swatch: a jersey's design over its colour, else its slot's colours in region order.
export function swatchOf(item) {
  if (item.slot === 'jersey') return { design: item.design ?? null, colours: [item.colours.jersey] };
  const regions = SLOT_REGIONS[item.slot] ?? [];
  return { design: null, colours: KIT_REGIONS.filter((region) => regions.includes(region)).map((region) => item.colours[region]) };
}
