import { describe, expect, it } from 'vitest';
import { ftpOffer, goalSeed, planView, todayView, todaysRoad } from '../../../src/hub/cards-rules.js';
import { suggestionOf } from '../../../src/hub/hub-rules.js';
import { findGroup, lapFraction, wattsFor } from '../../../src/groups/groups-rules.js';
import { readFtp, readMass } from '../../../src/rider/rider-rules.js';

const road = (id, extra = {}) => ({ id, name: id.toUpperCase(), has_world: true, filmed: false, ...extra });
const ready = (ride, extra = {}) => ({ status: 'ready', ride, levels: {}, cached: false, ...extra });
const on = (roadId, workoutId = null) => suggestionOf(ready({ workout_id: workoutId, workout_name: 'W', duration_s: 1800, reason: null, place: { road_id: roadId, road_name: 'Named' } }));

describe('the road of the day', () => {
  const granted = [road('a'), road('bare', { has_world: false })];
  const listed = [...granted, road('closed')];
  it.each([
    ['a ridable road', on('a'), null, 'a', null],
    ['a road not granted', on('closed'), null, null, ['today.road_not_granted', { name: 'CLOSED' }]],
    ['a road not listed, named as the directory named it', on('gone'), null, null, ['today.road_not_listed', { name: 'Named' }]],
    ['a road without scenery', on('bare'), null, null, ['today.has_no_scenery_baked', { name: 'BARE' }]],
    ['a workout whose road is gone, on the workout road', on('gone', 'builtin:x'), road('w'), 'w', null],
    ['a workout with no road at all', suggestionOf(ready({ workout_id: 'builtin:x', place: null })), null, null, ['today.choose_a_road_to_ride', {}]],
    ['a free ride with no road', suggestionOf(ready({ workout_id: null, place: null })), road('w'), null, ['today.no_road_to_ride_yet', {}]],
  ])('%s', (_, suggestion, workoutRoad, roadId, why) => {
    const answer = todaysRoad({ suggestion, routes: granted, allRoutes: listed, workoutRoad });
    expect([answer.road?.id ?? null, answer.why]).toEqual([roadId, why]);
  });

  it('reads the card from the answer, whatever the sign-in', () => {
    expect(todayView({ answer: null, identity: { state: 'signed_out' } }).line).toBe('today.sign_in_for_a_ride');
    expect(todayView({ answer: { status: 'unavailable' }, identity: { state: 'signed_in' } }).line).toBe('today.unreachable');
    expect(todayView({ answer: { status: 'unavailable' }, identity: { state: 'local' } }).line).toBe('today.local_no_ride');
    const view = todayView({ answer: ready({ workout_id: 'x', workout_name: 'X', focus: 'nonsense', duration_s: 2710, reason: { kind: 'raised' } }, { cached: true }), identity: { state: 'signed_in' } });
    expect(view).toMatchObject({ kind: 'ride', workout: true, minutes: 45, focus: null, reason: 'raised', cached: true });
    expect(todayView({ answer: ready({ rest: true }), identity: { state: 'signed_in' } }).kind).toBe('rest');
  });
});

describe('the plan, the offer and the goal seed', () => {
  const now = Date.UTC(2025, 2, 5, 12);
  const today = Math.floor(now / 86_400_000);
  it('counts this week against the plan and names the next day', () => {
    const plan = { planned: true, week: { rides: 3, minutes: 120 }, next: { day: today + 1, workout_name: 'E', duration_s: 3600 }, road_goal: { name: 'G', day: today + 10 } };
    const rides = [{ started_at_unix_s: now / 1000 - 3600, summary: { duration_s: 1830 } }, { started_at_unix_s: now / 1000 - 8 * 86_400, summary: { duration_s: 999 } }];
    const view = planView({ status: 'ready', plan, cached: false }, rides, now);
    expect(view.week).toEqual({ rides: 1, minutes: 30, plannedRides: 3, plannedMinutes: 120 });
    expect(view.next).toMatchObject({ tomorrow: true, name: 'E', minutes: 60 });
    expect(view.goal).toEqual({ name: 'G', days: 10 });
    expect(planView({ status: 'ready', plan: { planned: true, next: { day: today - 1 } } }, [], now).next).toBeNull();
    expect(planView({ status: 'ready', plan: { planned: false } }, [], now).kind).toBe('empty');
    expect(planView({ status: 'unavailable' }, [], now).kind).toBe('unavailable');
    expect(planView({ status: 'ready', plan: null }, [], now).kind).toBe('unavailable');
  });

  it.each([
    [{ status: 'ready', update: { id: 7, ftp_w: 262, from_ftp_w: 250 } }, 250, { id: 7, ftpW: 262, fromW: 250 }],
    [{ status: 'ready', update: { id: 7, ftp_w: 250 } }, 250, null],
    [{ status: 'ready', update: null }, 250, null],
    [{ status: 'ready', update: { id: '7', ftp_w: 262 } }, 250, null],
    [{ status: 'unavailable' }, 250, null],
  ])('offers %j to a rider at %i W as %j', (answer, ftpW, offer) => {
    expect(ftpOffer(answer, ftpW)).toEqual(offer);
  });

  it('seeds the goal chapter from the goal and the availability only', () => {
    const reply = { status: 'state', goal: { why: 'event', kind: 'gran_fondo', eventDay: 20208, other: 1 }, availability: { days: ['tuesday', 3], usualMinutes: 60 } };
    expect(goalSeed(reply)).toEqual({ why: 'event', kind: 'gran_fondo', eventDay: 20208, days: ['tuesday'], usualMinutes: 60 });
    expect(goalSeed({ status: 'state', goal: 'none', availability: null })).toEqual({ why: 'none' });
    expect(goalSeed({ status: 'unavailable' })).toEqual({});
  });
});

describe('the groups and the rider numbers', () => {
  const line = { pacer_id: 'kelpin', route_id: 'arena', w_per_kg: 2.5, route_total_m: 1000, distance_now_m: 1500 };
  it('gives the watts for the rider, the lap fraction and the group by either key', () => {
    expect(wattsFor(line, 71)).toBe(178);
    expect(lapFraction(line)).toBe(0.5);
    expect(lapFraction({ ...line, distance_now_m: -250 })).toBe(0.75);
    expect(lapFraction({ ...line, route_total_m: 0 })).toBe(0);
    expect(findGroup([line], 'kelpin@arena')).toBe(line);
    expect(findGroup([line], 'kelpin')).toBe(line);
    expect(findGroup([line], 'kelpin@other')).toBeNull();
  });

  it.each([
    ['250', { value: 250 }], [' 50 ', { value: 50 }], ['1000', { value: 1000 }],
    ['49', { error: 'rider.ftp_invalid' }], ['1001', { error: 'rider.ftp_invalid' }], ['2.5e2', { error: 'rider.ftp_invalid' }], ['', { error: 'rider.ftp_invalid' }],
  ])('reads the FTP %j', (text, read) => expect(readFtp(text)).toEqual(read));

  it.each([
    ['71,5', { value: 71.5 }], ['70.04', { value: 70 }], ['20', { value: 20 }],
    ['19.9', { error: 'rider.mass_invalid' }], ['301', { error: 'rider.mass_invalid' }], ['-70', { error: 'rider.mass_invalid' }], ['seventy', { error: 'rider.mass_invalid' }],
  ])('reads the weight %j', (text, read) => expect(readMass(text)).toEqual(read));
});
