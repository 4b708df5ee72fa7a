import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from '../../../src/core/app-state.svelte.js';
import { GOAL_SCENES } from '../../../src/core/gate.js';
import { openSession, startUpCommands, welcomeGreeting, welcomeLeft, welcomeReady } from '../../../src/core/launch.js';
import { SETTINGS_KEY, createSettingsStore } from '../../../src/core/settings.svelte.js';

function appWith(stored) {
  const items = new Map(stored === undefined ? [] : [[SETTINGS_KEY, JSON.stringify(stored)]]);
  const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, String(v)) };
  const store = createSettingsStore({ storage, uuid: () => 'u' });
  return new AppState({ store, storage, bridge: true, desktop: true });
}

// A core that answers from a table; a function answer is called with the arguments.
function core(table) {
  const calls = [];
  const invoke = vi.fn(async (name, args) => {
    calls.push(name);
    if (!Object.hasOwn(table, name)) throw `Command ${name} not found`;
    const answer = table[name];
    if (answer instanceof Error) throw answer.message;
    return typeof answer === 'function' ? answer(args) : answer;
  });
  return { invoke, calls };
}

const ADMITTED = { state: 'admitted', roads: [{ id: 'arena' }, { id: 'loisach' }], profile: { given_name: 'Ana' }, name_hint: null };
const RETURNING = { setupDone: true, onboardedAccounts: ['ana'] };

describe('the start-up sequence', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  async function start(app, table) {
    const c = core(table);
    startUpCommands(app, { invoke: c.invoke, timers: globalThis });
    for (let i = 0; i < 10; i += 1) await vi.advanceTimersByTimeAsync(0);
    return c;
  }

  it('a returning rider: welcome back named, live roads, numbers reconciled before the goal', async () => {
    const app = appWith(RETURNING);
    const { calls } = await start(app, {
      held_devices: { trainer: null, heart_rate_monitor: null },
      take_page_lost: true,
      update_state: { state: 'ready', version: '0.18.0' },
      identity_status: { state: 'signed_in', alias: 'ana' },
      open_session: ADMITTED,
      reconcile_rider_numbers: { ftp_w: 260, ftp_source: 'rider', ftp_set_at: 5 },
      goal_state: { status: 'state', answered: true },
      route_editor_available: true,
    });
    expect(app.account.welcomeBack).toMatchObject({ id: 1, begun: true, next: 'hub', away: false });
    expect(welcomeGreeting(app, (key, v) => `${key}:${v?.name ?? ''}`)).toBe('onboarding.welcome_back.named:Ana');
    expect(app.account.liveRoadIds).toEqual(['arena', 'loisach']);
    expect(app.settings.ftpW).toBe(260);
    expect(calls.indexOf('reconcile_rider_numbers')).toBeLessThan(calls.indexOf('goal_state'));
    expect([app.dialogs.pageLost, app.update.updateState.state, app.navigation.routeEditorAvailable]).toEqual([true, 'ready', true]);
    expect(welcomeReady(app)).toBe(false);
    app.backdrop.boardSettled = true;
    app.backdrop.stillPainted = true;
    expect(welcomeReady(app)).toBe(true);
    welcomeLeft(app);
    expect([app.navigation.screen, app.ride.loading.phase, app.account.welcomeBack.gliding]).toEqual(['hub', 'done', true]);
  });

  it('an unreachable directory sends the overlay away and shows the gate', async () => {
    const app = appWith(RETURNING);
    await start(app, {
      identity_status: { state: 'signed_in', alias: 'ana' },
      open_session: { state: 'unreachable', message: 'the directory could not be reached: timeout' },
    });
    expect([app.navigation.screen, app.account.welcomeBack.away]).toEqual(['unreachable', true]);
  });

  it('a set-up rider signed out goes straight to sign-in without asking for a session', async () => {
    const app = appWith(RETURNING);
    const { calls } = await start(app, { identity_status: { state: 'signed_out' } });
    expect([app.navigation.screen, app.account.welcomeBack.away]).toEqual(['signin', true]);
    expect(calls).not.toContain('open_session');
  });

  it('a failing identity counts as local, and a failing session leads the welcome on to the hub', async () => {
    const app = appWith({ setupDone: true });
    app.navigation.screen = 'hub';
    await start(app, { identity_status: new Error('no'), open_session: new Error('down') });
    expect(app.account.identity).toEqual({ state: 'local' });
    expect(app.account.welcomeBack).toMatchObject({ next: 'hub', away: false });
  });

  it('an admitted rider with no profile goes on to the name scene, one without a goal to the goal chapter', async () => {
    const app = appWith(RETURNING);
    await start(app, { identity_status: { state: 'signed_in', alias: 'ana' }, open_session: { ...ADMITTED, profile: null }, goal_state: { status: 'state', answered: false } });
    expect(app.account.welcomeBack.next).toBe('name');
    welcomeLeft(app);
    expect([app.navigation.screen, app.onboarding.onboardingScenes]).toEqual(['onboarding', ['name']]);

    const other = appWith({ ...RETURNING, onboardingReached: { ana: 'goal-week' } });
    await start(other, { identity_status: { state: 'signed_in', alias: 'ana' }, open_session: ADMITTED, goal_state: { status: 'state', answered: false } });
    welcomeLeft(other);
    expect([other.navigation.screen, other.onboarding.onboardingScenes]).toEqual(['onboarding', ['goal-week', 'goal-ftp', 'goal-build']]);
  });

  it('a first launch signed out opens onboarding and asks for no session', async () => {
    const app = appWith(undefined);
    const { calls } = await start(app, { identity_status: { state: 'signed_out' } });
    expect(app.account.welcomeBack).toBeNull();
    expect(app.onboarding.onboardingScenes).toEqual(['welcome', 'signin', 'name', 'weight', 'hello', 'trainer', ...GOAL_SCENES]);
    expect(calls).not.toContain('open_session');
  });
});

describe('openSession after a sign-in', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('a known account gets a resolved welcome record that glides to the hub after 500 ms', async () => {
    const app = appWith(RETURNING);
    app.account.identity = { state: 'signed_in', alias: 'ana' };
    app.navigation.screen = 'signin';
    const { invoke } = core({ open_session: ADMITTED, reconcile_rider_numbers: {}, goal_state: { status: 'state', answered: true }, route_editor_available: false });
    const wanted = openSession(app, { from: 'signin', invoke });
    await vi.advanceTimersByTimeAsync(0);
    expect(await wanted).toBe(false);
    expect(app.account.welcomeBack).toMatchObject({ id: 1, begun: true, resolved: true, next: 'hub' });
    await vi.advanceTimersByTimeAsync(499);
    expect(app.navigation.screen).toBe('signin');
    await vi.advanceTimersByTimeAsync(1);
    expect(app.navigation.screen).toBe('hub');
  });

  it('a failed session after sign-in takes the gate from the identity alone, after the pause', async () => {
    const app = appWith(undefined);
    app.account.identity = { state: 'signed_in', alias: 'new' };
    const { invoke } = core({ open_session: new Error('down') });
    let release;
    const wait = new Promise((resolve) => (release = resolve));
    const answer = openSession(app, { from: 'signin', wait, invoke });
    await vi.advanceTimersByTimeAsync(0);
    expect(app.navigation.screen).toBe('hub');
    release();
    expect(await answer).toBe(false);
    expect([app.navigation.screen, app.onboarding.onboardingScenes[0]]).toEqual(['onboarding', 'name']);
  });

  it('a session that still asks for sign-in answers true', async () => {
    const app = appWith({ setupDone: true });
    app.account.identity = { state: 'signed_in', alias: 'x' };
    const { invoke } = core({ open_session: { state: 'sign_in' } });
    const answer = openSession(app, { from: 'signin', invoke });
    await vi.advanceTimersByTimeAsync(0);
    expect(await answer).toBe(true);
    expect(app.navigation.screen).toBe('signin');
  });
});
