// The stand-in video host (kestrun-services) for browser tests: started on ports of its own
// choosing over a folder of footage, scripted through its control address, stopped by its pid.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { webDir } from './browser-test.js';
import { RELEASE_POLICY } from './static-server.js';

export const servicesBinary = process.env.KESTRUN_SERVICES ?? path.resolve(webDir, '../build/ci/bin/kestrun-services');
export const servicesBuilt = () => existsSync(servicesBinary);

// Resolves once it prints its addresses: { video, control, …, pid, stop() }.
export function startServices(state, videoRoot) {
  const child = spawn(servicesBinary, ['--state', state, '--video-root', videoRoot], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kestrun-services did not start:\n${output}`)), 20000);
    const look = (chunk) => {
      output += chunk;
      const line = output.match(/ready .*\n/);
      if (!line) return;
      clearTimeout(timer);
      resolve(Object.fromEntries([...line[0].matchAll(/(\w+)=(\S+)/g)].map((m) => [m[1], m[2]])));
    };
    child.stdout.on('data', look);
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kestrun-services exited with ${code}:\n${output}`));
    });
  });
  return ready.then((addresses) => ({
    ...addresses,
    pid: child.pid,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        process.kill(child.pid, 'SIGTERM');
      }),
  }));
}

export async function control(services, method, route, body) {
  const answer = await fetch(`${services.control}${route}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return answer.json();
}

// The page's policy as the core writes it with a video host: the host joins the connection and
// media sources.
export function videoHostPolicy(services) {
  return {
    ...RELEASE_POLICY,
    'connect-src': `${RELEASE_POLICY['connect-src']} ${services.video}`,
    'media-src': `${RELEASE_POLICY['media-src']} ${services.video}`,
  };
}
