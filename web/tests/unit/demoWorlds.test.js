import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { worldReadout } from '../../src/world/diagnostics/readout.js';
import { planWays } from '../../src/world/ways/buildWays.js';
import { parse_world, world_loops, world_route_length } from '../../src/world/worldFile.js';
import { addFilmedRoad, cameraTrack, FILMED, rideProfile } from '../../../tools/content/demo-worlds/filmed.js';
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
    const town = parse_world(files['demo-hill.ksw'], { pregrade: false });
    expect(town.kind).toBe('place');
    // The read-out names the town's marked road all the way round.
    for (const atM of [0, 2500, 4999]) expect(worldReadout(town, { atM, loops: true }).join('\n')).toMatch(/road {4}7\.0 m, [^,]+, centre dashes, ground/);
    // Its centre line is drawn the whole way round.
    const dashes = planWays(town, { loops: true }).meshes.get('route markings')?.data;
    // 5 km of dashes: hundreds of them, two triangles or more each.
    expect(dashes?.triangleCount ?? 0).toBeGreaterThan(600);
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

describe("the demo's filmed road", () => {
  it('films the whole ride along a straight road, the lens on the top level and the layers coded in sixteens', () => {
    const track = cameraTrack();
    const profile = rideProfile();
    const last = track.frames[track.frames.length - 1];
    expect([last.t_s, last.distance_m]).toEqual([FILMED.seconds, profile.points[profile.points.length - 1].distance_m]);
    expect(profile.loops).toBe(false);
    expect(track.frames.every((f, i) => f.distance_m === 10 * i && f.position_m[1] - f.road_height_m === 1.5 && f.position_m[2] === -f.distance_m)).toBe(true);
    expect([track.lens.width_px, track.lens.height_px, track.lens.cx, track.lens.cy]).toEqual([640, 360, 320, 180]);
    expect([(2 * track.layer_size.width_px) % 16, track.layer_size.height_px % 16]).toEqual([0, 0]);
  });

  // A short road: ffmpeg makes its footage in a second or two.
  const short = { ...FILMED, seconds: 3 };

  it('adds its entry, footage named by whole paths, and keeps an encode of the same recipe', async () => {
    const dir = path.join(scratch, 'filmed');
    expect(makeCatalogue([dir]).status).toBe(0);
    expect(await addFilmedRoad(dir, short)).toBe('encoded');
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
    expect(manifest.worlds.map((w) => w.route_id)).toEqual(['demo-hill', 'demo-arena', 'demo-film']);
    const film = manifest.worlds[2];
    expect(film).toMatchObject({ scenery: 'footage', video: path.join(dir, 'demo-film', 'hls', 'master.m3u8'), layers: path.join(dir, 'demo-film', 'layers.mp4'), levels: [360, 180] });
    expect(film.camera_track_sha256).toBe(sha(fs.readFileSync(path.join(dir, film.camera_track))));
    expect(film.ride_sha256).toBe(sha(fs.readFileSync(path.join(dir, film.ride))));
    expect(fs.readFileSync(path.join(dir, film.gpx), 'utf8').match(/<trkpt /g).length).toBe(rideProfile(short).points.length);
    const master = fs.readFileSync(film.video, 'utf8');
    expect(master.match(/RESOLUTION=\d+x\d+/g)).toEqual(['RESOLUTION=640x360', 'RESOLUTION=320x180']);
    for (const level of ['360', '180']) expect(fs.existsSync(path.join(dir, 'demo-film', 'hls', level, 'index.m3u8')), level).toBe(true);
    expect(fs.existsSync(film.layers) && fs.existsSync(path.join(dir, film.still))).toBe(true);

    // Again: the footage kept, the entry written once.
    expect(await addFilmedRoad(dir, short)).toBe('kept');
    expect(JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')).worlds.map((w) => w.route_id)).toEqual(['demo-hill', 'demo-arena', 'demo-film']);
  }, 120000);

  it('encodes once into a shared folder and copies that encode into each catalogue', async () => {
    const cache = path.join(scratch, 'footage-cache');
    const made = [];
    for (const name of ['first', 'second']) {
      const dir = path.join(scratch, name);
      expect(makeCatalogue([dir]).status).toBe(0);
      made.push(await addFilmedRoad(dir, short, { cache }));
      const film = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')).worlds[2];
      // Each catalogue names its own copy.
      expect(film.video).toBe(path.join(dir, 'demo-film', 'hls', 'master.m3u8'));
      expect(fs.readFileSync(film.video, 'utf8')).toMatch(/RESOLUTION=640x360/);
    }
    expect(made).toEqual(['encoded', 'copied']);
    // One finished encode and nothing half-made beside it.
    expect(fs.readdirSync(cache)).toHaveLength(1);
  }, 120000);

  it.each([
    ['no manifest', null, /ENOENT/],
    ['a broken manifest', '{"worlds": [', /JSON/],
    ['a manifest without worlds', '{"groups": []}', /lists no worlds/],
  ])('refuses a folder with %s and encodes nothing there', async (_, manifest, why) => {
    const dir = fs.mkdtempSync(path.join(scratch, 'bad-'));
    if (manifest !== null) fs.writeFileSync(path.join(dir, 'manifest.json'), manifest);
    await expect(addFilmedRoad(dir, short)).rejects.toThrow(why);
    expect(fs.existsSync(path.join(dir, 'demo-film'))).toBe(false);
  });
});
