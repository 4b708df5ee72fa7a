// Which screen a launch or a session answer leads to: the onboarding scene lists, the launch gate,
// the screen of a session answer, the scenery of a road and the usage path of the state.

export const GOAL_SCENES = Object.freeze([
  'goal-why', 'goal-event', 'goal-fit', 'goal-faster', 'goal-week', 'goal-ftp', 'goal-build',
]);

const SCENE_RULES = Object.freeze([
  ['welcome', (f) => f.welcome],
  ['signin', (f) => !f.local && !f.signedIn],
  ['name', (f) => !f.local],
  ['weight', () => true],
  ['ftp', (f) => f.local],
  ['hello', () => true],
  ['trainer', () => true],
  ...GOAL_SCENES.map((scene) => [scene, (f) => !f.local]),
]);

export function sceneList({ local, signedIn, welcome }) {
  const flags = { local, signedIn, welcome };
  return SCENE_RULES.filter(([, wanted]) => wanted(flags)).map(([scene]) => scene);
}

export const ACCOUNT_LIST = Object.freeze(sceneList({ local: false, signedIn: true, welcome: false }));
export const LOCAL_LIST = Object.freeze(sceneList({ local: true, signedIn: true, welcome: false }));

// The account of an identity: the alias when signed in, "local" when local, none when signed out.
export function accountOf(identity) {
  if (identity?.state === 'signed_in' && typeof identity.alias === 'string') return identity.alias;
  if (identity?.state === 'signed_out') return null;
  return 'local';
}

const isDenied = (session) => session?.state === 'unreachable' || session?.state === 'refused';

export function launchGate(settings, identity, session = null, from = 'launch', goalAnswered = null) {
  if (isDenied(session)) return { kind: 'denied' };
  const account = session?.state === 'sign_in' ? null : accountOf(identity);
  const reached = settings.onboardingReached ?? {};
  const onboarded = settings.onboardedAccounts ?? [];
  if (account === null) {
    if (settings.setupDone) return { kind: 'signin' };
    const welcome = Object.keys(reached).length === 0;
    return { kind: 'onboarding', scenes: sceneList({ local: false, signedIn: false, welcome }) };
  }
  const local = account === 'local';
  const admitted = session?.state === 'admitted';
  const adoptable = !local && settings.setupDone && onboarded.length === 0;
  if ((local && settings.setupDone) || (!local && onboarded.includes(account)) || adoptable) {
    let then = 'hub';
    if (settings.setupDone && admitted && session.profile === null) then = 'name';
    else if (!local && goalAnswered === false) then = 'goal';
    return { kind: 'welcome', then, adopt: adoptable && admitted ? account : null };
  }
  const list = local ? LOCAL_LIST : ACCOUNT_LIST;
  const scene = reached[account];
  if (typeof scene === 'string' && list.includes(scene)) {
    return { kind: 'onboarding', scenes: list.slice(list.indexOf(scene)) };
  }
  if (settings.setupDone || from === 'signin') return { kind: 'onboarding', scenes: [...list] };
  return { kind: 'onboarding', scenes: ['welcome', ...list] };
}

// The goal chapter, from the goal scene the account reached (when it reached one) on.
export function goalChapterFrom(reachedScene) {
  const at = GOAL_SCENES.indexOf(reachedScene);
  return at === -1 ? [...GOAL_SCENES] : GOAL_SCENES.slice(at);
}

export function screenForAccess(session) {
  switch (session?.state) {
    case 'admitted':
    case 'local':
      return 'hub';
    case 'sign_in':
      return 'signin';
    case 'unreachable':
      return 'unreachable';
    case 'refused':
      return 'update';
    default:
      return 'hub';
  }
}

export const ROOMS = Object.freeze([
  'roads', 'devices', 'rider', 'kit', 'rides', 'progress', 'workouts', 'groups', 'settings',
]);

export const isRoom = (screen) => ROOMS.includes(screen);

// Screen changes that play the warp; every other change runs at once.
export const WARPED = Object.freeze([
  'hub>roads', 'hub>workouts', 'hub>groups', 'hub>ride', 'roads>ride', 'workouts>ride', 'groups>ride',
  'rider>workouts', 'onboarding>hub',
]);

export const isWarped = (from, to) => WARPED.includes(`${from}>${to}`);

const SCENERY = Object.freeze({
  'paris-seine': 'paris',
  'berlin-landmarks': 'berlin',
  'london-landmarks': 'berlin',
  'nyc-central-park': 'berlin',
  'munich-landmarks': 'munich',
  arena: 'arena',
  stallwies: 'mountains',
  loisach: 'mountains',
  'havel-loop': 'lake',
  // The demo's roads, as the set-up of scripts/run builds them: a town loop and an arena.
  'demo-hill': 'town',
  'demo-arena': 'arena',
});

export function sceneryOf(roadId) {
  return Object.hasOwn(SCENERY, roadId) ? SCENERY[roadId] : 'mountains';
}

// The backdrop's scenery: the hovered road, the still's road, the first live road; "paris" with none.
export function stillScenery({ stillHoverRouteId, stillRouteId, liveRoadIds }) {
  const id = stillHoverRouteId ?? stillRouteId ?? liveRoadIds?.[0] ?? null;
  return id === null ? 'paris' : sceneryOf(id);
}

// The usage key of a road: its own id for the known scenery roads, "draft" for any other.
export function usageKeyOf(roadId) {
  return Object.hasOwn(SCENERY, roadId) ? roadId : 'draft';
}

export function usagePath({ screen, loading, reportShown, rideRouteId }) {
  if (loading?.kind === 'ride' && loading.phase !== 'done') return `/loading/${usageKeyOf(loading.roadId)}`;
  if (reportShown) return '/summary';
  if (screen === 'settings') return null;
  if (screen === 'ride') return `/ride/${usageKeyOf(rideRouteId)}`;
  return `/${screen}`;
}

// The received share of an update download: a space, the whole percent and "%" when the total is
// known and not zero, else nothing. Multiplied before the division: 29 / 100 * 100 is 28.999….
export function downloadDone(state) {
  const total = state?.total;
  const received = state?.received;
  if (typeof total !== 'number' || !(total > 0) || typeof received !== 'number' || !Number.isFinite(received)) {
    return '';
  }
  return ` ${Math.floor((received * 100) / total)}%`;
}
