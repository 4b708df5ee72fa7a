// One open route project: its recipe document, the video reading, the footage parts, and the
// hashing and upload that run in the background once the project exists. Free of the DOM: the
// commands, the events and the clock are handed in.

import { errorText } from '../core/bridge.js';
import { RecipeDocument } from './recipeDocument.js';

// One hash_route per recipe path at a time, shared by every caller.
const hashings = new Map();

export function hashRoute(invoke, path) {
  let running = hashings.get(path);
  if (running === undefined) {
    running = Promise.resolve()
      .then(() => invoke('hash_route', { path }))
      .finally(() => hashings.delete(path));
    hashings.set(path, running);
  }
  return running;
}

function fileName(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

// A file name without its last extension; a leading dot is no extension.
export function withoutExtension(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The route's name: the recipe's, trimmed, else the first footage part's file name.
export function routeName(recipe, parts) {
  const own = typeof recipe?.name === 'string' ? recipe.name.trim() : '';
  if (own !== '') return own;
  return parts.length > 0 ? withoutExtension(fileName(parts[0].path)) : '';
}

const progressOf = (payload) => ({
  done_bytes: Number(payload?.done_bytes) || 0,
  total_bytes: Number(payload?.total_bytes) || 0,
});

function settled() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export class OpenRoute {
  #invoke;
  #events;
  #listeners = new Set();
  #made = settled();
  #uploaded = settled();
  #stopDocument;

  video;
  parts;
  hashing = null;
  hashingError = null;
  // Whether the footage is hashed, and whether an upload is running now: the step rail and Start
  // processing read them.
  hashed = false;
  uploading = false;
  upload = null;
  uploadError = null;
  routeId = null;
  playhead = 0;
  processing = false;
  cropRequest = false;

  constructor({ invoke, events, document, video = null, parts = [], routeId = null }) {
    this.#invoke = invoke;
    this.#events = events;
    this.document = document;
    this.video = video;
    this.parts = parts;
    this.routeId = routeId;
    this.#stopDocument = document.subscribe(() => this.#notify());
  }

  // Settles true when the footage is hashed, false when hashing failed or never came.
  get made() {
    return this.#made.promise;
  }

  get uploaded() {
    return this.#uploaded.promise;
  }

  get path() {
    return this.document.path;
  }

  get name() {
    return routeName(this.document.recipe, this.parts);
  }

  get onServer() {
    return this.routeId !== null || this.upload !== null || this.uploadError !== null;
  }

  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #notify() {
    for (const listener of [...this.#listeners]) listener(this);
  }

  flush() {
    return this.document.flush();
  }

  // Hashes the footage, fills the digests into every recipe the document holds, then uploads.
  async hash() {
    const path = this.document.path;
    this.hashing = { done_bytes: 0, total_bytes: 0 };
    this.hashingError = null;
    this.#notify();
    const stop = this.#events.newRouteProgress.subscribe((payload) => {
      this.hashing = progressOf(payload);
      this.#notify();
    });
    let hashed;
    try {
      hashed = await hashRoute(this.#invoke, path);
    } catch (error) {
      this.hashingError = errorText(error);
      this.#made.resolve(false);
      this.#uploaded.resolve(false);
      this.#notify();
      return false;
    } finally {
      stop();
    }
    const parts = hashed?.footage?.parts;
    if (Array.isArray(parts)) {
      await this.document.map((recipe) => ({ ...recipe, footage: { ...recipe.footage, parts } }));
    }
    this.hashed = true;
    this.#made.resolve(true);
    this.#notify();
    await this.uploadFootage();
    return true;
  }

  // Sends the footage to the directory, or goes on with an unfinished upload.
  async uploadFootage() {
    const path = this.document.path;
    this.upload = { done_bytes: 0, total_bytes: 0, uploaded: false };
    this.uploadError = null;
    this.uploading = true;
    this.#notify();
    const stop = this.#events.footageUploadProgress.subscribe((payload) => {
      this.upload = { ...progressOf(payload), uploaded: payload?.uploaded === true };
      this.#notify();
    });
    try {
      const done = await this.#invoke('upload_route_footage', { path });
      this.upload = { ...progressOf(done), uploaded: done?.uploaded === true };
      if (typeof done?.route_id === 'string') this.routeId = done.route_id;
      this.#uploaded.resolve(true);
      return true;
    } catch (error) {
      const text = errorText(error).trim();
      // A build that makes routes here only has nothing to upload to: no error, no upload.
      this.upload = null;
      this.uploadError = text === 'local_build' ? null : text;
      // The directory no longer knows the route: the core dropped its record, and the next
      // upload makes it again.
      if (text === 'unknown_route') this.routeId = null;
      this.#uploaded.resolve(false);
      return false;
    } finally {
      stop();
      this.uploading = false;
      this.#notify();
    }
  }

  // Resumes an upload the sidecar says is unfinished; a finished one only gives its identifier.
  async resume() {
    let progress = null;
    try {
      progress = await this.#invoke('footage_upload_progress', { path: this.document.path });
    } catch {
      progress = null;
    }
    if (progress === null || typeof progress !== 'object') {
      this.#uploaded.resolve(false);
      return false;
    }
    if (typeof progress.route_id === 'string' && progress.route_id !== '') this.routeId = progress.route_id;
    if (progress.uploaded === true) {
      this.upload = { ...progressOf(progress), uploaded: true };
      this.#uploaded.resolve(true);
      this.#notify();
      return true;
    }
    return this.uploadFootage();
  }

  // The document already wrote everything, or the page leaves anyway.
  close() {
    this.#stopDocument();
    this.#listeners.clear();
    this.document.dispose();
  }

  // Opened as hashed already.
  markMade() {
    this.hashed = true;
    this.#made.resolve(true);
  }

  // The project could not be created: nothing gets hashed or uploaded.
  noProject(reason) {
    this.hashingError = reason;
    this.document.pathFailed(reason);
    this.#made.resolve(false);
    this.#uploaded.resolve(false);
    this.#notify();
  }
}

// Opens a route project from its recipe path; hashing or resuming then runs in the background.
export async function openRoute(path, { invoke, events, clock = globalThis }) {
  const project = await invoke('load_recipe', { path });
  const footage = project?.footage ?? null;
  let parts = [];
  if (footage !== null) {
    try {
      const listed = await invoke('video_parts', { path: footage.path });
      parts = Array.isArray(listed) && listed.length > 0 ? listed : [footage];
    } catch {
      parts = [footage];
    }
  }
  const document = new RecipeDocument({ invoke, clock, path: project.path ?? path, recipe: project.recipe });
  const route = new OpenRoute({
    invoke,
    events,
    document,
    video: project.video ?? null,
    parts,
    routeId: typeof project.route_id === 'string' ? project.route_id : null,
  });
  if (project.hashing === true) {
    route.hash();
  } else {
    route.markMade();
    route.resume();
  }
  return route;
}

// Starts a route from a chosen video: the draft recipe at once, the project, hashing and upload
// in the background. Edits made before the project exists are saved once it does.
export async function acceptVideo({ path, reading, parts }, { invoke, events, clock = globalThis }) {
  const recipe = await invoke('draft_recipe', { reading });
  const document = new RecipeDocument({ invoke, clock, path: null, recipe });
  const route = new OpenRoute({ invoke, events, document, video: reading, parts });
  invoke('new_route', { path }).then(
    (made) => {
      document.setPath(made.path);
      route.hash();
    },
    (error) => route.noProject(errorText(error)),
  );
  return route;
}
