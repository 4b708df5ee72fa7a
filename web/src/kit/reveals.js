// The reveal of newly owned items: each one is shown by the reveal player (the overlay over every
// screen), then its new mark is cleared in the shared items answer, it is worn and the core is
// told it was seen. Without a player the steps run at once.

import { invokeCommand } from '../core/bridge.js';

let player = null;

// player.show(entry) answers a promise that settles when that item's reveal ended or was skipped.
export function setRevealPlayer(next) {
  player = next;
  return () => {
    if (player === next) player = null;
  };
}

// The answer with one item's new mark cleared.
export function withoutNewMark(answer, id) {
  if (!Array.isArray(answer?.items)) return answer;
  return { ...answer, items: answer.items.map((view) => (view?.id === id && view.new === true ? { ...view, new: false } : view)) };
}

// The kit choice with an item worn in its slot.
export const wearing = (choice, item) => ({ ...choice, [item.slot]: item.id });

function finish({ account, store }, entry, invoke) {
  account.itemsStatus = withoutNewMark(account.itemsStatus, entry.item.id);
  store.setKitChoice(wearing(store.settings.kitChoice, entry.item));
  try {
    Promise.resolve(invoke('mark_revealed', { item_id: entry.item.id })).catch(() => {});
  } catch {
    // A reveal the core did not hear of is shown again next time; nothing is lost.
  }
}

// Reveals the entries ({ item, view }) one after the other, in the order given, each then worn
// and seen in the { account, store } slices.
export async function revealItems(state, entries, { invoke = invokeCommand } = {}) {
  for (const entry of entries) {
    if (player !== null) {
      try {
        await player.show(entry);
      } catch {
        // A player that fails still leaves the item worn and seen.
      }
    }
    finish(state, entry, invoke);
  }
}

// Plays one item's reveal without the steps after it (a bought item is worn and recorded already).
export async function playReveal(entry) {
  if (player === null) return;
  try {
    await player.show(entry);
  } catch {
    // Nothing depends on the show.
  }
}
