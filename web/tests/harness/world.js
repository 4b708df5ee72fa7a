// Test-only page helpers for the build worker: start a client over given bytes, with the real
// module worker or the one with the digest builder, and hash a parse on this thread.

import { BuildWorkerClient } from '../../src/world/build/client.js';
import { parse_world } from '../../src/world/worldFile.js';
import { worldDigestBytes } from './world-digest.js';

export function startClient(bytes, { digestWorker = false, mode = 'copy' } = {}) {
  const worker = digestWorker ? new Worker(new URL('./digest-worker.js', import.meta.url), { type: 'module' }) : undefined;
  return new BuildWorkerClient(new Uint8Array(bytes), worker, undefined, mode);
}

export async function pageDigest(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', worldDigestBytes(parse_world(new Uint8Array(bytes), { pregrade: false })));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

export { worldDigestBytes };
