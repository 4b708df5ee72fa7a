// Software WebGL pins its painting threads to the first N processors of the machine, N being how
// many this run may use, rather than to those it may use: under `taskset -c 2,3` it paints on 0
// and 1, beside whatever runs there. While the run lasts, every thread of the run's processes is
// put back on the processors the run was given.

import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';

const allowedOf = async (status) => /^Cpus_allowed_list:\s*(\S+)$/m.exec(await fs.readFile(status, 'utf8'))?.[1] ?? null;

// The processes below `root`, by the parent each names in /proc/<pid>/stat.
async function descendants(root) {
  const children = new Map();
  for (const name of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await fs.readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    if (!stat) continue;
    // The command name is in parentheses and may hold spaces: the parent comes two fields after it.
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

// Every second, each process of the run that has a thread outside the run's processors gets all
// its threads back on them. Answers stop().
export async function keepThreadsOnOwnProcessors() {
  const own = await allowedOf('/proc/self/status').catch(() => null);
  if (!own || process.platform !== 'linux') return () => {};
  let stopped = false;
  let timer = null;
  const sweep = async () => {
    for (const pid of await descendants(process.pid)) {
      const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
      let astray = false;
      for (const tid of tasks) {
        const allowed = await allowedOf(`/proc/${pid}/task/${tid}/status`).catch(() => own);
        if (allowed !== own) astray = true;
      }
      if (astray) await new Promise((resolve) => execFile('taskset', ['-a', '-p', '-c', own, String(pid)], () => resolve()));
    }
  };
  const loop = async () => {
    await sweep().catch(() => {});
    if (!stopped) timer = setTimeout(loop, 1000);
  };
  await loop();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
