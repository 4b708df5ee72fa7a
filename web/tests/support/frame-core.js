// The canned core the frame's browser tests start from: a signed-in, admitted, set-up rider with a
// few roads, and nothing else going on. Tests override single replies.

import { installFakeCore } from './fake-core.js';
import { LOAD_MS, animationsEnded, pauseClockAt, seedStorage } from './page-setup.js';
import { itemsView } from './items-view.js';

export const ROUTES = [
  { id: 'arena', name: 'Arena', distance_m: 4200, has_world: true, filmed: false, still: null, credits: [], elevation_gain_m: 12, loops: true, group_count: 0, plan: [], profile: [] },
  { id: 'paris-seine', name: 'Paris Seine', distance_m: 18300, has_world: true, filmed: false, still: null, credits: [], elevation_gain_m: 64, loops: true, group_count: 1, plan: [], profile: [] },
  { id: 'stallwies', name: 'Stallwies', distance_m: 9100, has_world: true, filmed: false, still: null, credits: [], elevation_gain_m: 410, loops: false, group_count: 0, plan: [], profile: [] },
  { id: 'filmed/7', name: 'Col de la Forclaz', distance_m: 12800, has_world: false, filmed: true, still: null, credits: [], elevation_gain_m: 780, loops: false, group_count: 0, plan: [], profile: [] },
];

export const ADMITTED = {
  state: 'admitted',
  roads: ROUTES.map(({ id, name }) => ({ id, name, host: '127.0.0.1', port: 47878 })),
  profile: { given_name: 'Ana', family_name: 'Ruiz', country: 'ES' },
  name_hint: null,
};

export const POINTS = [
  { distance_m: 0, elevation_m: 30, lat: 48.1, lon: 11.5 },
  { distance_m: 4200, elevation_m: 42, lat: 48.2, lon: 11.6 },
];

export function frameReplies(overrides = {}) {
  return {
    identity_status: { state: 'signed_in', alias: 'ana' },
    open_session: ADMITTED,
    reconcile_rider_numbers: {},
    goal_state: { status: 'state', answered: true, goal: null, availability: null },
    route_editor_available: false,
    held_devices: { trainer: null, heart_rate_monitor: null, shifter: null },
    take_page_lost: false,
    update_state: { state: 'idle' },
    check_for_update: { state: 'idle' },
    list_routes: ROUTES,
    group_board: [],
    list_rides: [],
    list_road_workouts: [],
    list_workouts: [{ id: 'builtin:sweet-spot', name: 'Sweet spot 3×10' }],
    progress_status: { state: 'hidden' },
    items_status: itemsView(),
    todays_ride_cached: { status: 'unavailable' },
    todays_ride: { status: 'unavailable' },
    plan_state: { status: 'unavailable' },
    ftp_pending: null,
    begin_footfall: null,
    report_footfall: null,
    log_frame_stats: null,
    machine_signals: { gpu: '', memory_gb: 0 },
    footfall_sharing: true,
    set_footfall_sharing: null,
    strava_status: { available: false, connected: false, athlete_name: null },
    garmin_status: { available: false, connected: false },
    start_ride: { route: { name: 'Arena', points: POINTS, loops: true }, pacers: [], workout: null, admin: false },
    // The ride screen loads the road's world; a few bytes stand for one.
    load_world: new Uint8Array([1, 2, 3, 4]),
    ...overrides,
  };
}

// The page's own clock starts here in the checks that pin it.
const START = new Date('2025-03-05T07:00:00Z');

export const RETURNING = { setupDone: true, onboardedAccounts: ['ana'], riderName: 'Ana', fullscreen: false };

// Opens the page with the fake core and stored settings; answers { page, fake }.
export async function openFrame(env, { settings = RETURNING, replies = {}, handlers = {}, extraStorage = {}, fake: fakeOptions = {}, clock = true, viewport, path = '/' } = {}) {
  const page = await env.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const fake = await installFakeCore(page, { replies: frameReplies(replies), handlers, ...fakeOptions });
  await seedStorage(page, env.app.url, { 'kestrun:settings': settings, ...extraStorage });
  if (!clock) {
    await page.goto(`${env.app.url}${path}`, { waitUntil: 'commit' });
    await page.locator('[data-mounted="true"]').waitFor({ state: 'attached', timeout: LOAD_MS });
    return { page, fake };
  }
  // Paused before the page loads: the splash notes its moment, from which the welcome counts, on
  // the paused clock, so the page's time moves from the splash on only when the test moves it.
  await pauseClockAt(page, START, new Date(START.getTime() + 100));
  await page.goto(`${env.app.url}${path}`, { waitUntil: 'commit' });
  await page.locator('[data-mounted="true"]').waitFor({ state: 'attached', timeout: LOAD_MS });
  return { page, fake };
}

// Lets the welcome overlay and the boot loading go, and waits for the hub at rest after its
// entrance.
export async function toHub(page) {
  await page.clock.runFor(4000);
  await page.locator('[data-testid="hub"]').waitFor();
  await page.locator('.welcome-back').waitFor({ state: 'detached' });
  await animationsEnded(page);
}
