// The recipe of one open route project: every change goes through edit_recipe one after another,
// with undo and redo over whole recipes, and an autosave that writes the latest recipe shortly
// after the last change. Free of the DOM: the commands and the clock are handed in.

import { errorText } from '../core/bridge.js';
import { translate as t } from '../core/locale.svelte.js';

export const AUTOSAVE_MS = 400;

const TRIM_PLACE = 'trim@';

// The place of an edit made on the trim page, at a footage time.
export function trimPlace(seconds) {
  return `${TRIM_PLACE}${Number(seconds).toFixed(3)}`;
}

// A place as {page: 'trim', seconds} or {page: 'finish', section}; null for none.
export function readPlace(place) {
  if (typeof place !== 'string' || place === '') return null;
  if (place.startsWith(TRIM_PLACE)) {
    const seconds = Number(place.slice(TRIM_PLACE.length));
    return Number.isFinite(seconds) ? { page: 'trim', seconds } : null;
  }
  return { page: 'finish', section: place };
}

// Footage seconds as minutes:seconds.
export function clockTime(seconds) {
  const whole = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const metres = (value) => String(Math.round(Number(value) * 100) / 100);

// The words an undo or redo note uses for an edit.
export function editLabel(edit, recipe = null) {
  const kind = edit?.edit;
  switch (kind) {
    case 'start':
    case 'finish':
      return t(`routeEditor.edit_${kind}`, { time: clockTime(edit.at_s) });
    case 'trim':
    case 'put_back':
      return t(`routeEditor.edit_${kind}`, { from: clockTime(edit.from_s), to: clockTime(edit.to_s) });
    case 'lane':
      return t('routeEditor.edit_lane', { width: metres(edit.key?.width_m) });
    case 'camera_height':
      return t('routeEditor.edit_camera_height', { height: metres(edit.height_m) });
    case 'place_boundary':
    case 'rename_boundary':
      return t(`routeEditor.edit_${kind}`, { name: String(edit.name ?? '') });
    case 'remove_boundary':
      return t('routeEditor.edit_remove_boundary', { name: String(recipe?.segments?.[edit.index]?.name ?? '') });
    case 'add_profile_edit':
      return edit.profile_edit?.op === 'smooth' ? t('routeEditor.edit_smooth') : t('routeEditor.edit_straighten');
    case 'bottom_crop':
    case 'no_bottom_crop':
    case 'measured_camera_height':
    case 'lighting':
    case 'draw_range':
    case 'remove_keyframe':
    case 'remove_profile_edit':
    case 'thumbnail':
      return t(`routeEditor.edit_${kind}`);
    default:
      return t('routeEditor.edit_other');
  }
}

const FIELDS = ['name', 'description'];

export class RecipeDocument {
  #invoke;
  #clock;
  #listeners = new Set();
  #present;
  #past = [];
  #future = [];
  #edits = Promise.resolve();
  #writes = Promise.resolve();
  #timer = null;
  #unsaved = null;
  #path = null;
  #pathWaiters = [];
  #pathFailure = null;

  state = 'saved';
  reason = null;
  refusal = null;

  constructor({ invoke, clock = globalThis, path = null, recipe }) {
    this.#invoke = invoke;
    this.#clock = clock;
    this.#path = path;
    this.#present = { recipe, edit: null };
  }

  get path() {
    return this.#path;
  }

  get recipe() {
    return this.#present.recipe;
  }

  get canUndo() {
    return this.#past.length > 0;
  }

  get canRedo() {
    return this.#future.length > 0;
  }

  // The edits an undo and a redo would step over ({label, place}), or null.
  get undoEdit() {
    return this.#past.length > 0 ? this.#present.edit : null;
  }

  get redoEdit() {
    return this.#future.length > 0 ? this.#future[this.#future.length - 1].edit : null;
  }

  // The labels of the entries the stacks hold, newest last; for notes and tests.
  get history() {
    return { past: this.#past.map((entry) => entry.edit), future: this.#future.map((entry) => entry.edit) };
  }

  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #notify() {
    for (const listener of [...this.#listeners]) listener(this);
  }

  // Work that reads or moves the present waits for the edits before it.
  #queue(step) {
    const run = this.#edits.then(step);
    this.#edits = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  #push(recipe, label, place) {
    this.#past.push(this.#present);
    this.#future = [];
    this.#present = { recipe, edit: { label, place: place ?? null } };
    this.refusal = null;
    this.#changed();
  }

  // Applies one recipe edit; answers whether it was taken.
  edit(edit, label = editLabel(edit, this.recipe), place = null) {
    return this.#queue(async () => {
      let next;
      try {
        next = await this.#invoke('edit_recipe', { recipe: this.#present.recipe, edit });
      } catch (error) {
        this.refusal = errorText(error);
        this.#notify();
        return false;
      }
      this.#push(next, label, place);
      return true;
    });
  }

  // Sets the name or the description; an unchanged value (absent counts as empty) adds nothing.
  setField(key, value, label = t(`routeEditor.edit_${key}`), place = null) {
    if (!FIELDS.includes(key)) return Promise.resolve(false);
    return this.#queue(() => {
      const text = String(value ?? '');
      if (text === String(this.#present.recipe?.[key] ?? '')) return false;
      this.#push({ ...this.#present.recipe, [key]: text }, label, place);
      return true;
    });
  }

  // Steps back; answers the undone entry's edit {label, place}, or null when there is none.
  undo() {
    return this.#queue(() => {
      if (this.#past.length === 0) return null;
      const undone = this.#present;
      this.#future.push(undone);
      this.#present = this.#past.pop();
      this.#changed();
      return undone.edit;
    });
  }

  redo() {
    return this.#queue(() => {
      if (this.#future.length === 0) return null;
      this.#past.push(this.#present);
      this.#present = this.#future.pop();
      this.#changed();
      return this.#present.edit;
    });
  }

  // Forgets undo and redo: processing started from the recipe as it stands.
  clearHistory() {
    return this.#queue(() => {
      this.#past = [];
      this.#future = [];
      this.#notify();
    });
  }

  // One change applied to every recipe the document holds, the unsaved one included.
  map(change) {
    return this.#queue(() => {
      const mapped = (entry) => ({ ...entry, recipe: change(entry.recipe) });
      this.#present = mapped(this.#present);
      this.#past = this.#past.map(mapped);
      this.#future = this.#future.map(mapped);
      if (this.#unsaved !== null) this.#unsaved = change(this.#unsaved);
      this.#notify();
    });
  }

  // The route now exists on disk here; writes that waited for it run.
  setPath(path) {
    this.#path = path;
    this.#pathFailure = null;
    const waiters = this.#pathWaiters;
    this.#pathWaiters = [];
    for (const waiter of waiters) waiter.resolve(path);
    this.#notify();
  }

  // The route will not exist on disk: writes that wait for a path fail with this reason.
  pathFailed(reason) {
    this.#pathFailure = reason;
    const waiters = this.#pathWaiters;
    this.#pathWaiters = [];
    for (const waiter of waiters) waiter.reject(reason);
  }

  #pathReady() {
    if (this.#path !== null) return Promise.resolve(this.#path);
    if (this.#pathFailure !== null) return Promise.reject(this.#pathFailure);
    return new Promise((resolve, reject) => this.#pathWaiters.push({ resolve, reject }));
  }

  #changed() {
    this.#unsaved = this.#present.recipe;
    this.state = 'pending';
    this.reason = null;
    this.#stopTimer();
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = null;
      this.#write();
    }, AUTOSAVE_MS);
    this.#notify();
  }

  #stopTimer() {
    if (this.#timer !== null) this.#clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #write() {
    const run = this.#writes.then(() => this.#writeOnce());
    this.#writes = run;
    return run;
  }

  async #writeOnce() {
    if (this.#unsaved === null) return;
    let path;
    try {
      path = await this.#pathReady();
    } catch (reason) {
      this.#fail(errorText(reason));
      return;
    }
    const recipe = this.#unsaved;
    if (recipe === null) return;
    this.#unsaved = null;
    this.state = 'saving';
    this.#notify();
    let written;
    try {
      written = await this.#invoke('save_recipe', { path, recipe });
    } catch (error) {
      // The recipe stays for the retry unless a newer one is already waiting.
      this.#unsaved ??= recipe;
      this.#fail(errorText(error));
      return;
    }
    if (this.#unsaved !== null || this.#timer !== null) return;
    // The page holds what is on disk.
    if (written !== null && typeof written === 'object' && this.#present.recipe === recipe) {
      this.#present = { ...this.#present, recipe: written };
    }
    this.state = 'saved';
    this.reason = null;
    this.#notify();
  }

  #fail(reason) {
    if (this.#timer !== null) return;
    this.state = 'failed';
    this.reason = reason;
    this.#notify();
  }

  // Waits for the running edits and the save; answers whether everything is saved.
  async flush() {
    await this.#edits;
    if (this.#timer !== null) {
      this.#stopTimer();
      this.#write();
    }
    await this.#writes;
    return this.state === 'saved';
  }

  // Writes the kept recipe again after a failed save.
  async retry() {
    if (this.state !== 'failed') return this.state === 'saved';
    this.#stopTimer();
    await this.#write();
    return this.state === 'saved';
  }

  // Stops the autosave timer; a document being dropped writes nothing more by itself.
  dispose() {
    this.#stopTimer();
    this.#listeners.clear();
  }
}
