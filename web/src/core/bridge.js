// The page's one road to the core: command calls, the raw-bytes and fire-and-forget wrappers,
// the window operations, the file dialog and the event subscriptions.
//
// The window shell injects two objects before any page script runs:
//
//   window.__dovozudiShell — the public script interface
//     invoke(name, params) → Promise
//       name    a command ("list_rides") or a shell operation "<facility>.<operation>" ("dialog.open")
//       params  [] when there is no argument object, [args], or [args, options]
//               args     a JSON object with snake_case keys; raw bytes (Uint8Array) for map_picture_put
//               options  { headers: { "<name>": "<text>" } }, only beside raw bytes
//       resolves with the JSON result, or an ArrayBuffer for the raw-bytes commands (empty = nothing);
//       rejects with the core's error value: a text, or { sentence, detail } for start_ride;
//       a name the core does not know rejects with "Command <name> not found".
//     listen(event, handler) → Promise<stop>
//       handler(payload) runs with each event's JSON payload; calling stop() removes the listener.
//       Files dropped on the window arrive as the event "dovozudi://drag-drop", payload { paths: [text] }.
//     window.setFullscreen(on) → Promise<void>        operation window.set_fullscreen
//     window.isFullscreen() → Promise<boolean>        operation window.is_fullscreen
//     window.close() → Promise<void>                  operation window.close
//     dialog.open(options) → Promise<text | null>     same as invoke("dialog.open", [{ options }]);
//       options { title, multiple, directory, filters: [{ name, extensions }] }; null when cancelled
//
//   window.__dovozudiBridge — the internal bridge the public interface is built on
//     invoke(name, params) → Promise, exactly as above; nothing else of it is used here.
//
// Commands go to the public object when it exists, else to the internal one; events, window
// operations and the file drop need the public object and behave as without a bridge otherwise.

import { translate } from './locale.svelte.js';

export const FILE_DROP_EVENT = 'dovozudi://drag-drop';

function publicShell() {
  const shell = globalThis.__dovozudiShell;
  return shell !== null && typeof shell === 'object' ? shell : null;
}

function internalBridge() {
  const bridge = globalThis.__dovozudiBridge;
  return bridge !== null && typeof bridge === 'object' && typeof bridge.invoke === 'function' ? bridge : null;
}

// Events reach the page only through the public object.
export function eventsAvailable() {
  return publicShell() !== null;
}

export function bridgeAvailable() {
  return publicShell() !== null || internalBridge() !== null;
}

function noBridgeError(name) {
  return new Error(
    `No bridge is available to call "${name}": this page is running in a plain browser, not in the ` +
      'desktop application. The development server (npm run dev in web/) serves the same interface ' +
      'without a back end; to reach the core, start the desktop application with scripts/run and use ' +
      'the window it opens.',
  );
}

export function invokeCommand(name, args, options) {
  const params = args === undefined && options === undefined ? [] : options === undefined ? [args] : [args, options];
  const shell = publicShell();
  const bridge = shell === null ? internalBridge() : null;
  if (shell === null && bridge === null) return Promise.reject(noBridgeError(name));
  // A synchronous throw from the shell becomes a rejection like any other failure.
  return new Promise((resolve) => resolve((shell ?? bridge).invoke(name, params)));
}

export function fireAndForget(call) {
  try {
    const running = call();
    if (running && typeof running.then === 'function') running.then(undefined, () => {});
  } catch {
    // Fire-and-forget: nobody reads the failure.
  }
}

function isErrorObject(value) {
  return value instanceof Error;
}

// The text a rider is shown for a rejection: an error's message, any other value as text.
export function errorText(value) {
  if (typeof value === 'string') return value;
  if (isErrorObject(value)) return value.message;
  if (value !== null && typeof value === 'object') {
    const own = String(value);
    if (own !== '[object Object]') return own;
    try {
      return JSON.stringify(value) ?? '';
    } catch {
      return '';
    }
  }
  return String(value);
}

// Any rejection of a ride start as {sentence, detail}; a sentence survives without its detail.
export function rideFailureFrom(error) {
  if (error !== null && typeof error === 'object' && !isErrorObject(error) && typeof error.sentence === 'string') {
    return { sentence: error.sentence, detail: typeof error.detail === 'string' ? error.detail : null };
  }
  return { sentence: errorText(error), detail: null };
}

export function logFrameStats(line) {
  return invokeCommand('log_frame_stats', { line }).then(
    () => undefined,
    () => undefined,
  );
}

export function machineSignals() {
  if (!bridgeAvailable()) return Promise.resolve(null);
  return invokeCommand('machine_signals').then(
    (reply) => reply ?? null,
    () => null,
  );
}

export function routeEditorAvailable() {
  return invokeCommand('route_editor_available').then(
    (reply) => reply === true,
    () => false,
  );
}

function bytesOf(reply) {
  if (reply instanceof ArrayBuffer) return reply;
  if (ArrayBuffer.isView(reply)) return reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply).buffer;
  return null;
}

function someBytes(reply) {
  const buffer = bytesOf(reply);
  return buffer !== null && buffer.byteLength > 0 ? buffer : null;
}

function now() {
  return globalThis.performance?.now?.() ?? Date.now();
}

// The baked world of a route, or null for "no world"; logs the size and the time the call took.
export async function loadWorld(routeId) {
  const started = now();
  const reply = await invokeCommand('load_world', { route_id: routeId });
  const ms = Math.round(now() - started);
  const buffer = bytesOf(reply);
  const megabytes = ((buffer?.byteLength ?? 0) / 1_000_000).toFixed(1);
  logFrameStats(`LOAD ${routeId} ${megabytes}MB ipc=${ms}ms`);
  return buffer !== null && buffer.byteLength > 0 ? buffer : null;
}

export function logLoadTime(label, ms) {
  return logFrameStats(`LOAD ${label}=${Math.round(ms)}ms`);
}

// Runs one named page-side loading step and logs how long it took.
export async function timeLoadStep(label, step) {
  const started = now();
  try {
    return await step();
  } finally {
    logLoadTime(label, now() - started);
  }
}

export async function loadFilmedStill(routeId) {
  return someBytes(await invokeCommand('load_filmed_still', { route_id: routeId }));
}

export async function mapPictureGet({ routeId, captureVersion, look, ix, iz }) {
  const reply = await invokeCommand('map_picture_get', {
    route_id: routeId,
    capture_version: captureVersion,
    look,
    ix,
    iz,
  });
  return someBytes(reply);
}

export async function mapPicturePut({ routeId, captureVersion, look, ix, iz }, bytes) {
  await invokeCommand('map_picture_put', bytes, {
    headers: {
      'route-id': String(routeId),
      'capture-version': String(captureVersion),
      look: String(look),
      ix: String(ix),
      iz: String(iz),
    },
  });
}

function shellWindow() {
  const win = publicShell()?.window;
  return win !== null && typeof win === 'object' ? win : null;
}

export async function setFullscreen(on) {
  const win = shellWindow();
  if (win === null) return null;
  try {
    await win.setFullscreen(on);
    return on;
  } catch {
    return null;
  }
}

export async function toggleFullscreen() {
  const win = shellWindow();
  if (win === null) return null;
  try {
    const next = !(await win.isFullscreen());
    await win.setFullscreen(next);
    return next;
  } catch {
    return null;
  }
}

export async function closeWindow() {
  const win = shellWindow();
  if (win === null) return;
  try {
    await win.close();
  } catch {
    // Nothing to do when the window will not close.
  }
}

export const RIDE_FILE_FILTER = Object.freeze({
  name: 'FIT, TCX, GPX',
  extensions: Object.freeze(['fit', 'FIT', 'tcx', 'TCX', 'gpx', 'GPX']),
});

export const FOOTAGE_FILTER = Object.freeze({
  name: 'Video',
  extensions: Object.freeze(['mp4', 'MP4', 'mov', 'MOV', '360']),
});

// The shell's file-open dialog for one file: the chosen path, or null when the rider cancels.
export async function openFileDialog(title, filter) {
  const options = {
    title,
    multiple: false,
    directory: false,
    filters: [{ name: filter.name, extensions: [...filter.extensions] }],
  };
  const chosen = await invokeCommand('dialog.open', { options });
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

export function chooseRideFile() {
  return openFileDialog(translate('rides.import_a_ride'), RIDE_FILE_FILTER);
}

export function chooseFootage(title) {
  return openFileDialog(title, FOOTAGE_FILTER);
}

function stopQuietly(stop) {
  try {
    if (typeof stop === 'function') stop();
  } catch {
    // The listener is gone either way.
  }
}

// One event of the core as a subscription; subscribe(handler) answers the function that ends it.
export function subscription(event, take = (payload) => payload, withoutBridge = () => () => {}) {
  return Object.freeze({
    subscribe(handler) {
      const shell = publicShell();
      if (shell === null) return withoutBridge(handler);
      let stopped = false;
      let stopListening = null;
      const deliver = (payload) => {
        if (!stopped) handler(take(payload));
      };
      new Promise((resolve) => resolve(shell.listen(event, deliver))).then(
        (stop) => {
          // Listening completes later than subscribe returns; a subscriber that left meanwhile leaves nothing.
          if (stopped) stopQuietly(stop);
          else stopListening = stop;
        },
        () => {},
      );
      return () => {
        if (stopped) return;
        stopped = true;
        if (stopListening !== null) stopQuietly(stopListening);
        stopListening = null;
      };
    },
  });
}

let scriptedSnapshots = () => () => {};

// The snapshot source a page without a bridge rides on; the scripted loop installs itself here.
export function setScriptedSnapshotSource(source) {
  scriptedSnapshots = source;
}

const asIs = (payload) => payload;

export const events = Object.freeze({
  snapshot: subscription('snapshot', asIs, (handler) => scriptedSnapshots(handler)),
  rideEnded: subscription('ride_ended', () => undefined),
  rideReconnecting: subscription('ride_reconnecting', (payload) => payload === true),
  updateRequired: subscription('update_required', (payload) =>
    payload !== null && typeof payload === 'object' ? payload.message : undefined,
  ),
  updateState: subscription('update_state'),
  heldTrainer: subscription('held_trainer'),
  heldHeartRateMonitor: subscription('held_heart_rate_monitor'),
  heldShifter: subscription('held_shifter'),
  heartRate: subscription('heart_rate'),
  deviceSearch: subscription('device_search'),
  newRouteProgress: subscription('new-route-progress'),
  footageUploadProgress: subscription('footage-upload-progress'),
  fileDrop: subscription(FILE_DROP_EVENT, (payload) =>
    payload !== null && typeof payload === 'object' && Array.isArray(payload.paths) ? payload.paths : [],
  ),
});
