// The page's local storage, reached lazily so that a storage that throws fails inside the caller's guard.

export const browserStorage = Object.freeze({
  getItem: (key) => globalThis.localStorage.getItem(key),
  setItem: (key, value) => globalThis.localStorage.setItem(key, value),
});

export function readItem(storage, key) {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(storage, key, value) {
  try {
    storage.setItem(key, value);
  } catch {
    // Without storage a change lasts until the page closes.
  }
}
