// The device search's start and stop calls, sent one after the other. Calls to
// the core are independent requests: a stop overtaking the start sent after it
// would end the new search.

export function serialCalls() {
  let last = Promise.resolve();
  return (send) => {
    const run = last.then(() => send());
    last = run.then(
      () => {},
      () => {},
    );
    return run;
  };
}

export const searchCalls = serialCalls();
