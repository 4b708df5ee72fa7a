// Every number the posing code chooses for itself (salts, seeds, iteration counts, tolerances,
// depths), kept in one place so a baked table depends on nothing hidden.

// Crank phase per rider: FNV-1a over the id's text, then one round of a 32-bit mixer with this salt.
export const CRANK_PHASE_SALT = 0x7f4a7c15;

// Fastest cadence the cranks follow, in rpm.
export const MAX_CADENCE_RPM = 200;

// Frames are compared with this slack so that 36 steps of 1/60 s count as 0.6 s.
export const TIME_EPSILON_S = 1e-9;

// Seat tube angle used to place the saddle along the saddle height (every model shares the fit).
export const SEAT_ANGLE_DEG = 73.5;

// Half the distance between the two pedal axles' centres of the feet (stance).
export const PEDAL_STANCE_M = 0.1;

// A pose is out of the saddle when its hip sits at least this far forward and this high.
export const OFF_SADDLE_FORWARD_M = 0.08;
export const OFF_SADDLE_UP_M = 0.1;

// Hip bob per pedal stroke (twice a turn): seated and out of the saddle.
export const HIP_BOB_SEATED_M = 0.004;
export const HIP_BOB_STANDING_M = 0.022;

// Ankling: toe-down angle of the foot over the turn (base plus a swing, lowest toe at the bottom).
export const ANKLE_BASE_RAD = 0.22;
export const ANKLE_SWING_RAD = 0.12;
// The most the foot may point its toe down before the hips drop instead.
export const ANKLE_MAX_RAD = 1.1;

// Bisection steps of the fitting: the foot's toe-down angle and the torso's forward lean.
export const ANKLE_ITERATIONS = 24;
export const LEAN_ITERATIONS = 30;
// Forward lean of the torso from upright that the reach search may use, in radians.
export const LEAN_MIN_RAD = -0.2;
export const LEAN_MAX_RAD = 1.75;
// Legs and arms are solved to within this share of their length short of the cap.
export const REACH_TOLERANCE = 1e-6;

// Where the knees and elbows point: knees forward and a little out, elbows out and down.
export const KNEE_OUT = 0.12;
export const ELBOW_OUT = 0.6;
export const ELBOW_DOWN = 0.5;
export const ELBOW_BACK = 0.3;

// Passes of legs-then-torso before the last legs and the arms (each pass moves the hip joints
// a little through the pelvis's lean, so two settle them).
export const FIT_PASSES = 2;
// Coarse samples of the torso lean before the bisection brackets the arm reach.
export const LEAN_SCAN_STEPS = 24;
// A hand moving between grips lifts off the bar along its clearance by this much mid-way.
export const HAND_LIFT_M = 0.05;
// A foot going down to the ground lifts along its arc by this much mid-way.
export const FOOT_ARC_M = 0.04;
// Height of the ball of the foot's joint above the ground when standing on it.
export const BALL_GROUND_M = 0.025;
