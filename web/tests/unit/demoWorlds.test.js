import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { parse_world, world_loops, world_route_length } from '../../src/world/worldFile.js';
import { catalogueFiles, makeCatalogue } from '../../../tools/content/demo-worlds/make.js';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-worlds-'));
afterAll(() => fs.rmSync(scratch, { recursive: true, force: true }));
const text = (bytes) => new TextDecoder().decode(bytes);
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('the demo worlds', () => {
  const files = catalogueFiles();
  const manifest = JSON.parse(text(files['manifest.json']));

  it('are the same bytes every time', () => {
    const again = catalogueFiles();
    expect(Object.keys(again)).toEqual(Object.keys(files));
    for (const name of Object.keys(files)) expect(Buffer.from(again[name]).equals(Buffer.from(files[name])), name).toBe(true);
  });

  it('list a 5 km town with the id the window tests ride, and an arena, with their checksums', () => {
    expect(manifest.worlds.map((w) => [w.route_id, w.name, w.distance_m])).toEqual([['demo-hill', 'Demo Hill', 5000], ['demo-arena', 'Demo Arena', 400]]);
    for (const w of manifest.worlds) {
      expect(w.sha256).toBe(sha(files[w.file]));
      expect(w.ride_sha256).toBe(sha(files[w.ride]));
      expect(files[w.gpx]).toBeDefined();
    }
  });

  it('ride each world along its own profile and GPX track', () => {
    for (const w of manifest.worlds) {
      const world = parse_world(files[w.file], { pregrade: false });
      const profile = JSON.parse(text(files[w.ride]));
      const last = profile.points[profile.points.length - 1];
      expect(Math.abs(world_route_length(world) - last.distance_m), w.route_id).toBeLessThan(0.5);
      expect([world_loops(world), profile.loops], w.route_id).toEqual([true, true]);
      expect(world.ridden_path.distance_m.length).toBe(profile.points.length);
      const trackPoints = text(files[w.gpx]).match(/<trkpt /g).length;
      expect(trackPoints, w.route_id).toBe(profile.points.length);
    }
    expect(parse_world(files['demo-hill.ksw'], { pregrade: false }).kind).toBe('place');
    expect(parse_world(files['demo-arena.ksw'], { pregrade: false }).kind).toBe('arena');
  });

  it('are written into a folder, and a folder that cannot be made is named', () => {
    expect(makeCatalogue([path.join(scratch, 'worlds')])).toEqual({ status: 0, message: `wrote 7 files into ${path.join(scratch, 'worlds')}` });
    expect(fs.readdirSync(path.join(scratch, 'worlds')).sort()).toEqual(Object.keys(files).sort());
    expect(makeCatalogue([])).toEqual({ status: 2, message: 'usage: make.js <dir>' });
    const blocked = path.join(scratch, 'file');
    fs.writeFileSync(blocked, '');
    expect(makeCatalogue([path.join(blocked, 'worlds')]).message).toMatch(/^could not write the demo worlds into .*file\/worlds: /);
  });
});
