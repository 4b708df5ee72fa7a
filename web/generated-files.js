// Serves and emits the generator's outputs (web/generated: avatar/ and kit/) the way the page
// serves the flags: from the folder in the dev server, as emitted assets in a build.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const generatedDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'generated');
const TYPES = { '.glb': 'model/gltf-binary', '.webp': 'image/webp', '.json': 'application/json' };

function filesUnder(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).sort().flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}

export function generatedFiles() {
  const list = () => ['avatar', 'kit'].flatMap((top) => filesUnder(path.join(generatedDir, top), `${top}/`));
  return {
    name: 'generated-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = (req.url ?? '').split('?')[0];
        const rel = decodeURIComponent(url).replace(/^\//, '');
        if (!list().includes(rel)) return next();
        res.setHeader('Content-Type', TYPES[path.extname(rel)] ?? 'application/octet-stream');
        res.end(readFileSync(path.join(generatedDir, rel)));
      });
    },
    generateBundle() {
      const files = list();
      if (files.length === 0) this.error('web/generated is empty: run npm run content');
      for (const rel of files) this.emitFile({ type: 'asset', fileName: rel, source: readFileSync(path.join(generatedDir, rel)) });
    },
  };
}
