import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { RELEASE_POLICY, serveDirectory } from '../support/static-server.js';

const SECRET = 'outside-root-secret';

let tmp;
let server;

// Raw requests: fetch() would normalise "..", hiding exactly what these tests probe.
function request(rawPath, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: server.port, path: rawPath, method, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
        );
      },
    );
    req.on('error', reject);
    req.end();
  });
}

beforeAll(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'static-server-test-'));
  const root = path.join(tmp, 'root');
  await fs.mkdir(path.join(root, 'sub'), { recursive: true });
  await fs.writeFile(path.join(root, 'index.html'), '<h1>home</h1>');
  await fs.writeFile(path.join(root, 'app.js'), 'console.log("app");');
  await fs.writeFile(path.join(root, 'sub', 'index.html'), '<h1>sub</h1>');
  await fs.writeFile(path.join(tmp, 'secret.txt'), SECRET);
  await fs.symlink(path.join(tmp, 'secret.txt'), path.join(root, 'link-out.txt'));
  server = await serveDirectory(root);
});

afterAll(async () => {
  await server?.close();
  if (tmp) await fs.rm(tmp, { recursive: true, force: true });
});

describe('serveDirectory', () => {
  it('listens on loopback with an ephemeral port', () => {
    expect(server.port).toBeGreaterThan(0);
    expect(server.url).toBe(`http://127.0.0.1:${server.port}`);
  });

  it.each([
    ['/', 200, 'text/html', '<h1>home</h1>'],
    ['/index.html', 200, 'text/html', '<h1>home</h1>'],
    ['/app.js', 200, 'text/javascript', 'console.log("app");'],
    ['/app.js?v=123#frag', 200, 'text/javascript', 'console.log("app");'],
    ['/%61pp.js', 200, 'text/javascript', 'console.log("app");'],
    ['/sub/', 200, 'text/html', '<h1>sub</h1>'],
    ['/missing.js', 404, 'text/plain', 'Not found\n'],
    ['/sub/missing/', 404, 'text/plain', 'Not found\n'],
  ])('GET %s -> %i', async (url, status, type, body) => {
    const res = await request(url);
    expect(res.status).toBe(status);
    expect(res.headers['content-type']).toContain(type);
    expect(res.body).toBe(body);
  });

  it.each([
    '/../secret.txt',
    '/sub/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/%2E%2E%2Fsecret.txt',
    '/..%2fsecret.txt',
    '/sub/%2e%2e%2f%2e%2e%2fsecret.txt',
    '/link-out.txt',
  ])('refuses to leave the root: %s', async (url) => {
    const res = await request(url);
    expect([403, 404]).toContain(res.status);
    expect(res.body).not.toContain(SECRET);
  });

  it.each(['/%', '/%zz.js', '/%E0%A4%A', '/%C0%AE%C0%AE/secret.txt', '/a%00.js'])(
    'rejects malformed encoding %s with 400',
    async (url) => {
      const res = await request(url);
      expect(res.status).toBe(400);
    },
  );

  it('answers HEAD with the headers of GET and no body', async () => {
    const get = await request('/app.js');
    const head = await request('/app.js', 'HEAD');
    expect(head.status).toBe(200);
    expect(head.headers['content-type']).toBe(get.headers['content-type']);
    expect(head.headers['content-length']).toBe(String(Buffer.byteLength(get.body)));
    expect(head.body).toBe('');
  });

  it.each(['POST', 'PUT', 'DELETE'])('refuses %s with 405', async (method) => {
    const res = await request('/app.js', method);
    expect(res.status).toBe(405);
    expect(res.headers.allow).toBe('GET, HEAD');
  });

  it('labels each asset type so the browser will use it', async () => {
    const expected = {
      'a.html': 'text/html',
      'a.js': 'text/javascript',
      'a.mjs': 'text/javascript',
      'a.css': 'text/css',
      'a.json': 'application/json',
      'a.svg': 'image/svg+xml',
      'a.png': 'image/png',
      'a.jpg': 'image/jpeg',
      'a.webp': 'image/webp',
      'a.woff': 'font/woff',
      'a.woff2': 'font/woff2',
      'a.wasm': 'application/wasm',
      'a.ktx2': 'image/ktx2',
      'a.glb': 'model/gltf-binary',
      'a.txt': 'text/plain',
    };
    const root = path.join(tmp, 'root');
    await fs.mkdir(path.join(root, 'types'));
    for (const name of Object.keys(expected)) await fs.writeFile(path.join(root, 'types', name), 'x');
    for (const [name, type] of Object.entries(expected)) {
      const res = await request(`/types/${name}`);
      expect(res.status, name).toBe(200);
      expect(res.headers['content-type'].split(';')[0], name).toBe(type);
    }
  });

  it('sends the release policy with HTML pages only, its script-src listing each script digest', async () => {
    const digest = createHash('sha256').update('console.log("app");').digest('base64');
    const page = await request('/');
    const policy = page.headers['content-security-policy'];
    expect(policy).toContain(`script-src 'self' 'sha256-${digest}'`);
    for (const [directive, sources] of Object.entries(RELEASE_POLICY)) {
      if (directive !== 'script-src') expect(policy).toContain(`${directive} ${sources}`);
    }
    expect((await request('/sub/')).headers['content-security-policy']).toBe(policy);
    expect((await request('/app.js')).headers).not.toHaveProperty('content-security-policy');
  });

  it('sends no policy when asked for none', async () => {
    const plain = await serveDirectory(path.join(tmp, 'root'), { policy: null });
    try {
      const res = await fetch(`${plain.url}/`);
      expect(res.headers.has('content-security-policy')).toBe(false);
    } finally {
      await plain.close();
    }
  });
});
