import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

async function productionBuild(configFile, root) {
  // Vitest sets NODE_ENV=test, which would make Vite and Svelte emit a dev bundle.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ ...(root ? { root } : {}), configFile, mode: 'production', logLevel: 'warn' });
  } finally {
    if (nodeEnv === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = nodeEnv;
  }
}

// Browser tests run against the production bundle (built once if nobody has) and against the
// component harness, rebuilt every run so that it always shows the current sources.
export default async function ensureBuild() {
  if (!existsSync(path.join(webDir, 'dist', 'index.html'))) {
    await productionBuild(path.join(webDir, 'vite.config.js'), webDir);
  }
  // The harness configuration names its own root.
  await productionBuild(path.join(webDir, 'vite.harness.config.js'));
}
