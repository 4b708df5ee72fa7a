#!/usr/bin/env node
// npm run goldens -- <name> [test file]: runs the renderer suite (or the one file that draws it)
// with that one golden rewritten from what the page draws. Look at tests/renderer/goldens/<name>.png
// before committing it.

import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [name, file, ...rest] = process.argv.slice(2);
if (!name || rest.length > 0 || !/^[a-z0-9][a-z0-9-]*$/.test(name) || (file !== undefined && !/^tests\/renderer\/[a-z0-9-]+\.test\.js$/.test(file))) {
  process.stderr.write('usage: npm run goldens -- <name> [tests/renderer/<file>.test.js], with the name of one golden such as tw-place\n');
  process.exit(2);
}
const names = [name];
const vitest = path.join(webDir, 'node_modules/vitest/vitest.mjs');
const run = spawnSync(process.execPath, [vitest, 'run', '--config', 'vitest.renderer.config.js', ...(file ? [file] : [])], {
  cwd: webDir,
  stdio: 'inherit',
  env: { ...process.env, DOVOZUDI_GOLDEN: names[0] },
});
process.exit(run.status ?? 1);
