// The root's routines between the page's start and its first screen: carrying out a gate, the
// welcome-back record, opening a session and the commands of the start-up sequence. Each takes the
// page's state as its slices and the settings store ({ navigation, account, devices, dialogs, ride,
// update, onboarding, backdrop, store }) and reads the slices it touches.

import { fireAndForget, invokeCommand } from './bridge.js';
import { accountOf, goalChapterFrom, launchGate, screenForAccess } from './gate.js';

export const WELCOME_GLIDE_MS = 500;

// The goal chapter as onboarding: from the goal scene the account reached, else the whole chapter.
export function openGoalChapterAsOnboarding({ navigation, account, onboarding, store }) {
  const reachedBy = accountOf(account.identity);
  const reached = reachedBy === null ? undefined : store.settings.onboardingReached[reachedBy];
  onboarding.onboardingScenes = goalChapterFrom(reached);
  navigation.screen = 'onboarding';
}

export function welcomeNext(state, next, timers = globalThis) {
  const { navigation, account } = state;
  const record = account.welcomeBack;
  if (record !== null && !record.away && !record.gliding) {
    account.welcomeBack = { ...record, begun: true, next };
    return;
  }
  const id = (record?.id ?? account.lastWelcomeId ?? 0) + 1;
  account.lastWelcomeId = id;
  account.welcomeBack = { id, begun: true, resolved: true, next, away: false, gliding: false };
  if (next !== 'hub' && next !== 'goal') return;
  timers.setTimeout(() => {
    const current = account.welcomeBack;
    if (current?.id !== id || current.away) return;
    if (next === 'goal') openGoalChapterAsOnboarding(state);
    else navigation.screen = 'hub';
  }, WELCOME_GLIDE_MS);
}

function sendAway(account) {
  if (account.welcomeBack !== null) account.welcomeBack = { ...account.welcomeBack, away: true };
}

// Carries a gate out; answers whether the sign-in scene is wanted.
export function applyGate(state, gate, session, fromSession, timers = globalThis) {
  const { navigation, account, onboarding, store } = state;
  if (gate.kind !== 'welcome') sendAway(account);
  switch (gate.kind) {
    case 'denied':
      if (session) navigation.screen = screenForAccess(session);
      return false;
    case 'signin':
      navigation.screen = 'signin';
      return true;
    case 'welcome':
      if (gate.adopt) store.adoptAccount(gate.adopt);
      welcomeNext(state, fromSession ? gate.then : null, timers);
      return false;
    case 'onboarding':
      onboarding.onboardingScenes = gate.scenes;
      navigation.screen = 'onboarding';
      return gate.scenes.includes('signin');
    default:
      return false;
  }
}

// The overlay ready to leave: a name or goal scene waits behind it, or the hub is ready.
export function welcomeReady({ navigation, account, ride, backdrop }) {
  const next = account.welcomeBack?.next ?? null;
  if (next === 'name' || next === 'goal') return true;
  if (next !== 'hub' || navigation.screen !== 'hub') return false;
  const l = ride.loading;
  return l.kind !== 'boot' || l.phase === 'done' || (backdrop.boardSettled && backdrop.stillPainted);
}

export function welcomeGreeting({ account }, translate) {
  if (account.welcomeBack?.next == null) return null;
  const given = account.session?.state === 'admitted' ? account.session.profile?.given_name : null;
  return typeof given === 'string' && given !== ''
    ? translate('onboarding.welcome_back.named', { name: given })
    : translate('onboarding.welcome_back.nameless');
}

// The overlay left on its own: go where the record points.
export function welcomeLeft(state) {
  const { navigation, account, onboarding, ride } = state;
  const record = account.welcomeBack;
  if (record === null) return;
  account.welcomeBack = { ...record, gliding: true };
  if (record.next === 'name') {
    onboarding.onboardingScenes = ['name'];
    navigation.screen = 'onboarding';
  } else if (record.next === 'goal') {
    openGoalChapterAsOnboarding(state);
  } else {
    navigation.screen = 'hub';
    ride.finishLoading('boot');
  }
}

export function reconcileNumbers({ store }, invoke = invokeCommand) {
  return invoke('reconcile_rider_numbers', { machine: store.machineNumbers() }).then(
    (reply) => store.adoptAccountNumbers(reply),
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

export async function askRouteEditor({ navigation }, invoke = invokeCommand) {
  try {
    navigation.routeEditorAvailable = (await invoke('route_editor_available')) === true;
  } catch {
    navigation.routeEditorAvailable = false;
  }
}

// Asks the core for a session and applies the gate; answers whether sign-in is still wanted.
export async function openSession(state, { from = 'launch', wait = Promise.resolve(), invoke = invokeCommand, timers = globalThis } = {}) {
  const { account, store } = state;
  let session;
  try {
    session = await invoke('open_session');
  } catch {
    if (from !== 'signin') {
      if (account.welcomeBack?.next === null) welcomeNext(state, 'hub', timers);
      return false;
    }
    await wait;
    return applyGate(state, launchGate(store.settings, account.identity, null, 'signin'), null, true, timers);
  }
  account.session = session;
  const admitted = session?.state === 'admitted';
  let answered = null;
  if (admitted) {
    account.liveRoadIds = Array.isArray(session.roads) ? session.roads.map((road) => road.id) : [];
    await reconcileNumbers(state, invoke);
    answered = await goalAnswered(invoke);
  }
  await wait;
  const wanted = applyGate(state, launchGate(store.settings, account.identity, session, from, answered), session, true, timers);
  if (admitted) askRouteEditor(state, invoke);
  return wanted;
}

// Steps 7 to 12 of the start: every command at once, replies in any order.
export function startUpCommands(state, { invoke = invokeCommand, timers = globalThis, directRide = false } = {}) {
  const { navigation, account, devices, dialogs, update, store } = state;
  if (navigation.bridge) {
    const asked = devices.heldDevicesAsked();
    invoke('held_devices').then((reply) => devices.applyHeldDevices(reply, asked), () => {});
    invoke('take_page_lost').then((lost) => {
      if (lost === true) dialogs.pageLost = true;
    }, () => {});
    invoke('update_state').then((reply) => update.applyUpdateState(reply), () => {});
  }
  if (!directRide) {
    if (store.settings.setupDone) {
      account.lastWelcomeId = 1;
      account.welcomeBack = { id: 1, begun: false, resolved: false, next: null, away: false, gliding: false };
    }
    invoke('identity_status')
      .then(
        (identity) => (identity !== null && typeof identity === 'object' && typeof identity.state === 'string' ? identity : { state: 'local' }),
        () => ({ state: 'local' }),
      )
      .then((identity) => {
        account.identity = identity;
        applyGate(state, launchGate(store.settings, identity, null), null, false, timers);
        if (identity.state !== 'signed_out') return openSession(state, { from: 'launch', invoke, timers });
        return undefined;
      });
  }
  askRouteEditor(state, invoke);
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
