// Test-only page helpers for the ground builders: the lakeside fixture world built through the
// real build worker and on this thread, each delivery reduced to the SHA-256 of its arrays and
// the JSON of its other fields, so a test can compare the two sides.

import { builders } from '../../src/world/build/builders.js';
import { jobKey, BuildWorkerClient } from '../../src/world/build/client.js';
import '../../src/world/build/ground.js';
import { WorkerWorld } from '../../src/world/build/workerWorld.js';
import { parse_world } from '../../src/world/worldFile.js';
import { LAKESIDE_JOBS, lakesideWorld } from '../ksw/ground.js';
import { writeWorld } from '../ksw/writer.js';

export const jobs = LAKESIDE_JOBS;
export const worldBytes = () => writeWorld(lakesideWorld());

async function hex(array) {
  const bytes = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// { arrays: { path: sha256 }, scalars: JSON text } of a delivery; time fields have no place here.
export async function digestOf(delivery) {
  if (delivery === undefined) return { none: true };
  const arrays = {};
  const pending = [];
  const scalars = JSON.stringify(delivery, function (key, value) {
    if (key === 'ms' || key === 'log') return undefined;
    if (!ArrayBuffer.isView(value)) return value;
    const path = `${key}#${pending.length}`;
    pending.push(hex(value).then((h) => (arrays[path] = `${value.constructor.name}(${value.length}) ${h}`)));
    return path;
  });
  await Promise.all(pending);
  return { arrays, scalars };
}

// Every fixture job through the real worker: the digests in job order.
export async function workerDigests(bytes = worldBytes()) {
  const client = new BuildWorkerClient(bytes, undefined, undefined, 'give');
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

// The main thread's own build of every fixture job, with the same builders.
export function pageDeliveries(bytes = worldBytes()) {
  const context = new WorkerWorld(parse_world(bytes, { pregrade: false }), builders);
  return jobs.map((job) => builders.builderOf(job.type)(context, job.request));
}

export async function pageDigests(bytes = worldBytes()) {
  const out = [];
  for (const delivery of pageDeliveries(bytes)) out.push(await digestOf(delivery));
  return out;
}
