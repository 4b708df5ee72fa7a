import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The page's layers, bottom to top: core/ and the shared engines beside it (what rooms import;
// the kit catalogue and the avatar among them, since the world and the rooms draw riders),
// then one folder per room or view, then frame/ (the app frame, which imports rooms). The entry,
// main.js, mounts the frame. Rooms may import one another, one way: no cycle runs between them.
const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');
const BELOW_ROOMS = new Set(['core', 'locales', 'music', 'sound', 'world', 'kit', 'avatar']);
const FRAME = 'frame';
const ENTRY = 'main.js';

const IMPORT = /\bimport\s*\(\s*(['"])([^'"]+)\1|\b(?:import|export)\b[^'";]*?\bfrom\s*(['"])([^'"]+)\3|\bimport\s*(['"])([^'"]+)\5|new\s+URL\(\s*(['"])([^'"]+)\7\s*,\s*import\.meta\.url/g;

// Each relative import of a source text: its line and what it names.
function importsOf(text) {
  const found = [];
  for (const match of text.matchAll(IMPORT)) {
    const spec = match[2] ?? match[4] ?? match[6] ?? match[8];
    if (!spec.startsWith('.')) continue;
    found.push({ spec, line: text.slice(0, match.index).split('\n').length });
  }
  return found;
}

// The top folder of src/ a path lies in ('' for the files at the top, null outside src/).
function areaOf(file) {
  const rel = path.relative(srcDir, file);
  if (rel.startsWith('..')) return null;
  const parts = rel.split(path.sep);
  return parts.length === 1 ? '' : parts[0];
}

const isRoom = (area) => area !== null && area !== '' && area !== FRAME && !BELOW_ROOMS.has(area);

// Every import that breaks the layers, as "file:line imports 'spec': why".
function layerViolations(sources) {
  const violations = [];
  for (const [file, text] of sources) {
    const from = areaOf(file);
    const name = path.relative(path.dirname(srcDir), file);
    for (const { spec, line } of importsOf(text)) {
      const to = areaOf(path.resolve(path.dirname(file), spec));
      let why = null;
      if (to === FRAME && from !== FRAME && path.relative(srcDir, file) !== ENTRY) {
        why = BELOW_ROOMS.has(from) ? `${from}/ never imports the frame` : 'rooms never import the frame';
      } else if (BELOW_ROOMS.has(from) && isRoom(to)) {
        why = `${from}/ imports no room`;
      }
      if (why) violations.push(`${name}:${line} imports '${spec}': ${why}`);
    }
  }
  return violations;
}

// Every cycle of imports between room folders, as "a/ → b/ → a/" with the import behind each
// step, one cycle for each set of rooms that reach one another, shortest first from the first name.
function roomCycles(sources) {
  const edges = new Map();
  for (const [file, text] of sources) {
    const from = areaOf(file);
    if (!isRoom(from)) continue;
    const name = path.relative(path.dirname(srcDir), file);
    for (const { spec, line } of importsOf(text)) {
      const to = areaOf(path.resolve(path.dirname(file), spec));
      if (!isRoom(to) || to === from) continue;
      if (!edges.has(from)) edges.set(from, new Map());
      if (!edges.get(from).has(to)) edges.get(from).set(to, `${name}:${line} imports '${spec}'`);
    }
  }
  // The shortest path of rooms from one room to another, or null.
  const pathFrom = (start, goal) => {
    const before = new Map([[start, null]]);
    const queue = [start];
    while (queue.length > 0) {
      const at = queue.shift();
      for (const next of [...(edges.get(at)?.keys() ?? [])].sort()) {
        if (next === goal) {
          const steps = [at];
          for (let back = before.get(at); back !== null; back = before.get(back)) steps.unshift(back);
          return [...steps, goal];
        }
        if (!before.has(next)) {
          before.set(next, at);
          queue.push(next);
        }
      }
    }
    return null;
  };
  const cycles = [];
  const seen = new Set();
  for (const room of [...edges.keys()].sort()) {
    if (seen.has(room)) continue;
    const loop = pathFrom(room, room);
    if (loop === null) continue;
    const together = [...edges.keys()].filter((other) => other === room || (pathFrom(room, other) && pathFrom(other, room)));
    together.forEach((other) => seen.add(other));
    const why = loop.slice(1).map((to, i) => edges.get(loop[i]).get(to));
    cycles.push(`${loop.map((area) => `${area}/`).join(' → ')}: ${why.join(', ')}`);
  }
  return cycles;
}

// Every component outside the frame that is handed the whole state record, as "file:line why":
// one that takes an `app` prop, or hands `app` on. The frame puts the state together and hands
// its slices out.
const TAKES_APP = /\blet\s*\{[^}]*?\bapp\b[^}]*\}\s*=\s*\$props\(\)/g;
const HANDS_APP = /\{app\}|\bapp=\{/g;

function wholeStateUses(sources) {
  const found = [];
  for (const [file, text] of sources) {
    if ([FRAME, '', null].includes(areaOf(file)) || !file.endsWith('.svelte')) continue;
    const name = path.relative(path.dirname(srcDir), file);
    const lineOf = (index) => text.slice(0, index).split('\n').length;
    for (const match of text.matchAll(TAKES_APP)) found.push(`${name}:${lineOf(match.index)} takes the whole state`);
    for (const match of text.matchAll(HANDS_APP)) found.push(`${name}:${lineOf(match.index)} hands the whole state on`);
  }
  return found;
}

function sourceFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return /\.(js|svelte)$/.test(entry.name) ? [full] : [];
  });
}

describe('the page layers', () => {
  it('keeps rooms off the frame and core off the rooms', () => {
    const sources = sourceFiles(srcDir).map((file) => [file, fs.readFileSync(file, 'utf8')]);
    // The check reads real imports: rooms reach core, the frame reaches rooms.
    const edges = sources.flatMap(([file, text]) => importsOf(text).map(({ spec }) => [areaOf(file), areaOf(path.resolve(path.dirname(file), spec))]));
    expect(edges.some(([from, to]) => isRoom(from) && to === 'core')).toBe(true);
    expect(edges.some(([from, to]) => from === FRAME && isRoom(to))).toBe(true);
    expect(layerViolations(sources)).toEqual([]);
  });

  it('hands every room and view outside the frame only slices of the state', () => {
    const sources = sourceFiles(srcDir).map((file) => [file, fs.readFileSync(file, 'utf8')]);
    expect(wholeStateUses(sources)).toEqual([]);
    const at = (rel) => path.join(srcDir, rel);
    expect(
      wholeStateUses([
        [at('roads/RoadsRoom.svelte'), "<script>\n  let {\n    app,\n    invoke,\n  } = $props();\n</script>\n<RoomFrame {app} />"],
        [at('kit/KitRoom.svelte'), "<script>\n  let { navigation, store } = $props();\n</script>\n<Preview app={store} />"],
        [at('frame/RoomHost.svelte'), "<script>\n  let { app } = $props();\n</script>\n<Room {app} />"],
      ]),
    ).toEqual([
      'src/roads/RoadsRoom.svelte:2 takes the whole state',
      'src/roads/RoadsRoom.svelte:7 hands the whole state on',
      'src/kit/KitRoom.svelte:4 hands the whole state on',
    ]);
  });

  it('keeps the imports between rooms one way', () => {
    const sources = sourceFiles(srcDir).map((file) => [file, fs.readFileSync(file, 'utf8')]);
    expect(roomCycles(sources)).toEqual([]);
  });

  it('names the file, the line and the import of each upward import', () => {
    const at = (rel) => path.join(srcDir, rel);
    const sources = [
      [at('hub/Hub.svelte'), "<script>\n  import App from '../frame/App.svelte';\n  import { t } from '../core/locale.svelte.js';\n</script>"],
      [at('core/ride.js'), "import { a } from './bridge.js';\nexport {\n  b,\n} from '../hub/back.js';\nconst c = () => import('../summary/x.js');"],
      [at('music/live.js'), "import '../frame/warp.js';\nimport three from 'three';"],
      [at('frame/App.svelte'), "<script>\n  import Hub from '../hub/Hub.svelte';\n</script>"],
      [at('main.js'), "import App from './frame/App.svelte';"],
      [at('ride/view.js'), "const worker = new Worker(new URL('../frame/w.js', import.meta.url));"],
    ];
    expect(layerViolations(sources)).toEqual([
      "src/hub/Hub.svelte:2 imports '../frame/App.svelte': rooms never import the frame",
      "src/core/ride.js:2 imports '../hub/back.js': core/ imports no room",
      "src/core/ride.js:5 imports '../summary/x.js': core/ imports no room",
      "src/music/live.js:1 imports '../frame/warp.js': music/ never imports the frame",
      "src/ride/view.js:1 imports '../frame/w.js': rooms never import the frame",
    ]);
  });

  it('names each cycle between rooms with the import behind every step, and passes one-way imports', () => {
    const at = (rel) => path.join(srcDir, rel);
    const sources = [
      [at('hub/SomethingElse.svelte'), "<script>\n  import { a } from '../core/ride-rules.js';\n  import { b } from '../workouts/workoutList.js';\n</script>"],
      [at('workouts/workoutList.js'), "import { c } from './shape.js';\nimport { canRide } from '../hub/hub-rules.js';"],
      [at('rides/RidesRoom.svelte'), "<script>\n  import Summary from '../summary/RideSummary.svelte';\n</script>"],
      [at('summary/RideSummary.svelte'), "<script>\n  import { d } from '../core/numbers.js';\n  const e = () => import('../roads/card.js');\n</script>"],
      [at('roads/card.js'), "export { f } from '../rides/ridesModel.js';"],
      [at('groups/GroupsRoom.svelte'), "<script>\n  import Card from '../roads/RoadCard.svelte';\n</script>"],
      [at('frame/App.svelte'), "<script>\n  import Hub from '../hub/Hub.svelte';\n</script>"],
    ];
    expect(roomCycles(sources)).toEqual([
      "hub/ → workouts/ → hub/: src/hub/SomethingElse.svelte:3 imports '../workouts/workoutList.js', src/workouts/workoutList.js:2 imports '../hub/hub-rules.js'",
      "rides/ → summary/ → roads/ → rides/: src/rides/RidesRoom.svelte:2 imports '../summary/RideSummary.svelte', src/summary/RideSummary.svelte:3 imports '../roads/card.js', src/roads/card.js:1 imports '../rides/ridesModel.js'",
    ]);
    expect(roomCycles(sources.filter(([file]) => !file.endsWith('card.js') && !file.endsWith('workoutList.js')))).toEqual([]);
  });
});
