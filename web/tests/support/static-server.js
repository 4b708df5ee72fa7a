import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const defaultRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
  '.ktx2': 'image/ktx2',
  '.glb': 'model/gltf-binary',
  '.txt': 'text/plain; charset=utf-8',
};

// The policy the desktop shell sends with every HTML page of the built front end.
export const RELEASE_POLICY = Object.freeze({
  'base-uri': "'none'",
  'connect-src': "'self' ipc: blob: data: asset:",
  'default-src': "'self'",
  'font-src': "'self' data:",
  'form-action': "'none'",
  'frame-ancestors': "'none'",
  'img-src': "'self' data: blob: asset:",
  'media-src': "'self' blob: asset:",
  'object-src': "'none'",
  'script-src': "'self'",
  'style-src': "'self' 'unsafe-inline'",
  'worker-src': "'self' blob:",
});

async function scriptFiles(dir) {
  const found = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...(await scriptFiles(full)));
    else if (entry.isFile() && entry.name.endsWith('.js')) found.push(full);
  }
  return found;
}

// As the shell does: script-src also lists the digest of every script file, in ascending order.
async function policyHeader(root, policy) {
  const digests = [];
  for (const file of await scriptFiles(root)) {
    const digest = createHash('sha256').update(await fs.readFile(file)).digest('base64');
    digests.push(`'sha256-${digest}'`);
  }
  digests.sort();
  const directives = { ...policy };
  if (digests.length > 0) directives['script-src'] = [directives['script-src'], ...digests].join(' ');
  return Object.entries(directives)
    .sort(([a], [b]) => (a < b ? -1 : 1))
    .map(([name, sources]) => `${name} ${sources}`)
    .join('; ');
}

function sendText(res, status, text, extraHeaders = {}) {
  const body = `${text}\n`;
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    ...extraHeaders,
  });
  res.end(res.req.method === 'HEAD' ? undefined : body);
}

function isInside(root, candidate) {
  return candidate === root || candidate.startsWith(root + path.sep);
}

// Maps a request target to a file under root, or to an HTTP status when it must not be served.
async function resolveTarget(root, rawUrl) {
  if (!rawUrl.startsWith('/')) return { status: 400 };
  const rawPath = rawUrl.split(/[?#]/, 1)[0];
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    return { status: 400 };
  }
  if (decoded.includes('\0')) return { status: 400 };

  let target = path.resolve(root, `.${decoded}`);
  if (!isInside(root, target)) return { status: 403 };

  let stats;
  try {
    // realpath so a symlink inside root cannot hand out files from elsewhere.
    target = await fs.realpath(target);
    if (!isInside(root, target)) return { status: 403 };
    stats = await fs.stat(target);
    if (stats.isDirectory()) {
      target = await fs.realpath(path.join(target, 'index.html'));
      if (!isInside(root, target)) return { status: 403 };
      stats = await fs.stat(target);
    }
  } catch {
    return { status: 404 };
  }
  if (!stats.isFile()) return { status: 404 };
  return { status: 200, file: target, size: stats.size };
}

// Serves a built front end over loopback for tests, HTML pages under the release policy
// (or the policy given, null for none); resolves to { url, port, close() }. A request whose path
// `drop` accepts has its connection cut, as a load that aborts.
export async function serveDirectory(root = defaultRoot, { policy = RELEASE_POLICY, drop = () => false } = {}) {
  const realRoot = await fs.realpath(path.resolve(root));
  if (!(await fs.stat(realRoot)).isDirectory()) {
    throw new Error(`not a directory: ${realRoot}`);
  }
  const pagePolicy = policy === null ? null : await policyHeader(realRoot, policy);

  const server = http.createServer(async (req, res) => {
    if (drop(req.url.split(/[?#]/, 1)[0])) {
      req.socket.destroy();
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'Method not allowed', { Allow: 'GET, HEAD' });
      return;
    }
    const target = await resolveTarget(realRoot, req.url);
    if (target.status === 400) return sendText(res, 400, 'Bad request');
    if (target.status === 403) return sendText(res, 403, 'Forbidden');
    if (target.status === 404) return sendText(res, 404, 'Not found');

    const extension = path.extname(target.file).toLowerCase();
    const type = contentTypes[extension] ?? 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': target.size,
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      ...(extension === '.html' && pagePolicy !== null ? { 'Content-Security-Policy': pagePolicy } : {}),
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const stream = createReadStream(target.file);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });

  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        // Browsers keep connections alive; drop them so close() does not hang.
        server.closeAllConnections();
      });
    },
  };
}
