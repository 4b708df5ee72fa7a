// Calls that only the newest request matters for (a seek, a preview of the recipe): one call in
// flight, and of the requests made meanwhile only the newest waits for it.

export function createRunner(call, { onError = () => {} } = {}) {
  let running = false;
  let waiting = null;
  let stopped = false;

  async function run(args) {
    running = true;
    try {
      await call(args);
    } catch (error) {
      if (!stopped) onError(error);
    } finally {
      running = false;
      if (waiting !== null && !stopped) {
        const next = waiting.args;
        waiting = null;
        run(next);
      }
    }
  }

  return Object.freeze({
    request(args) {
      if (stopped) return;
      if (running) waiting = { args };
      else run(args);
    },
    get busy() {
      return running;
    },
    stop() {
      stopped = true;
      waiting = null;
    },
  });
}
