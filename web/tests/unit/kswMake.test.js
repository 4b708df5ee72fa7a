import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { parse_world } from '../../src/world/worldFile.js';
import { make } from '../ksw/make.js';

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../ksw/make.js');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ksw-make-'));
afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

const description = {
  ridden_path: [{ distance_m: 0 }, { distance_m: 5, x: 5 }],
  props: [{ kind: 'rock', x: 1, z: 2 }],
  route: { legs: [{ from_arc_m: 0, to_arc_m: 5, source: 'osm' }] },
};
const file = (name, text) => {
  const at = path.join(dir, name);
  fs.writeFileSync(at, text);
  return at;
};

describe('make.js', () => {
  it('writes a world that the reader accepts, from the command line', () => {
    const out = path.join(dir, 'small.ksw');
    const said = execFileSync(process.execPath, [script, file('small.json', JSON.stringify(description)), out], { encoding: 'utf8' });
    expect(said).toMatch(/^wrote .*small\.ksw \(\d+ bytes\)\n$/);
    const world = parse_world(fs.readFileSync(out));
    expect([world.props[0].kind, world.route.stretches[0].to_m]).toEqual(['rock', 5]);
    expect(fs.existsSync(`${out}.tmp`)).toBe(false);
  });

  it.each([
    ['no arguments', () => [], 2, /^usage: make\.js world\.json out\.ksw$/],
    ['three arguments', () => ['a', 'b', 'c'], 2, /^usage/],
    ['a description that is not there', () => [path.join(dir, 'none.json'), path.join(dir, 'x.ksw')], 1, /^could not read .*none\.json: ENOENT/],
    ['a description that is not JSON', () => [file('bad.json', '{"props": ['), path.join(dir, 'x.ksw')], 1, /^.*bad\.json is not JSON: /],
    ['a description that is no object', () => [file('list.json', '[1]'), path.join(dir, 'x.ksw')], 1, /list\.json must hold a JSON object describing the world$/],
    ['a description the writer cannot pack', () => [file('wide.json', JSON.stringify({ pavements: [{ chunk_x: 0, chunk_z: 0, points: [{ x_code: 300000, z_code: 0 }], indices: [] }] })), path.join(dir, 'x.ksw')], 1, /wide\.json does not describe a world: pavement x code 300000 does not fit in 18 bits$/],
    ['an output folder that is not there', () => [file('ok.json', '{}'), path.join(dir, 'missing', 'x.ksw')], 1, /^could not write .*x\.ksw: ENOENT/],
  ])('refuses %s', (_, args, status, message) => {
    const result = make(args());
    expect(result.status).toBe(status);
    expect(result.message).toMatch(message);
    expect(fs.existsSync(path.join(dir, 'x.ksw'))).toBe(false);
  });

  it('exits with the status and says why on standard error', () => {
    let thrown;
    try {
      execFileSync(process.execPath, [script], { encoding: 'utf8', stdio: 'pipe' });
    } catch (err) {
      thrown = err;
    }
    expect([thrown.status, thrown.stderr]).toEqual([2, 'usage: make.js world.json out.ksw\n']);
  });
});
