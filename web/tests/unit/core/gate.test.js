import { describe, expect, it } from 'vitest';
import {
  ACCOUNT_LIST,
  downloadDone,
  GOAL_SCENES,
  LOCAL_LIST,
  launchGate,
  screenForAccess,
  stillScenery,
  usagePath,
} from '../../../src/core/gate.js';
import { DOWNLOAD_SHARES } from '../../support/update-prompt.js';

const settings = (patch = {}) => ({ setupDone: false, onboardedAccounts: [], onboardingReached: {}, ...patch });
const signedIn = (alias = 'ana') => ({ state: 'signed_in', alias });
const SIGNED_OUT = { state: 'signed_out' };
const LOCAL = { state: 'local' };
const admitted = (profile = { given_name: 'Ana', family_name: 'Ruiz', country: 'ES' }) => ({
  state: 'admitted', roads: [], profile, name_hint: null,
});

describe('launchGate', () => {
  it.each([
    ['first launch signed out', settings(), SIGNED_OUT, null, 'launch', null,
      { kind: 'onboarding', scenes: ['welcome', 'signin', 'name', 'weight', 'hello', 'trainer', ...GOAL_SCENES] }],
    ['first launch that already reached a scene opens without welcome', settings({ onboardingReached: { bob: 'weight' } }), SIGNED_OUT, null, 'launch', null,
      { kind: 'onboarding', scenes: ['signin', 'name', 'weight', 'hello', 'trainer', ...GOAL_SCENES] }],
    ['setupDone signed out', settings({ setupDone: true }), SIGNED_OUT, null, 'launch', null, { kind: 'signin' }],
    ['a session asking for sign-in counts as no account', settings({ setupDone: true, onboardedAccounts: ['ana'] }), signedIn(), { state: 'sign_in' }, 'launch', null, { kind: 'signin' }],
    ['admitted, null profile', settings({ setupDone: true, onboardedAccounts: ['ana'] }), signedIn(), admitted(null), 'launch', true,
      { kind: 'welcome', then: 'name', adopt: null }],
    ['goal not answered', settings({ setupDone: true, onboardedAccounts: ['ana'] }), signedIn(), admitted(), 'launch', false,
      { kind: 'welcome', then: 'goal', adopt: null }],
    ['goal unknown goes to the hub', settings({ setupDone: true, onboardedAccounts: ['ana'] }), signedIn(), admitted(), 'launch', null,
      { kind: 'welcome', then: 'hub', adopt: null }],
    ['unreachable', settings({ setupDone: true }), signedIn(), { state: 'unreachable', message: 'down' }, 'launch', null, { kind: 'denied' }],
    ['refused', settings(), SIGNED_OUT, { state: 'refused', reason: 'build_too_old', message: 'old' }, 'launch', null, { kind: 'denied' }],
    ['a rider set up before accounts is adopted once admitted', settings({ setupDone: true }), signedIn('cy'), admitted(), 'launch', null,
      { kind: 'welcome', then: 'hub', adopt: 'cy' }],
    ['adoptable but not yet admitted adopts nothing', settings({ setupDone: true }), signedIn('cy'), null, 'launch', null,
      { kind: 'welcome', then: 'hub', adopt: null }],
    ['local set up rider never waits for a goal', settings({ setupDone: true }), LOCAL, { state: 'local' }, 'launch', false,
      { kind: 'welcome', then: 'hub', adopt: null }],
    ['local first launch keeps the welcome scene', settings(), LOCAL, null, 'launch', null,
      { kind: 'onboarding', scenes: ['welcome', 'weight', 'ftp', 'hello', 'trainer'] }],
    ['a new account after sign-in skips the welcome', settings(), signedIn('dee'), admitted(), 'signin', null,
      { kind: 'onboarding', scenes: [...ACCOUNT_LIST] }],
    ['a set-up machine with a new account onboards it without welcome', settings({ setupDone: true, onboardedAccounts: ['ana'] }), signedIn('dee'), admitted(), 'launch', null,
      { kind: 'onboarding', scenes: [...ACCOUNT_LIST] }],
    ['resumes from the scene the account reached', settings({ onboardingReached: { dee: 'hello' } }), signedIn('dee'), admitted(), 'launch', null,
      { kind: 'onboarding', scenes: ['hello', 'trainer', ...GOAL_SCENES] }],
    ['a reached scene outside the list starts the list again', settings({ onboardingReached: { dee: 'ftp' } }), signedIn('dee'), admitted(), 'signin', null,
      { kind: 'onboarding', scenes: [...ACCOUNT_LIST] }],
  ])('%s', (_, s, identity, session, from, goal, gate) => {
    expect(launchGate(s, identity, session, from, goal)).toEqual(gate);
  });

  it('names the account and local lists', () => {
    expect(ACCOUNT_LIST).toEqual(['name', 'weight', 'hello', 'trainer', ...GOAL_SCENES]);
    expect(LOCAL_LIST).toEqual(['weight', 'ftp', 'hello', 'trainer']);
  });
});

describe('screens and paths', () => {
  it.each([
    [{ state: 'admitted' }, 'hub'],
    [{ state: 'local' }, 'hub'],
    [{ state: 'sign_in' }, 'signin'],
    [{ state: 'unreachable' }, 'unreachable'],
    [{ state: 'refused' }, 'update'],
  ])('screenForAccess(%j) is %s', (session, screen) => expect(screenForAccess(session)).toBe(screen));

  it.each([
    [{ stillHoverRouteId: 'arena', stillRouteId: 'paris-seine', liveRoadIds: ['havel-loop'] }, 'arena'],
    [{ stillHoverRouteId: null, stillRouteId: 'nyc-central-park', liveRoadIds: null }, 'berlin'],
    [{ stillHoverRouteId: null, stillRouteId: null, liveRoadIds: ['havel-loop'] }, 'lake'],
    [{ stillHoverRouteId: null, stillRouteId: null, liveRoadIds: [] }, 'paris'],
    [{ stillHoverRouteId: null, stillRouteId: 'filmed/12', liveRoadIds: null }, 'mountains'],
  ])('stillScenery(%j) is %s', (state, scenery) => expect(stillScenery(state)).toBe(scenery));

  it.each([
    [{ screen: 'ride', loading: { kind: 'ride', phase: 'grounding', roadId: 'arena' } }, '/loading/arena'],
    [{ screen: 'hub', loading: { kind: 'ride', phase: 'starting', roadId: 'filmed/9' } }, '/loading/draft'],
    [{ screen: 'summary', loading: { kind: 'ride', phase: 'done' }, reportShown: true }, '/summary'],
    [{ screen: 'settings', loading: { kind: 'boot', phase: 'done' } }, null],
    [{ screen: 'ride', loading: { kind: 'ride', phase: 'done' }, rideRouteId: 'loisach' }, '/ride/loisach'],
    [{ screen: 'devices', loading: { kind: 'boot', phase: 'loading' } }, '/devices'],
  ])('usagePath(%j) is %s', (state, path) => expect(usagePath(state)).toBe(path));
});


describe('downloadDone', () => {
  it.each(DOWNLOAD_SHARES)('%j gives "%s"', (state, done) => {
    expect(downloadDone({ state: 'downloading', version: '0.18.0', ...state })).toBe(done);
  });
});
