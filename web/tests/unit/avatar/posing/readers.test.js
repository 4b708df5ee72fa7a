import { describe, expect, it } from 'vitest';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  readAvatarSettings, readBikeMeasurements, readHands, readPosingBundle, readPoses, readSkeleton, readStopRules,
} from '../../../../src/avatar/posing/readers.js';
import { bikesDir, bundle, MODELS, shippedTexts } from './files.js';

const texts = shippedTexts();
const json = (name) => JSON.parse(texts[name]);
const avatar = readAvatarSettings(texts.avatar);

describe('the shipped posing files', () => {
  it('read clean, with the defaults filled in', () => {
    const b = bundle();
    expect(Object.keys(b.poses.poses)).toEqual(['hoods', 'drops', 'climb', 'stand', 'sprint', 'tuck']);
    expect(b.poses.rules.map((r) => r.pose)).toEqual(['tuck', 'sprint', 'stand', 'climb', 'drops', 'hoods']);
    expect(b.poses.poses.hoods).toMatchObject({ armReach: 0.91, gazeDownDeg: 12, neck: 0.64 });
    expect(b.poses.poses.sprint).toMatchObject({ armReach: 0.8, gazeDownDeg: 20 });
    expect(b.stopRules.clip).toEqual({ land_turns: 0.4, from_turns: 0.42, done_turns: 1 });
    expect(b.avatar).toMatchObject({ coast_rpm: 20, crank_buckets: 36, transition_steps: 8, lod_far_m: 30, lod_band_m: 5, ball_above_pedal_m: 0.0202 });
    expect(Object.isFrozen(b.poses.poses.hoods.hip)).toBe(true);
  });

  it('give the four bikes their shared fit and their own wheels, tyres and top tubes', () => {
    const b = bundle();
    const want = {
      race: [0.336, 0.014, 0.015], aero: [0.3365, 0.0145, 0.02], classic: [0.3365, 0.0135, 0.0135], gravel: [0.351, 0.0205, 0.017],
    };
    for (const m of MODELS) {
      const bike = b.bikes[m];
      expect(bike).toMatchObject({ model: m, crank_m: 0.1725, bottom_bracket_height_m: 0.266, saddle_height_m: 0.69499, saddle_fraction: 0.78012, leg_m: 0.89088 });
      expect([bike.wheel_radius_m, bike.tyre_section_radius_m, bike.toptube_radius_m]).toEqual(want[m]);
      const counts = Object.fromEntries(Object.entries(bike.surfaces).map(([k, s]) => [k, s.points.length]));
      expect(counts).toEqual({ bar_l: 85, bar_r: 85, bar_middle: 2, hood_l: 5, hood_r: 5, paddle_l: 5, paddle_r: 5, lever_l: 8, lever_r: 8 });
      for (const [k, s] of Object.entries(bike.surfaces)) {
        expect(Boolean(s.half_axes && s.up), k).toBe(/^(hood|paddle|lever)/.test(k));
      }
    }
  });

  it('are what make-bikes.js writes, byte for byte', () => {
    const dir = mkdtempSync(join(tmpdir(), 'bikes-'));
    try {
      execFileSync(process.execPath, [join(bikesDir, 'make-bikes.js'), dir]);
      for (const m of MODELS) expect(readFileSync(join(dir, `bike-${m}.json`), 'utf8')).toBe(texts.bikes[m]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// One fault each, on a copy of a shipped file.
const variant = (name, change) => {
  const doc = json(name);
  change(doc);
  return doc;
};
const FAULTS = [
  ['stopRules', (d) => { d.ground_below_ms = 4; }, 'stop-rules.json: ground_below_ms must not be above stop_below_ms'],
  ['stopRules', (d) => { d.clip.from_turns = 1; }, 'stop-rules.json: clip must be land_turns <= from_turns < done_turns'],
  ['stopRules', (d) => { d.clip.land_turns = 0.5; }, 'stop-rules.json: clip must be land_turns <= from_turns < done_turns'],
  ['stopRules', (d) => { d.twist_s = 0; }, 'stop-rules.json: twist_s must be from 0.01 to 10'],
  ['stopRules', (d) => { d.reset_m = 10001; }, 'stop-rules.json: reset_m must be from 0 to 10000'],
  ['stopRules', (d) => { delete d.hover_s; }, 'stop-rules.json: hover_s is missing'],
  ['stopRules', (d) => { d.down_s = '0.8'; }, 'stop-rules.json: down_s must be a number'],
  ['stopRules', (d) => { d.clip.done_turns = 1.5; }, "stop-rules.json: clip's done_turns must be from 0.01 to 1"],
  ['poses', (d) => { d.poses.stand.rock = 0.6; }, "poses.json: stand's rock must be from 0 to 0.5"],
  ['poses', (d) => { d.poses.hoods.hip[2] = 0.6; }, "poses.json: hoods's hip up must be from -0.5 to 0.5"],
  ['poses', (d) => { d.poses.sprint.grip = 'drops'; }, 'poses.json: sprint grips drops, which avatar.json does not declare'],
  ['poses', (d) => { d.poses.sprint.armReach = 0.4; }, "poses.json: sprint's armReach must be from 0.5 to 1"],
  ['poses', (d) => { d.poses.stand.gazeDownDeg = 81; }, "poses.json: stand's gazeDownDeg must be from -30 to 80"],
  ['poses', (d) => { delete d.poses.tuck.pedal; }, "poses.json: tuck's pedal is missing"],
  ['poses', (d) => { d.poses.tuck.pedal = 'no'; }, "poses.json: tuck's pedal must be true or false"],
  ['poses', (d) => { d.rules[0].enter.speed_kmh_min = 201; }, "poses.json: tuck's enter speed_kmh_min must be from 0 to 200"],
  ['poses', (d) => { d.rules[1].stay.power_ftp_min = null; }, "poses.json: sprint's stay power_ftp_min must be a number"],
  ['poses', (d) => { d.rules[0].enter.fast_min = 1; }, "poses.json: tuck's enter names fast_min, which is not a condition"],
  ['poses', (d) => { d.rules[2].enter.any[0].cadence_rpm_max = 300; }, "poses.json: stand's enter grind cadence_rpm_max must be from 0 to 250"],
  ['poses', (d) => { d.rules[3].pose = 'fly'; }, 'poses.json: rule 4 names fly, which is not a pose'],
  ['poses', (d) => { d.settings.dwell_s = -1; }, 'poses.json: dwell_s must be from 0 to 10'],
  ['poses', (d) => { d.transitions.edges['climb>stand'].curves.hipUp = [[0.5, 0.4], [0.4, 0.6]]; }, "poses.json: climb>stand's hipUp shares must rise strictly between 0 and 1"],
  ['poses', (d) => { d.transitions.edges['climb>stand'].curves.hipUp = [[0.3, 0.6], [0.5, 0.4]]; }, "poses.json: climb>stand's hipUp progress must not fall"],
  ['poses', (d) => { d.transitions.edges['climb>stand'].curves.wobble = [[0.5, 0.5]]; }, 'poses.json: climb>stand curves wobble, which is not a channel'],
  ['poses', (d) => { d.transitions.edges['hoods>fly'] = { duration_s: 1 }; }, 'poses.json: edge hoods>fly must be from>to between two poses'],
  ['poses', (d) => { d.transitions.edges['tuck>drops'].duration_s = 0; }, "poses.json: tuck>drops's duration_s must be from 0.01 to 10"],
  ['avatar', (d) => { d.leg_max = 1.2; }, 'avatar.json: leg_max must be from 0.5 to 1'],
  ['avatar', (d) => { d.crank_buckets = 36.5; }, 'avatar.json: crank_buckets must be a whole number'],
  ['avatar', (d) => { d.spine_share = [0.5, 0.35, 0.2]; }, 'avatar.json: spine_share must add up to 1'],
  ['avatar', (d) => { d.cull_centre_m = [0, 0.8]; }, 'avatar.json: cull_centre_m must be a list of 3 numbers'],
  ['avatar', (d) => { d.stop.astride.hip[1] = 0.6; }, "avatar.json: stop's astride hip forward must be from -0.5 to 0.5"],
  ['avatar', (d) => { d.grips.hood.surface = 'saddle'; }, "avatar.json: grip hood's surface must be one of bar, hood"],
  ['skeleton', (d) => { d.joints = d.joints.filter((j) => j.name !== 'toe_r'); }, 'skeleton.json: the fitting needs a joint named toe_r'],
  ['skeleton', (d) => { d.joints[3].parent = 'head'; }, "skeleton.json: upper_chest's parent head must be a joint named before it"],
  ['skeleton', (d) => { d.joints[2].offset = [0, 'x', 0]; }, "skeleton.json: chest's offset[1] must be a number"],
  ['hands', (d) => { d.drop.index[1] = 1.31; }, "hands.json: drop's index curl[1] must be from 0 to 1.3"],
  ['hands', (d) => { delete d.top; }, 'hands.json: the shape for top is missing'],
];

describe('a file with one fault stops the bundle with its sentence', () => {
  it.each(FAULTS)('%s: %s', (name, change, text) => {
    const files = { ...texts, [name]: JSON.stringify(variant(name, change)) };
    expect(() => readPosingBundle(files)).toThrow(text);
    try {
      readPosingBundle(files);
    } catch (err) {
      expect(err.message).toBe(text);
    }
  });

  it('names a text that is not JSON', () => {
    expect(() => readStopRules('{"twist_s": ')).toThrow(/^stop-rules\.json: is not JSON \(/);
    expect(() => readPoses('[]', avatar)).toThrow('poses.json: the file must be an object');
  });
});

describe('bike measurements', () => {
  const race = JSON.parse(texts.bikes.race);
  it.each([
    [(d) => { d.surfaces.bar_l.points.pop(); }, 'bike-race.json: bar_l must have 85 points'],
    [(d) => { delete d.surfaces.lever_r.up; }, "bike-race.json: lever_r's up is missing"],
    [(d) => { d.surfaces.hood_l.up = [0, 0, 0]; }, "bike-race.json: hood_l's up must not be a zero direction"],
    [(d) => { d.crank_m = 0.3; }, 'bike-race.json: crank_m must be from 0.1 to 0.25'],
    [(d) => { d.saddle_height_m = 0.75; }, 'bike-race.json: saddle_height_m must be saddle_fraction times leg_m'],
    [(d) => { d.surfaces.bar_middle.points[0][2] = 'a'; }, "bike-race.json: bar_middle's point 1[2] must be a number"],
    [(d) => { delete d.toptube_radius_m; }, 'bike-race.json: toptube_radius_m is missing'],
  ])('%#: %s', (change, text) => {
    const doc = structuredClone(race);
    change(doc);
    expect(() => readBikeMeasurements(JSON.stringify(doc), 'bike-race.json')).toThrow(text);
  });

  it('must carry the model its file is named for', () => {
    const files = { ...texts, bikes: { aero: texts.bikes.race } };
    expect(() => readPosingBundle(files)).toThrow('bike-aero.json: model must be aero');
  });
});

it('readers also take parsed values', () => {
  expect(readSkeleton(json('skeleton')).joints[0].name).toBe('hips');
  expect(readHands(json('hands'), avatar).hood.thumb).toEqual([0.3, 0.3]);
});
