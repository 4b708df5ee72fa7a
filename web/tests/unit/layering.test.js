import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The page's layers, bottom to top: core/ and the shared engines beside it (what rooms import;
// the kit catalogue and the avatar among them, since the world and the rooms draw riders),
// then one folder per room or view, then frame/ (the app frame, which imports rooms). The entry,
// main.js, mounts the frame.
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
});
