// The stop state of one rider: parking the cranks, twisting a foot out, putting it down, perching
// and sliding astride, and clipping back in when the rider pedals off. Driven by the inputs and
// dt it is handed; the channels come out smoothstepped (but park, which is 0 or 1).

const TAU = Math.PI * 2;
const clamp01 = (x) => Math.min(1, Math.max(0, x));
const smoothstep = (x) => x * x * (3 - 2 * x);
const mod = (a, m) => ((a % m) + m) % m;
const figure = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// inputs: speed_ms, power_w, cadence_rpm, distance_m, crank_angle (radians, as the cranks keep it).
export function createStopper(stopRules, avatar) {
  const r = stopRules;
  const parkAngle = (avatar.stop.park_deg * Math.PI) / 180;
  const lead = (r.twist_lead_deg * Math.PI) / 180;
  let phase = null;
  let lastDistance = 0;
  let ch = null;
  let target = null;
  let hover = 0;
  let hoveredOut = false;
  let perchedFor = 0;
  let start = null;

  // Back-pedal to the park angle; a crank just short of it goes on forwards instead.
  const parkTarget = (angle) => {
    const behind = mod(angle - parkAngle, TAU);
    return behind > TAU - lead ? angle + (TAU - behind) : angle - behind;
  };
  const all = (v) => ({ seat: v, twist: v, down: v, perch: v, astride: v });

  function stepStop(inputs, dt) {
    const speed = figure(inputs.speed_ms);
    const angle = figure(inputs.crank_angle);
    const distance = figure(inputs.distance_m);
    const pedalling = figure(inputs.cadence_rpm) >= avatar.coast_rpm || figure(inputs.power_w) >= r.pedal_power_w;
    const slow = speed < r.stop_below_ms;
    const grounded = speed < r.ground_below_ms;

    if (phase === null || Math.abs(distance - lastDistance) > r.reset_m) {
      const still = grounded && !pedalling;
      phase = still ? 'astride' : 'riding';
      ch = all(still ? 1 : 0);
      target = still ? parkTarget(angle) : null;
      hover = 0;
      hoveredOut = false;
      perchedFor = 0;
      start = null;
    }
    lastDistance = distance;

    if (phase === 'riding') {
      if (!slow || pedalling) hoveredOut = false;
      if (slow && !pedalling && (!hoveredOut || grounded)) {
        phase = 'stopping';
        target = parkTarget(angle);
        hover = 0;
        hoveredOut = false;
      }
    } else if (phase === 'starting') {
      if (!pedalling) {
        phase = slow ? 'stopping' : 'riding';
        if (phase === 'stopping') {
          target = parkTarget(angle);
          hover = 0;
        }
      }
    } else if (pedalling) {
      phase = 'starting';
      start = { angle, time: 0, footDown: ch.down > 0, ...ch };
    } else if (!slow) {
      phase = 'riding';
    }

    if (phase === 'riding') {
      ch.seat = clamp01(ch.seat - dt / r.seat_s);
      ch.down = clamp01(ch.down - dt / r.down_s);
      ch.astride = clamp01(ch.astride - dt / r.rise_s);
      ch.perch = Math.min(ch.perch, ch.down);
      if (ch.down === 0) ch.twist = clamp01(ch.twist - dt / r.twist_s);
    } else if (phase === 'stopping') {
      ch.seat = clamp01(ch.seat + dt / r.seat_s);
      const there = Math.abs(angle - target) <= lead;
      if (there || ch.twist > 0) ch.twist = clamp01(ch.twist + dt / r.twist_s);
      if ((there && ch.down > 0) || (ch.twist >= 1 && ch.seat >= 1 && grounded)) ch.down = clamp01(ch.down + dt / r.down_s);
      ch.perch = ch.down;
      if (ch.twist >= 1 && ch.down === 0 && !grounded) {
        hover += dt;
        if (hover >= r.hover_s) {
          phase = 'riding';
          hoveredOut = true;
          hover = 0;
        }
      }
      if (ch.down >= 1) {
        phase = ch.astride > 0 ? 'astride' : 'perched';
        perchedFor = 0;
      }
    } else if (phase === 'perched') {
      perchedFor += dt;
      if (perchedFor >= r.perched_s) phase = 'astride';
    } else if (phase === 'astride') {
      ch.astride = clamp01(ch.astride + dt / r.slide_s);
    } else if (phase === 'starting') {
      const { land_turns: land, from_turns: from, done_turns: done } = r.clip;
      start.time += dt;
      const turns = Math.max(0, (angle - start.angle) / TAU);
      ch.seat = clamp01(ch.seat - dt / r.seat_s);
      ch.down = Math.min(start.down, clamp01(1 - turns / land));
      ch.perch = Math.min(start.perch, clamp01(1 - turns / land));
      const twistLeft = start.footDown ? (turns <= from ? 1 : 1 - (turns - from) / (done - from)) : 1 - turns / done;
      ch.twist = Math.min(start.twist, clamp01(twistLeft));
      ch.astride = Math.min(start.astride, clamp01(1 - Math.max(start.time / r.rise_s, turns / land)));
      if (ch.twist === 0 && ch.down === 0 && ch.astride === 0) phase = 'riding';
    }

    const parked = phase === 'stopping' || phase === 'perched' || phase === 'astride';
    return {
      phase,
      seat: smoothstep(ch.seat),
      park: parked ? 1 : 0,
      twist: smoothstep(ch.twist),
      down: smoothstep(ch.down),
      perch: smoothstep(ch.perch),
      astride: smoothstep(ch.astride),
      crankTarget: parked ? target : null,
    };
  }

  return { stepStop, get phase() { return phase; } };
}
