// Readers of the posing data files. Each checks every key and range and either returns the data
// (frozen, defaults filled in) or throws a PosingDataError whose message is one sentence that
// begins with the file's name; nothing half-read is ever returned.

export class PosingDataError extends Error {
  constructor(message) {
    super(message);
    this.name = 'PosingDataError';
  }
}

export const CHANNELS = ['hipForward', 'hipUp', 'saddle', 'armReach', 'neck', 'gazeDownDeg', 'rock', 'pedal', 'grip'];

// Inputs a condition may name, with the ranges a threshold must keep to.
export const CONDITION_INPUTS = {
  speed_kmh: [0, 200],
  gradient: [-40, 40],
  power_w: [0, 3000],
  cadence_rpm: [0, 250],
  power_ftp: [0, 10],
  power_recent: [0, 10],
};

const POSE_DEFAULTS = { armReach: 0.91, gazeDownDeg: 12, neck: 0.64 };
const HIP_PARTS = ['across', 'forward', 'up'];
const FINGERS = ['index', 'middle', 'ring', 'little'];

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

// The checks shared by every reader; `file` starts every sentence.
function checker(file) {
  const fail = (text) => {
    throw new PosingDataError(`${file}: ${text}`);
  };
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const c = {
    fail,
    parse(input) {
      if (typeof input !== 'string') return input;
      try {
        return JSON.parse(input);
      } catch (err) {
        return fail(`is not JSON (${err.message})`);
      }
    },
    object(v, label) {
      if (!isObject(v)) fail(`${label} must be an object`);
      return v;
    },
    present(obj, key, label) {
      if (!(key in obj) || obj[key] === undefined) fail(`${label} is missing`);
      return obj[key];
    },
    number(v, label, lo, hi) {
      if (typeof v !== 'number' || !Number.isFinite(v)) fail(`${label} must be a number`);
      if (v < lo || v > hi) fail(`${label} must be from ${lo} to ${hi}`);
      return v;
    },
    integer(v, label, lo, hi) {
      c.number(v, label, lo, hi);
      if (!Number.isInteger(v)) fail(`${label} must be a whole number`);
      return v;
    },
    key(obj, key, label, lo, hi) {
      return c.number(c.present(obj, key, label), label, lo, hi);
    },
    boolean(v, label) {
      if (typeof v !== 'boolean') fail(`${label} must be true or false`);
      return v;
    },
    string(v, label) {
      if (typeof v !== 'string' || v === '') fail(`${label} must be a name`);
      return v;
    },
    oneOf(v, label, words) {
      if (!words.includes(v)) fail(`${label} must be one of ${words.join(', ')}`);
      return v;
    },
    vector(v, label, n, lo, hi, parts) {
      if (!Array.isArray(v) || v.length !== n) fail(`${label} must be a list of ${n} numbers`);
      return v.map((x, i) => c.number(x, parts ? `${label} ${parts[i]}` : `${label}[${i}]`, lo, hi));
    },
    direction(v, label) {
      const d = c.vector(v, label, 3, -1e3, 1e3);
      const len = Math.hypot(...d);
      if (!(len > 1e-9)) fail(`${label} must not be a zero direction`);
      return d.map((x) => x / len);
    },
  };
  return c;
}

export function readStopRules(input) {
  const c = checker('stop-rules.json');
  const doc = c.object(c.parse(input), 'the file');
  const ranges = {
    stop_below_ms: [0, 20], ground_below_ms: [0, 20], pedal_power_w: [0, 500], twist_lead_deg: [0, 180],
    twist_s: [0.01, 10], down_s: [0.01, 10], hover_s: [0, 60], perched_s: [0, 600], slide_s: [0.01, 10],
    rise_s: [0.01, 10], seat_s: [0.01, 10], backpedal_rpm: [1, 200], reset_m: [0, 10000],
  };
  const out = {};
  for (const [key, [lo, hi]] of Object.entries(ranges)) out[key] = c.key(doc, key, key, lo, hi);
  const clip = c.object(c.present(doc, 'clip', 'clip'), 'clip');
  out.clip = {};
  for (const key of ['land_turns', 'from_turns', 'done_turns']) out.clip[key] = c.key(clip, key, `clip's ${key}`, 0.01, 1);
  if (out.ground_below_ms > out.stop_below_ms) c.fail('ground_below_ms must not be above stop_below_ms');
  const { land_turns: land, from_turns: from, done_turns: done } = out.clip;
  if (!(land <= from && from < done)) c.fail('clip must be land_turns <= from_turns < done_turns');
  return deepFreeze(out);
}

export function readAvatarSettings(input) {
  const c = checker('avatar.json');
  const doc = c.object(c.parse(input), 'the file');
  const out = {};
  const grips = c.object(c.present(doc, 'grips', 'grips'), 'grips');
  if (Object.keys(grips).length === 0) c.fail('grips must declare at least one grip');
  out.grips = {};
  for (const [name, g] of Object.entries(grips)) {
    c.object(g, `grip ${name}`);
    out.grips[name] = {
      surface: c.oneOf(c.present(g, 'surface', `grip ${name}'s surface`), `grip ${name}'s surface`, ['bar', 'hood']),
      at: c.key(g, 'at', `grip ${name}'s at`, 0, 1),
      curl_limit: c.key(g, 'curl_limit', `grip ${name}'s curl_limit`, 0, Math.PI),
      clearance: c.direction(c.present(g, 'clearance', `grip ${name}'s clearance`), `grip ${name}'s clearance`),
    };
  }
  const plain = {
    coast_rpm: [0, 250], coast_ease_per_s: [0.01, 100], lod_far_m: [0, 10000], lod_band_m: [0, 10000],
    cull_radius_m: [0.01, 100], arm_max: [0.5, 1], leg_max: [0.5, 1], neck_len: [0, 1], pelvis: [0, 1],
    counter_lean: [0, 1], ball_above_pedal_m: [0, 0.1],
  };
  for (const [key, [lo, hi]] of Object.entries(plain)) out[key] = c.key(doc, key, key, lo, hi);
  out.crank_buckets = c.integer(c.present(doc, 'crank_buckets', 'crank_buckets'), 'crank_buckets', 1, 360);
  out.transition_steps = c.integer(c.present(doc, 'transition_steps', 'transition_steps'), 'transition_steps', 1, 64);
  if (out.lod_band_m > out.lod_far_m) c.fail('lod_band_m must not be above lod_far_m');
  out.cull_centre_m = c.vector(c.present(doc, 'cull_centre_m', 'cull_centre_m'), 'cull_centre_m', 3, -10, 10);
  out.spine_share = c.vector(c.present(doc, 'spine_share', 'spine_share'), 'spine_share', 3, 0, 1);
  if (Math.abs(out.spine_share[0] + out.spine_share[1] + out.spine_share[2] - 1) > 1e-6) c.fail('spine_share must add up to 1');

  const stop = c.object(c.present(doc, 'stop', 'stop'), 'stop');
  const section = (name, ranges, vectors = {}) => {
    const s = c.object(c.present(stop, name, `stop's ${name}`), `stop's ${name}`);
    const o = {};
    for (const [key, [lo, hi]] of Object.entries(ranges)) o[key] = c.key(s, key, `stop's ${name} ${key}`, lo, hi);
    for (const [key, [lo, hi]] of Object.entries(vectors)) {
      o[key] = c.vector(c.present(s, key, `stop's ${name} ${key}`), `stop's ${name} ${key}`, 3, lo, hi, HIP_PARTS);
    }
    return o;
  };
  out.stop = {
    park_deg: c.key(stop, 'park_deg', "stop's park_deg", 0, 360),
    astride: section(
      'astride',
      { bike_lean_deg: [0, 45], foot_ahead_m: [-1, 1], foot_out_m: [0, 1], rider_lean_deg: [-45, 45], toe_out_deg: [-90, 90] },
      { hip: [-0.5, 0.5] },
    ),
    perched: section('perched', {
      arm_reach: [0.5, 1], foot_out_m: [0, 1], gaze_deg: [-30, 80], hip_forward_m: [-0.5, 0.5],
      under_bike_deg: [-45, 45], toe_out_deg: [-90, 90], toes_down_deg: [-90, 90],
    }),
    twist: section('twist', { deg: [-90, 90], out_m: [0, 0.1] }),
  };
  return deepFreeze(out);
}

function readConditions(c, value, label, nested) {
  const conds = c.object(value, label);
  const out = {};
  for (const [key, v] of Object.entries(conds)) {
    if (key === 'sheltered') {
      out.sheltered = c.boolean(v, `${label} sheltered`);
    } else if (key === 'any' && !nested) {
      if (!Array.isArray(v) || v.length === 0) c.fail(`${label} any must be a list of condition sets`);
      out.any = v.map((set, i) => {
        c.object(set, `${label} any[${i}]`);
        const name = c.string(set.name, `${label} any[${i}]'s name`);
        const { name: _name, ...rest } = set;
        return { name, ...readConditions(c, rest, `${label} ${name}`, true) };
      });
    } else {
      const m = /^(.*)_(min|max)$/.exec(key);
      const range = m && Object.hasOwn(CONDITION_INPUTS, m[1]) ? CONDITION_INPUTS[m[1]] : null;
      if (!range) c.fail(`${label} names ${key}, which is not a condition`);
      out[key] = c.number(v, `${label} ${key}`, range[0], range[1]);
    }
  }
  return out;
}

function readCurve(c, value, label) {
  if (!Array.isArray(value) || value.length === 0) c.fail(`${label} must be a list of [share, progress] points`);
  let last = [0, 0];
  return value.map((pt, i) => {
    if (!Array.isArray(pt) || pt.length !== 2) c.fail(`${label} point ${i + 1} must be [share, progress]`);
    const t = c.number(pt[0], `${label} point ${i + 1} share`, 0, 1);
    const p = c.number(pt[1], `${label} point ${i + 1} progress`, 0, 1);
    if (t <= last[0] || t >= 1) c.fail(`${label} shares must rise strictly between 0 and 1`);
    if (p < last[1]) c.fail(`${label} progress must not fall`);
    last = [t, p];
    return [t, p];
  });
}

// `avatar` is the read avatar settings: a pose's grip must be one they declare.
export function readPoses(input, avatar) {
  const c = checker('poses.json');
  const doc = c.object(c.parse(input), 'the file');
  const posesIn = c.object(c.present(doc, 'poses', 'poses'), 'poses');
  const names = Object.keys(posesIn);
  if (names.length === 0) c.fail('poses must name at least one pose');
  const poses = {};
  for (const name of names) {
    const p = c.object(posesIn[name], `pose ${name}`);
    const grip = c.string(c.present(p, 'grip', `${name}'s grip`), `${name}'s grip`);
    if (!Object.hasOwn(avatar.grips, grip)) c.fail(`${name} grips ${grip}, which avatar.json does not declare`);
    poses[name] = {
      name,
      grip,
      hip: c.vector(c.present(p, 'hip', `${name}'s hip`), `${name}'s hip`, 3, -0.5, 0.5, HIP_PARTS),
      pedal: c.boolean(c.present(p, 'pedal', `${name}'s pedal`), `${name}'s pedal`),
      rock: c.key(p, 'rock', `${name}'s rock`, 0, 0.5),
      armReach: c.number(p.armReach ?? POSE_DEFAULTS.armReach, `${name}'s armReach`, 0.5, 1),
      gazeDownDeg: c.number(p.gazeDownDeg ?? POSE_DEFAULTS.gazeDownDeg, `${name}'s gazeDownDeg`, -30, 80),
      neck: c.number(p.neck ?? POSE_DEFAULTS.neck, `${name}'s neck`, 0, 1),
    };
  }

  const rulesIn = c.present(doc, 'rules', 'rules');
  if (!Array.isArray(rulesIn) || rulesIn.length === 0) c.fail('rules must be a list of at least one rule');
  const rules = rulesIn.map((r, i) => {
    c.object(r, `rule ${i + 1}`);
    const pose = c.string(c.present(r, 'pose', `rule ${i + 1}'s pose`), `rule ${i + 1}'s pose`);
    if (!Object.hasOwn(poses, pose)) c.fail(`rule ${i + 1} names ${pose}, which is not a pose`);
    const rule = {
      pose,
      enter: readConditions(c, c.present(r, 'enter', `${pose}'s enter`), `${pose}'s enter`, false),
      stay: readConditions(c, c.present(r, 'stay', `${pose}'s stay`), `${pose}'s stay`, false),
      needs_pedalling: r.needs_pedalling === undefined ? false : c.boolean(r.needs_pedalling, `${pose}'s needs_pedalling`),
    };
    if (r.unknown_draft !== undefined) rule.unknown_draft = c.oneOf(r.unknown_draft, `${pose}'s unknown_draft`, ['sheltered', 'unsheltered']);
    return rule;
  });
  if (new Set(rules.map((r) => r.pose)).size !== rules.length) c.fail('rules must name each pose once');

  const s = c.object(c.present(doc, 'settings', 'settings'), 'settings');
  const settings = {
    default_ftp_w: c.key(s, 'default_ftp_w', 'default_ftp_w', 1, 2000),
    unknown_draft: c.oneOf(c.present(s, 'unknown_draft', 'unknown_draft'), 'unknown_draft', ['sheltered', 'unsheltered']),
    dwell_s: c.key(s, 'dwell_s', 'dwell_s', 0, 10),
    smoothing_s: c.key(s, 'smoothing_s', 'smoothing_s', 0.01, 60),
    recent_s: c.key(s, 'recent_s', 'recent_s', 0.01, 600),
    recent_floor_ftp: c.key(s, 'recent_floor_ftp', 'recent_floor_ftp', 0, 2),
    sheltered_cut: c.key(s, 'sheltered_cut', 'sheltered_cut', 0, 1),
  };

  const t = c.object(c.present(doc, 'transitions', 'transitions'), 'transitions');
  const d = c.object(c.present(t, 'default', "transitions' default"), "transitions' default");
  const lead = c.oneOf(c.present(d, 'lead', "the default's lead"), "the default's lead", ['left', 'right']);
  const fallback = { duration_s: c.key(d, 'duration_s', "the default's duration_s", 0.01, 10), lead };
  const edgesIn = c.object(t.edges ?? {}, "transitions' edges");
  const edges = {};
  for (const [key, e] of Object.entries(edgesIn)) {
    const ends = key.split('>');
    if (ends.length !== 2 || !Object.hasOwn(poses, ends[0]) || !Object.hasOwn(poses, ends[1]) || ends[0] === ends[1]) {
      c.fail(`edge ${key} must be from>to between two poses`);
    }
    c.object(e, `edge ${key}`);
    const curves = {};
    for (const [channel, pts] of Object.entries(c.object(e.curves ?? {}, `${key}'s curves`))) {
      if (!CHANNELS.includes(channel)) c.fail(`${key} curves ${channel}, which is not a channel`);
      curves[channel] = readCurve(c, pts, `${key}'s ${channel}`);
    }
    edges[key] = {
      duration_s: c.key(e, 'duration_s', `${key}'s duration_s`, 0.01, 10),
      curves,
      lead: e.lead === undefined ? lead : c.oneOf(e.lead, `${key}'s lead`, ['left', 'right']),
      start_phase_deg: e.start_phase_deg === undefined ? null : c.number(e.start_phase_deg, `${key}'s start_phase_deg`, 0, 360),
    };
  }
  return deepFreeze({ poses, rules, settings, transitions: { default: fallback, edges } });
}

const SURFACES = {
  bar_l: 85, bar_r: 85, bar_middle: 2, hood_l: 5, hood_r: 5, paddle_l: 5, paddle_r: 5, lever_l: 8, lever_r: 8,
};
const SHAPED = /^(hood|paddle|lever)_/;

// `file` names the file in the sentences; by default it follows the model's name.
export function readBikeMeasurements(input, file) {
  const first = typeof input === 'string' ? null : input;
  const c = checker(file ?? (first && typeof first.model === 'string' ? `bike-${first.model}.json` : 'bike measurements'));
  const doc = c.object(c.parse(input), 'the file');
  const model = c.string(c.present(doc, 'model', 'model'), 'model');
  if (!/^[a-z][a-z0-9-]*$/.test(model)) c.fail('model must be a lower-case name');
  const ranges = {
    wheel_radius_m: [0.1, 0.5], tyre_section_radius_m: [0.005, 0.1], bottom_bracket_height_m: [0.1, 0.5],
    crank_m: [0.1, 0.25], saddle_height_m: [0.3, 1.2], saddle_fraction: [0.5, 1], leg_m: [0.5, 1.3],
    front_contact_m: [0.2, 1.2], rear_contact_m: [0.2, 1.2], crown_clearance_m: [0, 0.2], toptube_radius_m: [0.005, 0.1],
  };
  const out = { model };
  for (const [key, [lo, hi]] of Object.entries(ranges)) out[key] = c.key(doc, key, key, lo, hi);
  if (Math.abs(out.saddle_height_m - out.saddle_fraction * out.leg_m) > 1e-3) c.fail('saddle_height_m must be saddle_fraction times leg_m');
  const surfaces = c.object(c.present(doc, 'surfaces', 'surfaces'), 'surfaces');
  out.surfaces = {};
  for (const [name, count] of Object.entries(SURFACES)) {
    const s = c.object(c.present(surfaces, name, `surface ${name}`), `surface ${name}`);
    const pts = c.present(s, 'points', `${name}'s points`);
    if (!Array.isArray(pts) || pts.length !== count) c.fail(`${name} must have ${count} points`);
    const surface = {
      points: pts.map((p, i) => c.vector(p, `${name}'s point ${i + 1}`, 3, -3, 3)),
      radius: c.key(s, 'radius', `${name}'s radius`, 0.001, 0.1),
      grip_radius: c.key(s, 'grip_radius', `${name}'s grip_radius`, 0.001, 0.2),
    };
    if (SHAPED.test(name)) {
      surface.half_axes = c.vector(c.present(s, 'half_axes', `${name}'s half_axes`), `${name}'s half_axes`, 2, 0.001, 0.1);
      surface.up = c.direction(c.present(s, 'up', `${name}'s up`), `${name}'s up`);
    }
    out.surfaces[name] = surface;
  }
  return deepFreeze(out);
}

// The joints the fitting moves; a skeleton must have them all.
export const FITTED_JOINTS = [
  'hips', 'spine', 'chest', 'upper_chest', 'neck', 'head',
  ...['l', 'r'].flatMap((s) => [`shoulder_${s}`, `upper_arm_${s}`, `forearm_${s}`, `hand_${s}`, `thigh_${s}`, `shin_${s}`, `foot_${s}`, `toe_${s}`]),
  ...['l', 'r'].flatMap((s) => [...FINGERS.flatMap((f) => [1, 2, 3].map((k) => `${f}_${k}_${s}`)), `thumb_1_${s}`, `thumb_2_${s}`]),
];

export function readSkeleton(input) {
  const c = checker('skeleton.json');
  const doc = c.object(c.parse(input), 'the file');
  const list = c.present(doc, 'joints', 'joints');
  if (!Array.isArray(list) || list.length === 0) c.fail('joints must be a list of joints');
  const seen = new Map();
  const joints = list.map((j, i) => {
    c.object(j, `joint ${i + 1}`);
    const name = c.string(j.name, `joint ${i + 1}'s name`);
    if (seen.has(name)) c.fail(`joint ${name} is named twice`);
    let parent = null;
    if (i === 0) {
      if (j.parent !== null) c.fail(`the first joint, ${name}, must have no parent`);
    } else {
      parent = c.string(j.parent, `${name}'s parent`);
      if (!seen.has(parent)) c.fail(`${name}'s parent ${parent} must be a joint named before it`);
    }
    const joint = { name, parent, offset: c.vector(c.present(j, 'offset', `${name}'s offset`), `${name}'s offset`, 3, -2, 2) };
    seen.set(name, i);
    return joint;
  });
  for (const name of FITTED_JOINTS) if (!seen.has(name)) c.fail(`the fitting needs a joint named ${name}`);
  const sitesIn = c.object(c.present(doc, 'sites', 'sites'), 'sites');
  const sites = {};
  for (const name of ['grip_l', 'grip_r']) {
    const s = c.object(c.present(sitesIn, name, `site ${name}`), `site ${name}`);
    const joint = c.string(s.joint, `${name}'s joint`);
    if (!seen.has(joint)) c.fail(`${name}'s joint ${joint} is not a joint`);
    sites[name] = { joint, offset: c.vector(c.present(s, 'offset', `${name}'s offset`), `${name}'s offset`, 3, -1, 1) };
  }
  return deepFreeze({ joints, sites });
}

// Finger curls per grip; each curl keeps within its grip's curl limit.
export function readHands(input, avatar) {
  const c = checker('hands.json');
  const doc = c.object(c.parse(input), 'the file');
  const out = {};
  for (const [grip, g] of Object.entries(avatar.grips)) {
    const shape = c.object(c.present(doc, grip, `the shape for ${grip}`), `the shape for ${grip}`);
    const o = {};
    for (const f of FINGERS) o[f] = c.vector(c.present(shape, f, `${grip}'s ${f}`), `${grip}'s ${f} curl`, 3, 0, g.curl_limit);
    o.thumb = c.vector(c.present(shape, 'thumb', `${grip}'s thumb`), `${grip}'s thumb curl`, 2, 0, g.curl_limit);
    o.spread = c.key(shape, 'spread', `${grip}'s spread`, -0.5, 0.5);
    out[grip] = o;
  }
  for (const grip of Object.keys(doc)) if (!Object.hasOwn(avatar.grips, grip)) c.fail(`${grip} is a shape for a grip avatar.json does not declare`);
  return deepFreeze(out);
}

// The whole posing data at once: the first fault stops the bundle with its sentence.
export function readPosingBundle(files) {
  const avatar = readAvatarSettings(files.avatar);
  const bikes = {};
  for (const [model, text] of Object.entries(files.bikes ?? {})) {
    const bike = readBikeMeasurements(text, `bike-${model}.json`);
    if (bike.model !== model) throw new PosingDataError(`bike-${model}.json: model must be ${model}`);
    bikes[model] = bike;
  }
  return deepFreeze({
    avatar,
    poses: readPoses(files.poses, avatar),
    stopRules: readStopRules(files.stopRules),
    skeleton: readSkeleton(files.skeleton),
    hands: readHands(files.hands, avatar),
    bikes,
  });
}
