// The build worker's entry: parses the world on "init", then queues each job message with the
// scheduler. Messages that arrive before "init" is handled wait, in order, until "ready".

import { parse_world } from '../worldFile.js';
import { builders as defaultRegistry } from './builders.js';
import './ground.js';
import './chunks.js';
import { textOf } from './messages.js';
import { BuildScheduler, SLICE_MS } from './scheduler.js';
import { WorkerWorld } from './workerWorld.js';

// Runs a function after a zero delay. A message to ourselves, because nested timers are held
// back to 4 ms each, which would cost every small job that much.
export function zeroDelay() {
  if (typeof MessageChannel === 'undefined') return (run) => setTimeout(run, 0);
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return (run) => {
    waiting.push(run);
    channel.port2.postMessage(null);
  };
}

// Serves the build protocol on a port (the worker's global scope, or a test's double).
export function serveBuildWorker(port, { registry = defaultRegistry, schedule, now = () => performance.now() } = {}) {
  const kept = [];
  const post = (message, transfer = []) => port.postMessage(message, transfer);
  let scheduler = null;
  let initSeen = false;

  function dispatch(message) {
    if (!scheduler) {
      kept.push(message);
      return;
    }
    if (message.type === 'cancel') scheduler.cancel(message.id);
    else scheduler.enqueue(message);
    scheduler.pump();
  }

  function init({ file, warm }) {
    // Only the first "init" counts; a worker serves one world for its whole life.
    if (initSeen) return;
    initSeen = true;
    let made;
    try {
      const world = parse_world(file, { pregrade: false });
      const context = new WorkerWorld(world, registry);
      made = new BuildScheduler({ context, registry, post, schedule: schedule ?? zeroDelay(), now, sliceMs: SLICE_MS });
      if (warm) made.warm(warm);
    } catch (err) {
      post({ type: 'failed', message: textOf(err) });
      return;
    }
    scheduler = made;
    post({ type: 'ready' });
    for (const message of kept.splice(0)) dispatch(message);
    scheduler.pump();
  }

  function receive(message) {
    if (message?.type === 'init') init(message);
    else if (message?.type !== 'holdings') dispatch(message);
  }

  port.addEventListener('message', (event) => receive(event.data));
  return { receive };
}

if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  serveBuildWorker(globalThis);
}
