// Test-only page that draws one fixture world the way the ride screen will, for the renderer's
// browser tests. Never part of the release build.
//
//   rig.html?fixture=tw-place&size=480x270&pinnedLook=midday&weather=clear&loops=true
//            &viewDistance=…&buildingDetail=…&waterQuality=…&groundDetail=…&treeDetail=…
//            &resolution=50&antialiasing=false&glowEffects=false&pacerId=…&pacerRoster=a,b
//            &view=plain&camera=top&minimap=3d&vernacular=test&worker=none|fail-init|fail-after:2&reread=false
//            &showDiagnostics=true&frameGraph=true&structures=shipped&worldProps=false
//
// The fixture's bytes come through load_world like a road's and go to the world component;
// graphics props not in the query come from the stored settings; with nothing stored, the first
// launch's graphics seed is stored first, as the page does. view=plain (and camera=top,
// which implies it) draws the plain stand-in of plain-view.js instead: the fixtures' records
// plainly, for pictures from above. The build worker is the structure builders' test entry, with
// the test structures registered on this thread too (vernacular=test streams chunks);
// worker=none starts none, fail-init one that cannot start, fail-after:<n> one that fails after n
// chunk deliveries; structures=shipped swaps the test structures for the vernacular packs on
// both threads and the shipped worker entry; reread=false gives the view no way to read the world
// again; worldProps=false mounts the world without its props, for checks that plant their own
// trees. In the page,
// window.__rig = { view, scene, ready, logs, frames, push(snapshot), hold(on), unmount(), remount(search), three, sky,
// build, placeTrees(props), digests() }: `ready` resolves with what onReady was called with, `logs`
// holds every log_frame_stats line and console warning, `frames` counts drawn frames, `build` holds
// the worker's builders for tests that make cover and distant-tree deliveries themselves,
// placeTrees stands tree props (the world's own when none are given) on the world's terrain and
// hands them to the scene's tree field, and digests() tells what each installed piece was built from.
// minimap=3d, flat or off puts the heads-up display's map panel over the world on a minimap
// channel: window.__rig.minimap = { bus, setStyle(style), modules }.

import { mount, unmount } from 'svelte';
import * as THREE from 'three';
import { builders } from '../../src/world/build/builders.js';
import { register_structure_builders } from '../../src/world/build/chunks.js';
import { BuildWorkerClient } from '../../src/world/build/client.js';
import { build_cover, pack_distant_trees } from '../../src/world/build/cover.js';
import { WorkerWorld } from '../../src/world/build/workerWorld.js';
import { ChunkLayer } from '../../src/world/stream/layers/chunks.js';
import { PavementLayer } from '../../src/world/stream/layers/pavements.js';
import { TerrainLayer } from '../../src/world/stream/layers/terrain.js';
import { patchRiderShadowMask } from '../../src/world/sky/riderShadow.js';
import { loadWorld, machineSignals } from '../../src/core/bridge.js';
import { fallbackPick, isGraphicsValue } from '../../src/core/graphics.js';
import { hasStoredSettings, loadSettings } from '../../src/core/settings.svelte.js';
import { firstLaunchGraphics } from '../../src/core/setup.js';
import { rideTimeline } from '../../src/ride/worldHost.js';
import World from '../../src/world/World.svelte';
import { MinimapBus } from '../../src/world/minimap/bus.js';
import * as finish from '../../src/world/minimap/finish.js';
import { fixtureGround, testStructures } from '../support/structures.js';
import { digestOf } from './ground.js';
import MinimapFrame from './MinimapFrame.svelte';
import { mountPlainView } from './plain-view.js';
import { placeTreeProps } from './tree-placer.js';

// structures=shipped draws the vernacular packs on both threads, through the shipped worker.
const SHIPPED = new URLSearchParams(window.location.search).get('structures') === 'shipped';
if (!SHIPPED) register_structure_builders(builders, testStructures({ ground: fixtureGround }));

// What each installed piece was built from, by kind and key: terrain, chunk and pavement.
const digests = new Map();
for (const [Layer, kind] of [[TerrainLayer, 'terrain'], [ChunkLayer, 'chunk'], [PavementLayer, 'pavement']]) {
  const install = Layer.prototype.install;
  Layer.prototype.install = function (item, delivery, ...rest) {
    // A pavement square with nothing in it is drawn empty, from no delivery.
    if (delivery || kind !== 'pavement') digests.set(`${kind}:${kind === 'terrain' ? item.identity : item.key}`, digestOf(delivery));
    return install.call(this, item, delivery, ...rest);
  };
}

const WORKER = /^(none|fail-init|fail-after:\d+)$/;
const REFUSED = 'the rig would not start the build worker';
const STOPPED = 'the rig stopped the build worker';

// A worker that answers "init" with a failure.
function refusingWorker() {
  const listeners = [];
  return {
    addEventListener: (type, listener) => type === 'message' && listeners.push(listener),
    postMessage(message) {
      if (message?.type === 'init') queueMicrotask(() => listeners.forEach((l) => l({ data: { type: 'failed', message: REFUSED } })));
    },
    terminate() {},
  };
}

// The test entry of the build worker; after `failAfter` chunk deliveries it fails as a crashed worker does,
// once the page has let go of the world's construction data (else a slow first frame could see the
// worker ready and failed in one go, and the page would never have let go).
function structuresWorker(failAfter) {
  const worker = SHIPPED
    ? new Worker(new URL('../../src/world/build/worker.js', import.meta.url), { type: 'module' })
    : new Worker(new URL('./structures-worker.js', import.meta.url), { type: 'module' });
  if (failAfter === null) return worker;
  const errors = [];
  let chunks = 0;
  let stopped = false;
  return {
    addEventListener(type, listener) {
      if (type === 'error') errors.push(listener);
      if (type !== 'message') return;
      worker.addEventListener('message', (event) => {
        if (stopped) return;
        listener(event);
        if (event.data?.type !== 'chunk' || ++chunks < failAfter) return;
        stopped = true;
        const fail = () => {
          if (!window.__rig?.scene?.streamer?.letGo) {
            requestAnimationFrame(fail);
            return;
          }
          worker.terminate();
          errors.forEach((l) => l({ message: STOPPED, preventDefault() {} }));
        };
        fail();
      });
    },
    postMessage: (message, transfer) => worker.postMessage(message, transfer),
    terminate: () => worker.terminate(),
  };
}

function workerStarter(choice) {
  if (choice === 'none') return () => null;
  return (bytes, warm, mode) => {
    const worker = choice === 'fail-init' ? refusingWorker() : structuresWorker(choice.startsWith('fail-after:') ? Number(choice.slice('fail-after:'.length)) : null);
    return new BuildWorkerClient(bytes, worker, warm, mode);
  };
}

const GRAPHICS = ['viewDistance', 'buildingDetail', 'waterQuality', 'resolution', 'groundDetail', 'treeDetail'];
const WEATHERS = ['clear', 'some_clouds', 'cloudy'];

const logs = [];

// Every line the page sends to the core's frame log is kept here as well.
function keepLogLines() {
  for (const name of ['__dovozudiShell', '__dovozudiBridge']) {
    const shell = window[name];
    if (!shell || typeof shell.invoke !== 'function') continue;
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (command, params) => {
      if (command === 'log_frame_stats') logs.push(String(params?.[0]?.line));
      return invoke(command, params);
    };
  }
  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    logs.push(`warning: ${args.map(String).join(' ')}`);
    warn(...args);
  };
}

function flag(query, name, fallback) {
  if (!query.has(name)) return fallback;
  const value = query.get(name);
  if (value !== 'true' && value !== 'false') throw new Error(`rig: ${name} must be true or false, not ${value}`);
  return value === 'true';
}

// The world component's props: the query first, then the stored settings, then its defaults.
export function propsFrom(query, settings) {
  const props = { fixture: query.get('fixture'), camera: query.get('camera') ?? 'follow' };
  props.view = props.camera === 'top' ? 'plain' : (query.get('view') ?? 'world');
  if (props.view !== 'world' && props.view !== 'plain') throw new Error(`rig: view is world or plain, not ${props.view}`);
  if (!props.fixture) throw new Error('rig: name a fixture, as rig.html?fixture=tw-place');
  for (const field of GRAPHICS) {
    const value = query.get(field) ?? settings[field];
    if (!isGraphicsValue(field, value)) throw new Error(`rig: ${field} cannot be ${value}`);
    props[field] = value;
  }
  props.antialiasing = flag(query, 'antialiasing', settings.antialiasing ?? true);
  props.loops = flag(query, 'loops', false);
  props.glowEffects = flag(query, 'glowEffects', settings.glowEffects ?? true);
  props.showDiagnostics = flag(query, 'showDiagnostics', settings.showDiagnostics ?? false);
  props.frameGraph = flag(query, 'frameGraph', false);
  props.weather = query.get('weather') ?? settings.weather ?? 'some_clouds';
  if (!WEATHERS.includes(props.weather)) throw new Error(`rig: weather cannot be ${props.weather}`);
  props.pinnedLook = query.get('pinnedLook') ?? null;
  props.minimapStyle = query.get('minimap') ?? null;
  if (props.minimapStyle !== null && !['3d', 'flat', 'off'].includes(props.minimapStyle)) throw new Error(`rig: minimap is 3d, flat or off, not ${props.minimapStyle}`);
  props.worker = query.get('worker') ?? 'structures';
  if (props.worker !== 'structures' && !WORKER.test(props.worker)) throw new Error(`rig: worker is none, fail-init or fail-after:<n>, not ${props.worker}`);
  props.reread = flag(query, 'reread', true);
  props.worldProps = flag(query, 'worldProps', true);
  props.vernacular = query.get('vernacular') ?? null;
  props.pacerId = query.get('pacerId') ?? null;
  props.pacerRoster = query.get('pacerRoster') ? query.get('pacerRoster').split(',') : [];
  const size = /^(\d+)x(\d+)$/.exec(query.get('size') ?? '480x270');
  if (!size) throw new Error(`rig: size must read like 480x270, not ${query.get('size')}`);
  props.size = { width: Number(size[1]), height: Number(size[2]) };
  return props;
}

// A snapshot source the test pushes into.
function pushedSnapshots() {
  const handlers = new Set();
  return {
    subscribe(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    push(snapshot) {
      for (const handler of handlers) handler(snapshot);
    },
  };
}

// The world component as the ride screen mounts it, on the rig's canvas box.
function mountWorld(rig, box, bytes, props, settle) {
  box.replaceChildren();
  const snapshots = pushedSnapshots();
  let drawn = 0;
  const { fixture, camera: _c, view: _v, size: _s, worker, reread, vernacular, minimapStyle, worldProps: keepProps, ...worldProps } = props;
  const bus = minimapStyle === null ? null : new MinimapBus();
  const component = mount(World, {
    target: box,
    props: {
      ...worldProps,
      minimap: bus,
      world: bytes,
      giveWorld: true,
      rereadWorld: reread ? () => loadWorld(fixture) : null,
      onWorldLoaded: keepProps ? null : (parsed) => (parsed.props = []),
      viewOptions: { startWorker: workerStarter(worker), ...(vernacular ? { vernacular } : {}) },
      snapshots,
      timeline: rideTimeline,
      onReady: (ok) => settle(ok),
      onView: (view) => {
        rig.view = view;
        rig.scene = view.scene;
      },
    },
  });
  const frame = bus ? mount(MinimapFrame, { target: box, props: { bus, style: minimapStyle } }) : null;
  if (frame) rig.minimap = { bus, setStyle: (style) => frame.setStyle(style), modules: { finish } };
  rig.push = (snapshot) => snapshots.push(snapshot);
  rig.hold = (on) => rig.view && (rig.view.hold = on === true);
  Object.defineProperty(rig, 'frames', { configurable: true, get: () => (drawn += rig.view?.frameWindow().frames ?? 0) });
  rig.unmount = () => {
    if (frame) unmount(frame);
    unmount(component);
  };
}

function showError(text) {
  const el = document.createElement('div');
  el.dataset.testid = 'world-error';
  el.textContent = text;
  document.getElementById('world').append(el);
}

// Reads the settings, the query's props and the fixture's bytes, and mounts the view on the box;
// `settle` is called with what onReady answers.
async function mountFrom(rig, search, settle) {
  rig.signals = await machineSignals();
  const pick = hasStoredSettings(window.localStorage) ? fallbackPick() : await firstLaunchGraphics({ askApp: machineSignals });
  const settings = loadSettings(window.localStorage, pick);
  const props = propsFrom(new URLSearchParams(search), settings);
  rig.props = props;
  const box = document.getElementById('world');
  box.style.width = `${props.size.width}px`;
  box.style.height = `${props.size.height}px`;
  const bytes = await loadWorld(props.fixture);
  if (props.view === 'world') {
    mountWorld(rig, box, bytes ?? new ArrayBuffer(0), props, settle);
    return;
  }
  if (bytes === null) throw new Error(`load_world answered no world for ${props.fixture}`);
  const mounted = mountPlainView(box.querySelector('canvas'), bytes, props, {
    onFrame: () => (rig.frames += 1),
    onReady: (ok) => settle(ok),
  });
  rig.view = mounted.view;
  rig.scene = mounted.scene;
  rig.push = (snapshot) => mounted.push(snapshot);
  rig.hold = (on) => (mounted.view.hold = on === true);
}

// Mounts from `search` and answers the ready promise; a failure shows why, as the ride screen does.
function mountOnce(rig, search) {
  let settle;
  const ready = new Promise((resolve) => (settle = resolve));
  rig.ready = ready;
  mountFrom(rig, search, settle).catch((err) => {
    showError(`This route's world could not be read: ${err?.message ?? err}`);
    console.warn(`rig: ${err?.message ?? err}`);
    settle(false);
  });
  return ready;
}

function start() {
  keepLogLines();
  // three itself, for tests that put their own test objects into the scene.
  const rig = { view: null, scene: null, ready: null, logs, frames: 0, props: null, signals: null, push: () => {}, hold: () => {}, unmount: () => {}, three: THREE, sky: { patchRiderShadowMask }, build: { WorkerWorld, build_cover, pack_distant_trees } };
  rig.placeTrees = (props) => {
    const placed = placeTreeProps(props ?? rig.scene.world.props, rig.scene.world.terrain);
    rig.scene.setPlacedTrees(placed);
    return placed.length;
  };
  rig.digests = async () => Object.fromEntries(await Promise.all([...digests].map(async ([key, digest]) => [key, await digest])));
  // A fresh mount in this page, as if it had been opened with `search`: what was mounted goes,
  // with its logs, frames and digests, and the stored settings are read again. The modules, the
  // build worker's code and the avatar bundle stay loaded, so a check file's checks can share
  // one page. Answers the new ready.
  rig.remount = (search) => {
    const old = rig.view;
    rig.unmount();
    if (old && !old.stopped) old.stop();
    // Its context goes now rather than when collected: a page holds only so many.
    old?.renderer?.forceContextLoss();
    const canvas = document.createElement('canvas');
    canvas.dataset.testid = 'world-canvas';
    document.getElementById('world').replaceChildren(canvas);
    delete rig.frames;
    Object.assign(rig, { view: null, scene: null, minimap: undefined, frames: 0, props: null, push: () => {}, hold: () => {}, unmount: () => {} });
    logs.length = 0;
    digests.clear();
    return mountOnce(rig, search);
  };
  window.__rig = rig;
  mountOnce(rig, location.search);
}

start();
