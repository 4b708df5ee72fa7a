// The music mix: which stems sound, how loud and how open, from the rider's stage of getting
// ready, whether a ride runs and whether the music builds up.

export const MIX = Object.freeze({
  level: Object.freeze([0.5, 0.62, 0.74, 0.9]),
  cutoff_hz: Object.freeze({ pad: Object.freeze([700, 1000, 1500, 2600]), arp: Object.freeze([1100, 1600, 2400, 4200]) }),
  filter_q: Object.freeze({ pad: 0.7, arp: 3 }),
  stem_fade_s: 1,
  level_fade_s: 1.5,
  filter_fade_s: 2,
  rotation_s: 180,
  phrase_bars: 8,
  sweep_to_hz: 380,
  stop_fade_s: 0.6,
});

export function makeMix(stage, song, buildUp) {
  const full = song || !buildUp;
  const k = full ? 3 : stage;
  const enters = Array.from({ length: k + 1 }, (_, i) => i);
  if (full) enters.push('ride');
  return {
    stage: full ? 'ride' : stage,
    enters,
    level: MIX.level[k],
    cutoff_hz: { pad: MIX.cutoff_hz.pad[k], arp: MIX.cutoff_hz.arp[k] },
    song,
  };
}

// The onboarding scenes' music values.
const SCENE_MUSIC = {
  welcome: 'silent', name: 2, weight: 2, ftp: 2, hello: 2,
  'goal-why': 2, 'goal-event': 2, 'goal-fit': 2, 'goal-faster': 2, 'goal-week': 2, 'goal-ftp': 2, 'goal-build': 3,
};

export function sceneMusic(scene, { signedIn = false, trainerPaired = false } = {}) {
  if (scene === 'signin') return signedIn ? 1 : 0;
  if (scene === 'trainer') return trainerPaired ? 3 : 2;
  return SCENE_MUSIC[scene] ?? 2;
}

// What the page asks of the player: the mix and the tunes on, from the state's inputs.
export function musicInputs({ trainer, monitor, roadChosen, screen, buildUp, tunesOff, names, onboarding = null }) {
  const off = new Set(tunesOff);
  const on = names.filter((name) => !off.has(name));
  if (typeof onboarding === 'number') {
    return { mix: makeMix(onboarding, false, true), tunes: on.length === 0 ? [] : ['Onboarding'] };
  }
  if (onboarding === 'silent') return { mix: makeMix(0, false, true), tunes: [] };
  const stage = (trainer ? 1 : 0) + (monitor ? 1 : 0) + (roadChosen ? 1 : 0);
  return { mix: makeMix(stage, screen === 'ride', buildUp), tunes: on };
}
