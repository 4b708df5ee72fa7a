// The pose chooser: smooths the ride inputs, finds the rule that holds and takes its pose once it
// has held for the dwell time. Driven only by the inputs and dt it is handed.

import { TIME_EPSILON_S } from './constants.js';

const blend = (dt, tau) => 1 - Math.exp(-dt / tau);
// A missing or broken figure counts as 0 rather than poisoning the smoothing.
const figure = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Conditions as a flat list of tests, made once per rule so a frame allocates nothing for them.
function compile(conds) {
  const tests = [];
  for (const [key, v] of Object.entries(conds)) {
    if (key === 'any') tests.push({ kind: 'any', sets: conds.any.map((set) => ({ name: set.name, tests: compile(set) })) });
    else if (key === 'sheltered') tests.push({ kind: 'sheltered', v });
    else if (key !== 'name') tests.push({ kind: key.endsWith('_min') ? 'min' : 'max', input: key.slice(0, -4), v });
  }
  return tests;
}

function holds(tests, seen, sheltered) {
  for (let i = 0; i < tests.length; i += 1) {
    const t = tests[i];
    if (t.kind === 'min') {
      if (!(seen[t.input] >= t.v)) return false;
    } else if (t.kind === 'max') {
      if (!(seen[t.input] <= t.v)) return false;
    } else if (t.kind === 'sheltered') {
      if (sheltered !== t.v) return false;
    } else if (!t.sets.some((set) => holds(set.tests, seen, sheltered))) {
      return false;
    }
  }
  return true;
}

// `data` is the read poses.json, `settings` the read avatar.json (its coast_rpm says when the legs
// count as pedalling). inputs: speed_ms, gradient, power_w, cadence_rpm, ftp_w (or none),
// draft_cut (or none).
export function createPoseChooser(data, settings) {
  const rs = data.settings;
  const last = data.rules[data.rules.length - 1].pose;
  const rules = data.rules.map((r) => ({
    pose: r.pose,
    needs: r.needs_pedalling,
    unknownSheltered: (r.unknown_draft ?? rs.unknown_draft) === 'sheltered',
    enter: compile(r.enter),
    stay: compile(r.stay),
  }));
  let pose = last;
  let pending = null;
  let held = 0;
  let power = null;
  let cadence = 0;
  let recent = 0;

  function choose(inputs, dt) {
    const rawPower = Math.max(0, figure(inputs.power_w));
    const rawCadence = Math.max(0, figure(inputs.cadence_rpm));
    const pedalling = rawCadence >= settings.coast_rpm;
    if (power === null) {
      power = rawPower;
      cadence = rawCadence;
      recent = rawPower;
    } else {
      power += (rawPower - power) * blend(dt, rs.smoothing_s);
      if (pedalling) cadence += (rawCadence - cadence) * blend(dt, rs.smoothing_s);
      recent += (rawPower - recent) * blend(dt, rs.recent_s);
    }
    const ftp = figure(inputs.ftp_w) > 0 ? inputs.ftp_w : rs.default_ftp_w;
    const draft = inputs.draft_cut;
    const known = typeof draft === 'number' && Number.isFinite(draft);
    const seen = {
      speed_kmh: figure(inputs.speed_ms) * 3.6,
      gradient: figure(inputs.gradient),
      power_w: power,
      cadence_rpm: cadence,
      power_ftp: power / ftp,
      power_recent: power / Math.max(recent, rs.recent_floor_ftp * ftp),
      sheltered: known ? draft >= rs.sheltered_cut : null,
      pedalling,
      ftp_w: ftp,
    };

    let candidate = last;
    let why = `${last}: no rule held`;
    for (const rule of rules) {
      if (rule.needs && !pedalling) continue;
      const kind = rule.pose === pose ? 'stay' : 'enter';
      const sheltered = known ? seen.sheltered : rule.unknownSheltered;
      const tests = rule[kind];
      if (holds(tests, seen, sheltered)) {
        candidate = rule.pose;
        const any = tests.find((t) => t.kind === 'any');
        const named = any ? any.sets.filter((set) => holds(set.tests, seen, sheltered)).map((set) => set.name) : [];
        why = named.length ? `${rule.pose}: ${kind} (${named.join(', ')})` : `${rule.pose}: ${kind}`;
        break;
      }
    }

    if (candidate === pose) {
      pending = null;
      held = 0;
    } else if (candidate !== pending) {
      pending = candidate;
      held = 0;
    } else {
      held += dt;
    }
    if (pending !== null && held + TIME_EPSILON_S >= rs.dwell_s) {
      pose = pending;
      pending = null;
      held = 0;
    }
    return { pose, candidate, why, seen };
  }

  return { choose, get pose() { return pose; } };
}
