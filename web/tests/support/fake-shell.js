// The page side of the fake core: the shell's bridge objects, answering from canned replies or
// from handlers in the test process. Self-contained, because it is sent into pages as source text.
//
// config: { variant: 'public' | 'internal', table, replies: { name: reply }, handled: [name],
//           dialogPath, holdListens, fullscreen, windowFails }
// reply:  { value } | { reject } | { bytes: base64 } | { never: true } | { afterMs, then: reply }
// hooks:  { handle(name, args, options) → Promise<reply>, violation(text) }

export function installFakeShell(win, config, hooks) {
  const table = config.table ?? {};
  const replies = { ...(config.replies ?? {}) };
  const handled = new Set(config.handled ?? []);
  const calls = [];
  const windowOps = [];
  const violations = [];
  const listeners = [];
  const heldListens = [];
  let holdListens = config.holdListens === true;
  const state = { fullscreen: config.fullscreen === true, closed: false };

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const toBytes = (value) =>
    value instanceof ArrayBuffer ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  const isPlainObject = (value) =>
    value !== null && typeof value === 'object' && !Array.isArray(value) && !isBytes(value);

  // A copy that survives JSON: raw bytes become { bytes: [numbers] }.
  function recordable(value) {
    if (value === undefined) return undefined;
    if (isBytes(value)) return { bytes: Array.from(toBytes(value)) };
    return JSON.parse(JSON.stringify(value));
  }

  function fromBase64(text) {
    const binary = win.atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  function answer(reply) {
    if (reply === null || typeof reply !== 'object') return Promise.resolve(reply);
    if (Object.hasOwn(reply, 'reject')) return Promise.reject(reply.reject);
    if (Object.hasOwn(reply, 'bytes')) return Promise.resolve(fromBase64(reply.bytes));
    if (reply.never === true) return new Promise(() => {});
    if (Object.hasOwn(reply, 'afterMs')) {
      return new Promise((resolve) => win.setTimeout(resolve, reply.afterMs)).then(() => answer(reply.then));
    }
    return Promise.resolve(reply.value);
  }

  const keyList = (keys) => `[${[...keys].sort().join(', ')}]`;

  function argumentProblem(name, params) {
    if (!Array.isArray(params)) return `${name} was called with parameters that are no list`;
    if (params.length > 2) return `${name} was called with ${params.length} parameters`;
    const [args, options] = params;
    if (!Object.hasOwn(table, name)) return null;
    const wanted = table[name];
    if (wanted === null) {
      return params.length === 0 ? null : `${name} takes no argument object but was sent ${JSON.stringify(recordable(args))}`;
    }
    if (!Array.isArray(wanted)) {
      if (!isBytes(args)) return `${name} takes raw bytes but was sent ${JSON.stringify(recordable(args))}`;
      const headers = isPlainObject(options?.headers) ? Object.keys(options.headers) : [];
      if (keyList(headers) !== keyList(wanted.headers)) {
        return `${name} sends headers ${keyList(wanted.headers)} but sent ${keyList(headers)}`;
      }
      return null;
    }
    if (!isPlainObject(args)) return `${name} takes an argument object but was sent ${JSON.stringify(recordable(args))}`;
    if (options !== undefined) return `${name} takes no options but was sent ${JSON.stringify(recordable(options))}`;
    if (keyList(Object.keys(args)) !== keyList(wanted)) {
      return `${name} takes the keys ${keyList(wanted)} but was sent ${keyList(Object.keys(args))}`;
    }
    return null;
  }

  function invoke(via, name, params) {
    const list = Array.isArray(params) ? params : [];
    const [args, options] = list;
    calls.push({ via, name, args: recordable(args), options: recordable(options), params: list.length });
    const problem = argumentProblem(name, params);
    if (problem !== null) {
      violations.push(problem);
      hooks.violation(problem);
      return Promise.reject(`fake core: ${problem}`);
    }
    if (handled.has(name)) {
      return hooks.handle(name, recordable(args), recordable(options)).then(answer);
    }
    if (Object.hasOwn(replies, name)) return answer(replies[name]);
    if (name === 'dialog.open') return Promise.resolve(config.dialogPath ?? null);
    return Promise.reject(`Command ${name} not found`);
  }

  function windowOp(op, args, run) {
    windowOps.push({ op, args });
    if (config.windowFails === true) return Promise.reject(`Command window.${op} not allowed by ACL`);
    return Promise.resolve().then(run);
  }

  function listen(event, handler) {
    const entry = { event, handler };
    const complete = () => {
      listeners.push(entry);
      return () => {
        const at = listeners.indexOf(entry);
        if (at !== -1) listeners.splice(at, 1);
      };
    };
    // Listening always completes after the caller got its promise, as in the real shell.
    if (holdListens) return new Promise((resolve) => heldListens.push(() => resolve(complete())));
    return Promise.resolve().then(complete);
  }

  const bridge = { invoke: (name, params) => invoke('internal', name, params) };
  win.__dovozudiBridge = bridge;
  if (config.variant !== 'internal') {
    win.__dovozudiShell = {
      invoke: (name, params) => invoke('public', name, params),
      listen,
      window: {
        setFullscreen: (on) =>
          windowOp('set_fullscreen', [on], () => {
            state.fullscreen = on === true;
          }),
        isFullscreen: () => windowOp('is_fullscreen', [], () => state.fullscreen),
        close: () =>
          windowOp('close', [], () => {
            state.closed = true;
          }),
      },
      dialog: { open: (options) => invoke('public', 'dialog.open', [{ options }]) },
    };
  }

  win.__fakeCore = {
    calls,
    windowOps,
    violations,
    state,
    listenerCount: (event) => listeners.filter((entry) => event === undefined || entry.event === event).length,
    emit(event, payload) {
      const targets = listeners.filter((entry) => entry.event === event);
      for (const entry of targets) entry.handler(payload === undefined ? undefined : JSON.parse(JSON.stringify(payload)));
      return targets.length;
    },
    releaseListens() {
      holdListens = false;
      const waiting = heldListens.splice(0);
      for (const release of waiting) release();
      return waiting.length;
    },
    setReply(name, reply) {
      replies[name] = reply;
    },
  };
  return win.__fakeCore;
}
