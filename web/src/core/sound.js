// Where a component finds the page's sound engine and the screen-change warp: the root publishes
// both in the component context; a component that finds none gets the silent engine, and a
// screen change without a published warp runs at once.

import { getContext, hasContext, setContext } from 'svelte';

const ENGINE = Symbol('sound engine');
const WARP = Symbol('screen warp');
const BIKE = Symbol('bike sounds');

// Every operation does nothing; effects() gives nothing.
export const SILENT_ENGINE = Object.freeze({
  wake() {},
  setVolumes() {},
  play() {},
  effects: () => undefined,
  pageHidden() {},
  onStart() {},
});

export function publishSoundEngine(engine) {
  setContext(ENGINE, engine);
}

export function soundEngine() {
  return hasContext(ENGINE) ? (getContext(ENGINE) ?? SILENT_ENGINE) : SILENT_ENGINE;
}

export function publishWarp(warp) {
  setContext(WARP, warp);
}

const immediate = (_to, go) => go();

// warp(target screen, go): changes the screen, through the warp where it applies.
export function screenWarp() {
  return hasContext(WARP) ? (getContext(WARP) ?? immediate) : immediate;
}

// The rider's bike sounds, created once by the root; the ride screen follows its snapshots with them.
export function publishBikeSounds(bike) {
  setContext(BIKE, bike);
}

export function bikeSounds() {
  return hasContext(BIKE) ? getContext(BIKE) : undefined;
}
