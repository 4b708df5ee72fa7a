// The build worker with the test structure provider registered, for the structure jobs' tests.

import { builders } from '../../src/world/build/builders.js';
import { register_structure_builders } from '../../src/world/build/chunks.js';
import '../../src/world/build/worker.js';
import { fixtureGround, testStructures } from '../support/structures.js';

register_structure_builders(builders, testStructures({ ground: fixtureGround }));
