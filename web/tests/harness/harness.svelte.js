// Test-only page that mounts one component of the front end with props the test hands in.
// Never part of the release build: it is built on its own into dist-harness/ for browser tests.
//
// In the page:
//   await harness.mount('frame/WelcomeBack.svelte', { begun: true }, ['onLeave', 'onGone'])
//   await harness.mount('./DevicesFrame.svelte', { app })  a test-only frame of this folder
//   harness.set({ ready: true })            changes props of the mounted component
//   harness.unmount()                       takes the mounted component away
//   harness.calls                           [{ name, args, at }] of the callback props named at mount
//   harness.component                       what the mounted component exports
//   await harness.module('core/bridge.js') any module of src/ but the entry
//   await harness.local('world.js')         a test-only helper module of this folder

import '@fontsource/barlow/400.css';
import '@fontsource/barlow/600.css';
import '../../src/app.css';
import { mount, unmount } from 'svelte';
import { setLanguage, storedLanguageChoice } from '../../src/core/locale.svelte.js';

const SOURCE = '../../src/';
const components = import.meta.glob('../../src/**/*.svelte');
const localComponents = import.meta.glob('./*.svelte');
const modules = import.meta.glob(['../../src/**/*.js', '!../../src/main.js']);
const locals = import.meta.glob(['./*.js', '!./harness.svelte.js', '!./*-worker.js', '!./rig.js']);

// Rooms look the screens they show up in the table the frame fills; the harness fills it the same way.
const frameNeighbours = () => import('../../src/frame/neighbours.js');

const props = $state({});
const calls = [];
let mounted = null;

function loaderOf(table, path) {
  const load = table[SOURCE + path];
  if (!load) throw new Error(`the harness has no ${path}`);
  return load;
}

window.harness = {
  calls,
  async mount(path, initial = {}, callbacks = []) {
    if (mounted) unmount(mounted);
    const load = path.startsWith('./') ? localComponents[path] : loaderOf(components, path);
    if (!load) throw new Error(`the harness has no ${path}`);
    await frameNeighbours();
    const { default: Component } = await load();
    for (const key of Object.keys(props)) delete props[key];
    Object.assign(props, initial);
    for (const name of callbacks) {
      props[name] = (...args) => calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
    }
    mounted = mount(Component, { target: document.getElementById('app'), props });
  },
  set(patch) {
    Object.assign(props, patch);
  },
  // Takes the mounted component away, so the page can serve another check.
  unmount() {
    if (mounted) unmount(mounted);
    mounted = null;
  },
  // What the mounted component exports.
  get component() {
    return mounted;
  },
  module: (path) => loaderOf(modules, path)(),
  local(path) {
    const load = locals[`./${path}`];
    if (!load) throw new Error(`the harness has no ${path}`);
    return load();
  },
};

await setLanguage(storedLanguageChoice());
document.documentElement.dataset.harness = 'ready';
