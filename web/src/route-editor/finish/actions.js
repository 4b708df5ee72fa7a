// The finish page's three actions: Update, Try in ride and Submit. Try and Submit on a route that
// is not up to date update first and wait, as the pending action, for the freshness to turn.
// Free of the DOM: the commands, the finish state and the callbacks are handed in.

import { translate as t } from '../../core/locale.svelte.js';
import { actionSentence, commandSentence } from '../errors.js';

const stateOf = (freshness) => (typeof freshness?.state === 'string' ? freshness.state : null);

// The first summary row that fails, other than the package row (an update mends that one).
export function failingRow(rows) {
  if (!Array.isArray(rows)) return null;
  return rows.find((row) => row?.verdict === 'failure' && row.check !== 'package') ?? null;
}

export const checkTitle = (check) => t(`routeEditor.check_${check}`);

// Why an action may not run now, or null: { saveFailed, freshness, rows }.
export function blockReason(action, { saveFailed = false, freshness = null, rows = [] } = {}) {
  if (saveFailed) return t('routeEditor.block_save');
  if (action === 'update') return null;
  if (stateOf(freshness) === 'updating') return t('routeEditor.block_updating');
  if (stateOf(freshness) === null) return t('routeEditor.block_reading');
  if (action !== 'submit') return null;
  const row = failingRow(rows);
  return row ? t('routeEditor.block_check', { check: checkTitle(row.check), reason: String(row.reason ?? '') }) : null;
}

// The route's name in rides from this computer: its folder's.
export function folderName(path) {
  const parts = String(path ?? '').split('/').filter((part) => part !== '');
  return parts.length > 1 ? parts[parts.length - 2] : '';
}

// finish: the finish-state controller; flush(): writes the recipe, answering whether all is saved;
// saveFailed(): the document's save failed; name(): the route's shown name.
export function createActions({ invoke, finish, path, routeId = null, flush, saveFailed = () => false, name = () => '', onRideIt = () => {}, onRideServer = () => {}, onChange = () => {} }) {
  const atDirectory = typeof routeId === 'string' && routeId !== '';
  const sentence = atDirectory ? actionSentence : commandSentence;
  const state = { pending: null, note: null, error: null, submitted: null, working: null };
  let stopped = false;

  const set = (changes) => {
    if (stopped) return;
    Object.assign(state, changes);
    onChange(state);
  };

  const context = () => ({ saveFailed: saveFailed(), freshness: finish.state.freshness, rows: finish.state.finish?.summary?.rows ?? [] });

  function block(action) {
    const reason = blockReason(action, context());
    if (reason !== null) set({ error: reason, note: null });
    return reason !== null;
  }

  async function saved() {
    if (await flush()) return true;
    set({ error: t('routeEditor.block_save'), note: null, pending: null });
    return false;
  }

  // Answers whether the update call was taken; a refused one drops the pending action at once.
  async function update() {
    if (block('update')) return false;
    set({ error: null, submitted: null, working: 'update' });
    try {
      if (!(await saved())) return false;
      try {
        if (atDirectory) finish.keepServer(await invoke('update_server_route', { path }));
        else await invoke('update_route', { path });
      } catch (error) {
        set({ error: sentence(error), note: null, pending: null });
        return false;
      }
      await finish.refresh();
      return true;
    } finally {
      set({ working: null });
    }
  }

  async function ride() {
    if (!(await saved())) return;
    try {
      await invoke('stop_preview', {});
    } catch {
      // No preview was running.
    }
    if (stopped) return;
    if (atDirectory) onRideServer({ route_id: routeId, name: finish.state.server?.name ?? name() });
    else onRideIt(folderName(path));
  }

  async function submitNow() {
    set({ error: null, submitted: null, working: 'submit' });
    try {
      if (!(await saved())) return;
      let route;
      try {
        if (atDirectory) {
          const answer = await invoke('server_route_action', { route_id: routeId, action: 'submit', path });
          route = String(answer?.name ?? name());
        } else {
          const answer = await invoke('submit_route', { path });
          route = String(typeof answer === 'string' ? answer : (answer?.route_id ?? ''));
        }
      } catch (error) {
        set({ error: sentence(error) });
        return;
      }
      set({ submitted: t('routeEditor.submitted', { route }) });
    } finally {
      set({ working: null });
    }
  }

  // Try and Submit: at once on a route up to date, else after an update.
  function go(action) {
    if (block(action)) return Promise.resolve();
    if (stateOf(finish.state.freshness) === 'up_to_date') {
      set({ error: null, note: null, pending: null });
      return action === 'try' ? ride() : submitNow();
    }
    set({ pending: action, note: t(action === 'try' ? 'routeEditor.try_after_update' : 'routeEditor.submit_after_update') });
    return update();
  }

  const stopTurns = finish.onTurn(({ from, to }) => {
    const pending = state.pending;
    if (pending === null) return;
    if (to === 'up_to_date') {
      set({ pending: null, note: null });
      if (pending === 'try') ride();
      else submitNow();
    } else if (from === 'updating' && (to === 'failed' || to === 'out_of_date')) {
      set({ pending: null, note: null });
    }
  });

  return Object.freeze({
    state,
    update,
    tryInRide: () => go('try'),
    submit: () => go('submit'),
    blockOf: (action) => blockReason(action, context()),
    stop() {
      stopped = true;
      stopTurns();
    },
  });
}
