// The root's routines between the page's start and its first screen: carrying out a gate, the
// welcome-back record, opening a session and the commands of the start-up sequence.

import { fireAndForget, invokeCommand } from './bridge.js';
import { accountOf, goalChapterFrom, launchGate, screenForAccess } from './gate.js';

export const WELCOME_GLIDE_MS = 500;

// The goal chapter as onboarding: from the goal scene the account reached, else the whole chapter.
export function openGoalChapterAsOnboarding(app) {
  const account = accountOf(app.identity);
  const reached = account === null ? undefined : app.settings.onboardingReached[account];
  app.onboardingScenes = goalChapterFrom(reached);
  app.screen = 'onboarding';
}

export function welcomeNext(app, next, timers = globalThis) {
  const record = app.welcomeBack;
  if (record !== null && !record.away && !record.gliding) {
    app.welcomeBack = { ...record, begun: true, next };
    return;
  }
  const id = (record?.id ?? app.lastWelcomeId ?? 0) + 1;
  app.lastWelcomeId = id;
  app.welcomeBack = { id, begun: true, resolved: true, next, away: false, gliding: false };
  if (next !== 'hub' && next !== 'goal') return;
  timers.setTimeout(() => {
    const current = app.welcomeBack;
    if (current?.id !== id || current.away) return;
    if (next === 'goal') openGoalChapterAsOnboarding(app);
    else app.screen = 'hub';
  }, WELCOME_GLIDE_MS);
}

function sendAway(app) {
  if (app.welcomeBack !== null) app.welcomeBack = { ...app.welcomeBack, away: true };
}

// Carries a gate out; answers whether the sign-in scene is wanted.
export function applyGate(app, gate, session, fromSession, timers = globalThis) {
  if (gate.kind !== 'welcome') sendAway(app);
  switch (gate.kind) {
    case 'denied':
      if (session) app.screen = screenForAccess(session);
      return false;
    case 'signin':
      app.screen = 'signin';
      return true;
    case 'welcome':
      if (gate.adopt) app.adoptAccount(gate.adopt);
      welcomeNext(app, fromSession ? gate.then : null, timers);
      return false;
    case 'onboarding':
      app.onboardingScenes = gate.scenes;
      app.screen = 'onboarding';
      return gate.scenes.includes('signin');
    default:
      return false;
  }
}

// The overlay ready to leave: a name or goal scene waits behind it, or the hub is ready.
export function welcomeReady(app) {
  const next = app.welcomeBack?.next ?? null;
  if (next === 'name' || next === 'goal') return true;
  if (next !== 'hub' || app.screen !== 'hub') return false;
  const l = app.loading;
  return l.kind !== 'boot' || l.phase === 'done' || (app.boardSettled && app.stillPainted);
}

export function welcomeGreeting(app, translate) {
  if (app.welcomeBack?.next == null) return null;
  const given = app.session?.state === 'admitted' ? app.session.profile?.given_name : null;
  return typeof given === 'string' && given !== ''
    ? translate('onboarding.welcome_back.named', { name: given })
    : translate('onboarding.welcome_back.nameless');
}

// The overlay left on its own: go where the record points.
export function welcomeLeft(app) {
  const record = app.welcomeBack;
  if (record === null) return;
  app.welcomeBack = { ...record, gliding: true };
  if (record.next === 'name') {
    app.onboardingScenes = ['name'];
    app.screen = 'onboarding';
  } else if (record.next === 'goal') {
    openGoalChapterAsOnboarding(app);
  } else {
    app.screen = 'hub';
    app.finishLoading('boot');
  }
}

export function reconcileNumbers(app, invoke = invokeCommand) {
  return invoke('reconcile_rider_numbers', { machine: app.store.machineNumbers() }).then(
    (reply) => app.adoptAccountNumbers(reply),
    () => {},
  );
}

async function goalAnswered(invoke) {
  try {
    const reply = await invoke('goal_state');
    return reply?.status === 'state' && typeof reply.answered === 'boolean' ? reply.answered : null;
  } catch {
    return null;
  }
}

export async function askRouteEditor(app, invoke = invokeCommand) {
  try {
    app.routeEditorAvailable = (await invoke('route_editor_available')) === true;
  } catch {
    app.routeEditorAvailable = false;
  }
}

// Asks the core for a session and applies the gate; answers whether sign-in is still wanted.
export async function openSession(app, { from = 'launch', wait = Promise.resolve(), invoke = invokeCommand, timers = globalThis } = {}) {
  let session;
  try {
    session = await invoke('open_session');
  } catch {
    if (from !== 'signin') {
      if (app.welcomeBack?.next === null) welcomeNext(app, 'hub', timers);
      return false;
    }
    await wait;
    return applyGate(app, launchGate(app.settings, app.identity, null, 'signin'), null, true, timers);
  }
  app.session = session;
  const admitted = session?.state === 'admitted';
  let answered = null;
  if (admitted) {
    app.liveRoadIds = Array.isArray(session.roads) ? session.roads.map((road) => road.id) : [];
    await reconcileNumbers(app, invoke);
    answered = await goalAnswered(invoke);
  }
  await wait;
  const wanted = applyGate(app, launchGate(app.settings, app.identity, session, from, answered), session, true, timers);
  if (admitted) askRouteEditor(app, invoke);
  return wanted;
}

// Steps 7 to 12 of the start: every command at once, replies in any order.
export function startUpCommands(app, { invoke = invokeCommand, timers = globalThis, directRide = false } = {}) {
  if (app.bridge) {
    const asked = app.heldDevicesAsked();
    invoke('held_devices').then((reply) => app.applyHeldDevices(reply, asked), () => {});
    invoke('take_page_lost').then((lost) => {
      if (lost === true) app.pageLost = true;
    }, () => {});
    invoke('update_state').then((state) => app.applyUpdateState(state), () => {});
  }
  if (!directRide) {
    if (app.settings.setupDone) {
      app.lastWelcomeId = 1;
      app.welcomeBack = { id: 1, begun: false, resolved: false, next: null, away: false, gliding: false };
    }
    invoke('identity_status')
      .then(
        (identity) => (identity !== null && typeof identity === 'object' && typeof identity.state === 'string' ? identity : { state: 'local' }),
        () => ({ state: 'local' }),
      )
      .then((identity) => {
        app.identity = identity;
        applyGate(app, launchGate(app.settings, identity, null), null, false, timers);
        if (identity.state !== 'signed_out') return openSession(app, { from: 'launch', invoke, timers });
        return undefined;
      });
  }
  askRouteEditor(app, invoke);
}

export function beginFootfall(nav = globalThis.navigator, screen = globalThis.screen, invoke = invokeCommand) {
  const client = {
    userAgent: String(nav?.userAgent ?? ''),
    screen: `${screen?.width ?? 0}x${screen?.height ?? 0}`,
    language: String(nav?.language ?? ''),
  };
  fireAndForget(() => invoke('begin_footfall', { client }));
}

// Sign-out from the settings: on success the session and the live roads go and sign-in shows.
export async function signOut({ account, navigation }, invoke = invokeCommand) {
  await invoke('end_sign_in');
  account.session = null;
  account.liveRoadIds = null;
  navigation.screen = 'signin';
}
