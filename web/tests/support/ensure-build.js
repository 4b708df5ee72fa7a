import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, version as viteVersion } from 'vite';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const harnessDir = path.join(webDir, 'dist-harness');
// What the last harness build read and wrote, by content digest.
const recordFile = path.join(webDir, 'node_modules', '.cache', 'dovozudi', 'harness-build.json');

// Trees read whole, so that a file added under a glob import counts as a change.
const inputTrees = ['src', 'tests/harness', 'generated'];
const inputFiles = ['vite.harness.config.js', 'generated-files.js', 'package.json', 'package-lock.json', 'node_modules/.package-lock.json'];

async function productionBuild(configFile, { root, outDir } = {}) {
  // Vitest sets NODE_ENV=test, which would make Vite and Svelte emit a dev bundle.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  const read = new Set();
  // Every file the build loaded, wherever it lies (node_modules, ../libs), for the record.
  const recorder = {
    name: 'record-inputs',
    buildEnd() {
      for (const id of [...this.getModuleIds(), ...this.getWatchFiles()]) {
        const file = id.split('?')[0];
        if (!file.startsWith('\0') && path.isAbsolute(file)) read.add(file);
      }
    },
  };
  try {
    await build({
      ...(root ? { root } : {}),
      configFile,
      mode: 'production',
      logLevel: 'warn',
      plugins: [recorder],
      ...(outDir ? { build: { outDir } } : {}),
    });
  } finally {
    if (nodeEnv === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = nodeEnv;
  }
  return [...read];
}

async function filesUnder(dir) {
  let entries;
  try {
    entries = await fs.readdir(dir, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  const found = [];
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...(await filesUnder(full)));
    else found.push(full);
  }
  return found;
}

// { file: sha256 } of the files given, named relative to `base`, a missing file as null.
async function digests(files, base = webDir) {
  const out = {};
  for (const file of [...new Set(files)].sort()) {
    const name = path.relative(base, file);
    try {
      out[name] = createHash('sha256').update(await fs.readFile(file)).digest('hex');
    } catch (err) {
      if (err.code !== 'ENOENT' && err.code !== 'EISDIR') throw err;
      out[name] = null;
    }
  }
  return out;
}

const outputOf = async (dir) => digests(await filesUnder(dir), dir);

async function inputsNow(extraFiles) {
  const trees = (await Promise.all(inputTrees.map((dir) => filesUnder(path.join(webDir, dir))))).flat();
  return {
    tools: { node: process.version, vite: viteVersion },
    files: await digests([...trees, ...inputFiles.map((file) => path.join(webDir, file)), ...extraFiles]),
  };
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The harness as built last time still stands for the sources: the record names the same inputs
// with the same contents, and the output is byte for byte what that build wrote.
async function harnessCurrent() {
  let record;
  try {
    record = JSON.parse(await fs.readFile(recordFile, 'utf8'));
  } catch {
    return false;
  }
  const recordedFiles = Object.keys(record.inputs?.files ?? {}).map((file) => path.resolve(webDir, file));
  if (!same(await inputsNow(recordedFiles), record.inputs)) return false;
  return same(await outputOf(harnessDir), record.output);
}

// Builds beside the harness and swaps it in, so that a run already serving the old one never
// sees a half-emptied folder.
async function buildHarness() {
  const building = `${harnessDir}.building-${process.pid}`;
  const old = `${harnessDir}.old-${process.pid}`;
  await fs.rm(building, { recursive: true, force: true });
  try {
    const before = await inputsNow([]);
    // The harness configuration names its own root.
    const read = await productionBuild(path.join(webDir, 'vite.harness.config.js'), { outDir: building });
    const inputs = await inputsNow(read);
    const output = await outputOf(building);
    await fs.rename(harnessDir, old).catch((err) => {
      if (err.code !== 'ENOENT') throw err;
    });
    await fs.rename(building, harnessDir);
    // A source edited while the build ran leaves no record, so the next run builds again.
    const steady = Object.entries(before.files).every(([file, digest]) => inputs.files[file] === digest);
    await fs.mkdir(path.dirname(recordFile), { recursive: true });
    if (steady) await fs.writeFile(recordFile, JSON.stringify({ inputs, output }));
    else await fs.rm(recordFile, { force: true });
  } finally {
    await fs.rm(building, { recursive: true, force: true });
    await fs.rm(old, { recursive: true, force: true });
  }
}

// Browser tests run against the production bundle (built once if nobody has) and against the
// component harness, built again whenever what it is built from has changed.
export default async function ensureBuild() {
  if (!existsSync(path.join(webDir, 'dist', 'index.html'))) {
    await productionBuild(path.join(webDir, 'vite.config.js'), { root: webDir });
  }
  if (!(await harnessCurrent())) await buildHarness();
}
