// What the finish page knows of its route and keeps fresh: the finish state (sections, summary and
// a local route's freshness), a route at the directory's server view, the route step for the
// preview, and the preview itself. Free of the DOM: the commands and the clock are handed in.

import { translate as t } from '../../core/locale.svelte.js';
import { RENEWAL_RETRY_MS } from '../../filmed/renewal.js';
import { actionSentence, commandSentence, jobFailure, toldLine } from '../errors.js';

export const POLL_MS = 500;
export const SERVER_POLL_MS = 5000;
export const PREVIEW_KMH = 25;

const stateOf = (freshness) => (typeof freshness?.state === 'string' ? freshness.state : null);

// path: the recipe; routeId: the directory's identifier, or null for a route on this computer;
// speed(): the preview speed to start at; flush(): writes the recipe.
export function createFinishState({ invoke, clock = globalThis, path, routeId = null, speed = () => PREVIEW_KMH, flush = async () => true }) {
  const atDirectory = typeof routeId === 'string' && routeId !== '';
  // A route at the directory speaks in action sentences; a local one's texts show as they are.
  const sentence = atDirectory ? actionSentence : commandSentence;
  const listeners = new Set();
  const turnListeners = new Set();
  const state = {
    atDirectory,
    finish: null,
    server: null,
    step: null,
    error: null,
    stepError: null,
    previewError: null,
    detailsMissing: false,
    get freshness() {
      return (atDirectory ? state.server?.freshness : state.finish?.freshness) ?? null;
    },
  };
  let closed = false;
  let pollTimer = null;
  let renewTimer = null;
  let seen = null;
  const renewals = [];
  const waiters = [];

  const changed = () => {
    if (!closed) for (const listener of [...listeners]) listener(state);
  };

  async function readFinish() {
    try {
      const finish = await invoke('finish_state', { path });
      if (closed) return;
      state.finish = finish;
      state.detailsMissing = false;
      if (!atDirectory) state.error = null;
    } catch (error) {
      if (closed) return;
      if (atDirectory) state.detailsMissing = true;
      else state.error = sentence(error);
    }
  }

  async function readServer() {
    try {
      const server = await invoke('server_route', { route_id: routeId, path });
      if (closed) return;
      state.server = server;
      state.error = null;
    } catch (error) {
      if (!closed) state.error = sentence(error);
    }
  }

  function scheduleRenewal(seconds) {
    clock.clearTimeout(renewTimer);
    renewTimer = null;
    if (closed || !Number.isFinite(seconds) || seconds < 0) return;
    renewTimer = clock.setTimeout(renew, seconds * 1000);
  }

  // Fresh signed addresses for the view's renewal, each handed out once.
  async function renew() {
    renewTimer = null;
    let step;
    try {
      step = await invoke('route_step', { path });
    } catch {
      if (!closed) renewTimer = clock.setTimeout(renew, RENEWAL_RETRY_MS);
      return;
    }
    if (closed) return;
    if (step?.filmed) {
      const fresh = { ...step.filmed, ...(Number.isFinite(step.renew_in_s) ? { renew_in_s: step.renew_in_s } : {}) };
      const waiter = waiters.shift();
      if (waiter) waiter(fresh);
      else renewals.push(fresh);
    }
    scheduleRenewal(step?.renew_in_s);
  }

  // The route step, then the preview on it; the core ends a preview at every page load and ride.
  async function startStep() {
    let step;
    try {
      step = await invoke('route_step', { path });
    } catch (error) {
      if (closed) return;
      state.stepError = sentence(error);
      changed();
      return;
    }
    if (closed) return;
    state.step = step;
    state.stepError = null;
    scheduleRenewal(step?.renew_in_s);
    changed();
    try {
      await invoke('start_preview', { path, speed_kmh: speed() });
      if (!closed) state.previewError = null;
    } catch (error) {
      if (!closed) state.previewError = commandSentence(error);
    }
    changed();
  }

  // Tells a change of the freshness; a turn to "up_to_date" brings a new route step and preview.
  function noticeTurn() {
    const now = stateOf(state.freshness);
    const before = seen;
    seen = now;
    if (before === null || now === null || before === now) return;
    for (const listener of [...turnListeners]) listener({ from: before, to: now });
    if (now === 'up_to_date') startStep();
  }

  async function poll() {
    pollTimer = null;
    if (closed) return;
    if (atDirectory) await Promise.all([readFinish(), readServer()]);
    else await readFinish();
    if (closed) return;
    noticeTurn();
    changed();
    // A read asked for meanwhile may have set the next tick already: one tick stands.
    clock.clearTimeout(pollTimer);
    pollTimer = clock.setTimeout(poll, atDirectory ? SERVER_POLL_MS : POLL_MS);
  }

  async function open() {
    if (atDirectory) {
      await readServer();
      if (closed) return;
      // The details come from this computer's files, which a route at the directory may lack.
      readFinish().then(() => {
        if (!closed && seen === null) seen = stateOf(state.freshness);
        changed();
      });
    } else {
      await readFinish();
      if (closed) return;
    }
    seen = stateOf(state.freshness);
    changed();
    await startStep();
    if (!closed && pollTimer === null) pollTimer = clock.setTimeout(poll, atDirectory ? SERVER_POLL_MS : POLL_MS);
  }

  return Object.freeze({
    state,
    open,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Turns of the freshness, { from, to }, for actions waiting on an update.
    onTurn(listener) {
      turnListeners.add(listener);
      return () => turnListeners.delete(listener);
    },
    // Reads the finish state now instead of at the next tick.
    async refresh() {
      if (closed) return;
      clock.clearTimeout(pollTimer);
      await poll();
    },
    // A server view answered by another call (an update) stands until the next read.
    keepServer(server) {
      if (closed || !atDirectory || server === null || typeof server !== 'object') return;
      state.server = server;
      noticeTurn();
      changed();
    },
    // For the view's renewal: the next fresh addresses.
    nextRenewal() {
      if (renewals.length > 0) return Promise.resolve(renewals.shift());
      return new Promise((resolve) => waiters.push(resolve));
    },
    async close() {
      if (closed) return true;
      closed = true;
      clock.clearTimeout(pollTimer);
      clock.clearTimeout(renewTimer);
      listeners.clear();
      turnListeners.clear();
      try {
        await invoke('stop_preview', {});
      } catch {
        // Nothing runs that could be stopped.
      }
      return flush();
    },
  });
}

const percentOf = (fraction) => Math.floor(Number(fraction) * 100);

// The top bar's freshness: { state, text, failure?, told?, reason?, log? }.
export function freshnessView(freshness, atDirectory) {
  const state = stateOf(freshness);
  switch (state) {
    case 'up_to_date':
      return { state, text: t('routeEditor.fresh_up_to_date') };
    case 'out_of_date':
      return { state, text: t('routeEditor.fresh_out_of_date') };
    case 'updating': {
      const fraction = freshness.fraction;
      const known = fraction !== null && fraction !== undefined && Number.isFinite(Number(fraction));
      return {
        state,
        text: known ? t('routeEditor.fresh_updating_at', { percent: percentOf(fraction) }) : t('routeEditor.fresh_updating'),
      };
    }
    case 'failed': {
      if (atDirectory) {
        const failure = jobFailure(freshness.failure);
        return { state, text: t('routeEditor.fresh_couldnt_update'), failure: failure.sentence, told: failure.told ? toldLine() : null };
      }
      const log = Array.isArray(freshness.log_tail) ? freshness.log_tail.map(String) : [];
      return { state, text: t('routeEditor.fresh_stopped', { reason: String(freshness.reason ?? '') }), log };
    }
    default:
      return { state: null, text: '' };
  }
}
