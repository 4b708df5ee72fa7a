// What the scene draws beyond its lights, camera and riders, in the order it builds it. Each entry
// is filled by the module that draws that content; an entry may hold
//   build(scene)                  at construction, in table order
//   <operation>(scene, ...args)   for any scene operation it takes part in: animateWater(scene, t),
//                                 renderWaterReflection(scene, renderer), applyLook(scene, key),
//                                 setWaterQuality(scene, value), …
//   dispose(scene)                at teardown
// An entry that holds nothing draws nothing. Recolouring for a look goes through
// scene.recolourOnLook(hook), registered at build.

import { ARENA_STEP } from './arena/step.js';
import { BUILDINGS_STEP, SKYLINE_STEP } from './buildings/steps.js';
import { GROUND_STEP } from './ground/groundShading.js';
import { PROPS_STEP, STREET_FURNITURE_STEP } from './props/step.js';
import { LOOKS_STEP, SHADOWS_STEP, SKY_STEP } from './sky/steps.js';
import { DISTANT_FOREST_STEP } from './trees/distantForest.js';
import { GROUND_COVER_STEP } from './trees/groundCover.js';
import { TREE_IMPOSTORS_STEP } from './trees/impostors.js';
import { TREES_STEP } from './trees/treeField.js';
import { WAYS_STEP } from './ways/buildWays.js';
import { REFLECTION_STEP, WATER_STEP } from './water/step.js';

export const SCENE_STEPS = Object.freeze([
  SKY_STEP,
  WATER_STEP,
  WAYS_STEP,
  GROUND_STEP,
  PROPS_STEP,
  STREET_FURNITURE_STEP,
  { name: 'park-life' },
  ARENA_STEP,
  BUILDINGS_STEP,
  SKYLINE_STEP,
  LOOKS_STEP,
  TREES_STEP,
  TREE_IMPOSTORS_STEP,
  DISTANT_FOREST_STEP,
  GROUND_COVER_STEP,
  SHADOWS_STEP,
  REFLECTION_STEP,
]);
