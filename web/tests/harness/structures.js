// Test-only page helpers for the structure builders: every pavement, paving-texture, chunk and
// skyline job of the town world through the real build worker (with the test structure
// provider) and on this thread, each reduced to the SHA-256 of its arrays and its other fields;
// and every chunk of a fixture world dressed by the vernacular packs, through the shipped worker
// and on this thread.

import { BuilderRegistry } from '../../src/world/build/builders.js';
import { register_structure_builders } from '../../src/world/build/chunks.js';
import { jobKey, BuildWorkerClient } from '../../src/world/build/client.js';
import { register_ground_builders } from '../../src/world/build/ground.js';
import { WorkerWorld } from '../../src/world/build/workerWorld.js';
import { parse_world } from '../../src/world/worldFile.js';
import { groundHeight } from '../ksw/ground.js';
import { TOWN_JOBS, townWorld } from '../ksw/town.js';
import { writeWorld } from '../ksw/writer.js';
import { SHIPPED_STRUCTURES } from '../../src/world/packs/provider.js';
import { testStructures } from '../support/structures.js';
import * as place from '../worlds/tw-place.js';
import * as street from '../worlds/tw-street.js';
import { digestOf } from './ground.js';

export const jobs = TOWN_JOBS;
export const worldBytes = () => writeWorld(townWorld());

export async function workerDigests(bytes = worldBytes()) {
  const worker = new Worker(new URL('./structures-worker.js', import.meta.url), { type: 'module' });
  const client = new BuildWorkerClient(bytes, worker, undefined, 'give');
  try {
    for (const job of jobs) client.request(jobKey(job.type, job.request), job);
    const byKey = new Map();
    while (byKey.size < jobs.length) {
      if (client.failed) throw new Error('the build worker failed');
      await new Promise((resolve) => setTimeout(resolve, 20));
      for (const result of client.take()) byKey.set(result.key, result.error === undefined ? await digestOf(result.delivery) : { error: result.error });
    }
    return jobs.map((job) => byKey.get(jobKey(job.type, job.request)));
  } finally {
    client.dispose();
  }
}

// The main thread's own build of every job, with the same builders and provider.
export function pageDeliveries(bytes = worldBytes()) {
  const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures({ ground: groundHeight }));
  const context = new WorkerWorld(parse_world(bytes, { pregrade: false }), registry);
  return jobs.map((job) => (job.type === 'chunk' ? context.chunkBuilderFor(job.request)?.buildWhole(job.request.chunk) : registry.builderOf(job.type)(context, job.request)));
}

export async function pageDigests(bytes = worldBytes()) {
  const out = [];
  for (const delivery of pageDeliveries(bytes)) out.push(await digestOf(delivery));
  return out;
}

// Every chunk a fixture's buildings key into, at each detail, dressed in `vernacular`.
export function shippedJobs(fixture, vernacular, details = ['standard', 'plain']) {
  const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), SHIPPED_STRUCTURES);
  const context = new WorkerWorld(parse_world(fixtureWorld(fixture), { pregrade: false }), registry);
  const keys = [...context.chunkBuilder(vernacular, details[0]).buildingsByChunk.keys()].sort((a, b) => a - b);
  return details.flatMap((detail) => keys.map((chunk) => ({ type: 'chunk', request: { chunk, detail, vernacular } })));
}

const FIXTURES = { 'tw-place': place, 'tw-street': street };
const fixtureWorld = (fixture) => writeWorld(FIXTURES[fixture].describe());

// The digests of `jobs` of a fixture, through the shipped worker and on this thread with the
// shipped provider, in job order: { worker, page }.
export async function shippedDigests(fixture, jobs) {
  const client = new BuildWorkerClient(fixtureWorld(fixture), undefined, undefined, 'give');
  const worker = [];
  try {
    for (const job of jobs) client.request(jobKey(job.type, job.request), job);
    const byKey = new Map();
    while (byKey.size < jobs.length) {
      if (client.failed) throw new Error('the build worker failed');
      await new Promise((resolve) => setTimeout(resolve, 20));
      for (const result of client.take()) byKey.set(result.key, result.error === undefined ? await digestOf(result.delivery) : { error: result.error });
    }
    for (const job of jobs) worker.push(byKey.get(jobKey(job.type, job.request)));
  } finally {
    client.dispose();
  }
  const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), SHIPPED_STRUCTURES);
  const context = new WorkerWorld(parse_world(fixtureWorld(fixture), { pregrade: false }), registry);
  const page = [];
  for (const job of jobs) page.push(await digestOf(context.chunkBuilderFor(job.request)?.buildWhole(job.request.chunk)));
  return { worker, page };
}
