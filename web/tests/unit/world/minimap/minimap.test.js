import * as THREE from 'three';
import { describe, expect, it, vi } from 'vitest';
import { LOOKS, lookOfHour } from '../../../../src/world/sky/looks.js';
import { MinimapBus } from '../../../../src/world/minimap/bus.js';
import { BAND_ROWS, BUILDING_RGB, CENTRELINE_RGB, drawBand, drawnMapSource, GRASS_RGB, PAVED_RGB, WATER_RGB } from '../../../../src/world/minimap/drawnMap.js';
import { createFinisher, ribbonRuns, shadingOf, shadingMoved } from '../../../../src/world/minimap/finish.js';
import { flatPlane, flatView, outside, project } from '../../../../src/world/minimap/flat.js';
import { boxInCanvas, buildingColours, cameraRig, heightScaleOf, needsRebuild, osmHash, redrawDue, ribbonOf } from '../../../../src/world/minimap/miniScene.js';
import { choosePair, createProvider, makeDrawnMap, pairMoved } from '../../../../src/world/minimap/provider.js';
import { withMinimapPose } from '../../../../src/world/minimap/pose.js';
import { createTileGrid, tileKey, wantedTiles } from '../../../../src/world/minimap/tiles.js';

const keys = (tiles) => tiles.map(({ ix, iz }) => tileKey(ix, iz));

describe('the minimap channel', () => {
  it('gives a late minimap the world, pictures, look and weather at once, and nothing after it detaches', () => {
    const bus = new MinimapBus();
    const world = { kind: 'place' };
    const pictures = { store: {}, made: new Set(['midday']) };
    bus.setWorld(world);
    bus.setPictures(pictures);
    bus.setLook(LOOKS.night);
    bus.setWeather('cloudy');
    expect(bus.listening).toBe(false);
    const got = [];
    const minimap = Object.fromEntries(['setWorld', 'setPictures', 'setLook', 'setWeather', 'frame', 'draw'].map((name) => [name, (value) => got.push([name, value])]));
    const detach = bus.attach(minimap);
    expect(got).toEqual([['setLook', LOOKS.night], ['setWeather', 'cloudy'], ['setPictures', pictures], ['setWorld', world]]);
    expect(bus.listening).toBe(true);
    bus.frame({ x: 1 });
    expect(got.at(-1)).toEqual(['frame', { x: 1 }]);
    detach();
    got.length = 0;
    bus.setLook(LOOKS.dawn);
    bus.frame({ x: 2 });
    bus.draw({});
    expect(got).toEqual([]);
    expect(bus.listening).toBe(false);
    expect(bus.holdings()).toMatchObject({ world, pictures, look: LOOKS.dawn, weather: 'cloudy', attached: false });
  });
});

// A tile maker whose answers the test settles by hand.
function handMade() {
  const asked = [];
  const make = (ix, iz, signal) =>
    new Promise((resolve, reject) => {
      const entry = { key: tileKey(ix, iz), resolve, reject, signal };
      asked.push(entry);
      signal.addEventListener('abort', () => reject(new Error('aborted')));
    });
  return { asked, make };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the tile grid', () => {
  it('wants the own tile first, then the tiles within 520 m of the point ahead, nearest first', () => {
    // 100 m into tile 0,0 heading east: the point ahead is (250, 100); tile 1,0 lies 518 m from it.
    expect(keys(wantedTiles({ x: 100, z: 100, heading_rad: Math.PI / 2 }))).toEqual(['0,0', '0,-1', '-1,0', '-1,-1', '1,0']);
    // Heading north near the tile's top-right corner: the point ahead (700, 50) is 700 m from tile -1,0.
    expect(keys(wantedTiles({ x: 700, z: 200, heading_rad: 0 }))).toEqual(['0,0', '0,-1', '1,0', '1,-1']);
  });

  it.each([
    ['19 m on', { x: 19, z: 0, heading_rad: 0 }, false],
    ['21 m on', { x: 21, z: 0, heading_rad: 0 }, true],
    ['0.14 rad on the spot', { x: 0, z: 0, heading_rad: 0.14 }, false],
    ['0.16 rad on the spot', { x: 0, z: 0, heading_rad: 0.16 }, true],
    ['across the half turn', { x: 0, z: 0, heading_rad: 2 * Math.PI - 0.1 }, false],
  ])('after %s re-evaluates: %s', (_, pose, again) => {
    const grid = createTileGrid({ make: () => null });
    expect(grid.pose({ x: 0, z: 0, heading_rad: 0 })).toBe(true);
    expect(grid.pose(pose)).toBe(again);
  });

  it('asks for one tile at a time, marks an empty answer, and lets far tiles go with their request aborted', async () => {
    const { asked, make } = handMade();
    const shown = [];
    const gone = [];
    const grid = createTileGrid({ make, show: (ix, iz) => shown.push(tileKey(ix, iz)), letGo: (ix, iz) => gone.push(tileKey(ix, iz)) });
    grid.pose({ x: 384, z: 384, heading_rad: 0 });
    expect(asked.map((a) => a.key)).toEqual(['0,0']);
    asked[0].resolve({ canvas: 'a' });
    await settle();
    expect(shown).toEqual(['0,0']);
    expect(asked.map((a) => a.key)).toEqual(['0,0', '0,-1']);
    asked[1].resolve(null);
    await settle();
    expect(grid.isEmpty(0, -1)).toBe(true);
    const third = asked[2];
    expect(asked).toHaveLength(3);
    // Far to the east: tile 0,0 and the tile being asked for now lie over 670 m from the point ahead.
    grid.pose({ x: 384 + 1300, z: 384, heading_rad: Math.PI / 2 });
    expect(gone).toEqual(['0,0']);
    expect(third.signal.aborted).toBe(true);
    expect(grid.inFlight).toBe('2,0');
  });

  it.each([
    ['670 m', 670, false],
    ['680 m', 680, true],
  ])('a shown tile %s from the point ahead is let go: %s', async (_, metres, letGo) => {
    const gone = [];
    const grid = createTileGrid({ make: (ix, iz) => (ix === 0 && iz === 0 ? { canvas: 'a' } : null), letGo: (ix, iz) => gone.push(tileKey(ix, iz)) });
    grid.pose({ x: 700, z: 384, heading_rad: Math.PI / 2 });
    await settle();
    // The point ahead lies `metres` east of tile 0,0's east edge.
    grid.pose({ x: 768 + metres - 150, z: 384, heading_rad: Math.PI / 2 });
    expect(gone).toEqual(letGo ? ['0,0'] : []);
  });

  it('logs a tile that could not be made in one line and keeps it empty', async () => {
    const log = vi.fn();
    const grid = createTileGrid({ make: (ix, iz) => (ix === 3 && iz === -2 ? Promise.reject(new Error('boom')) : null), log });
    grid.pose({ x: 3 * 768 + 10, z: -2 * 768 + 700, heading_rad: 0 });
    await settle();
    expect(log.mock.calls).toEqual([['minimap: map tile 3,-2 could not be made']]);
    expect(grid.isEmpty(3, -2)).toBe(true);
  });
});

describe('the picture pair', () => {
  const made = (...looks) => new Set(looks);
  it.each([
    ['18:30 with midday and golden hour', lookOfHour(18.5), made('midday', 'golden_hour'), { from: 'midday', to: 'golden_hour', weight: 0.859375 }],
    ['a night ride with only midday', LOOKS.night, made('midday'), { from: 'midday', to: 'midday', weight: 0 }],
    ['13:00 with dawn and night, dawn the nearer', lookOfHour(13), made('dawn', 'night'), { from: 'dawn', to: 'dawn', weight: 0 }],
    ['18:30 with golden hour alone', lookOfHour(18.5), made('golden_hour'), { from: 'golden_hour', to: 'golden_hour', weight: 0 }],
    ['a plain look made', LOOKS.dawn, made('dawn', 'midday'), { from: 'dawn', to: 'dawn', weight: 0 }],
    ['nothing made', LOOKS.dawn, made(), null],
  ])('%s', (_, look, looks, pair) => {
    const chosen = choosePair(look, looks);
    if (pair === null) expect(chosen).toBeNull();
    else expect({ ...chosen, weight: Number(chosen.weight.toFixed(6)) }).toEqual(pair);
  });

  it.each([
    [0.03, false],
    [0.04, true],
  ])('a weight change of %s redraws: %s', (step, redraws) => {
    const pair = { from: 'midday', to: 'golden_hour', weight: 0.5 };
    expect(pairMoved(pair, { ...pair, weight: 0.5 + step })).toBe(redraws);
    expect(pairMoved(pair, { ...pair, to: 'midday' })).toBe(true);
  });
});

describe('the provider', () => {
  it('asks for the picture tiles to be drawn again only when the pair or its weight moves', () => {
    const provider = createProvider({ world: null, pictures: { store: {}, made: new Set(['midday', 'golden_hour']) }, look: lookOfHour(18.5) });
    expect(provider.pair).toMatchObject({ from: 'midday', to: 'golden_hour' });
    // 18.5 h to 18.6 h moves the weight by 0.0156; to 18.9 h by 0.0625.
    expect(provider.setLook(lookOfHour(18.6))).toBe(false);
    expect(provider.setLook(lookOfHour(18.9))).toBe(true);
    expect(provider.setLook(LOOKS.night)).toBe(true);
    expect(provider.pair).toEqual({ from: 'golden_hour', to: 'golden_hour', weight: 0 });
  });
});

describe('the pose of a frame', () => {
  const scene = () => {
    const camera = new THREE.PerspectiveCamera();
    camera.position.set(10, 5, 20);
    // Looking north-east: d = (1, -, -1), so the heading is atan2(1, 1).
    camera.lookAt(20, 5, 10);
    const others = new Map([['7', { holder: { position: { x: 3, z: 4 } } }], ['p1', { holder: { position: { x: 5, z: 6 } } }]]);
    return { camera, rider: { visible: true, position: { x: 11, z: 19 } }, appliedLook: LOOKS.dawn, riders: { others, pacerId: null, isRosterPacer: (id) => id === 'p1', pacerColour: () => '#ffa31a' } };
  };

  it('is written after the drive while the minimap listens and the avatar is shown', () => {
    const frames = [];
    const bus = { listening: true, frame: (pose) => frames.push(pose) };
    const at = scene();
    const drive = withMinimapPose(() => ({ riders: [{ id: 0, distance_m: 42 }], selfId: 0 }), at, bus);
    expect(drive(0, 0.016)).toEqual({ riders: [{ id: 0, distance_m: 42 }], selfId: 0 });
    expect(frames).toHaveLength(1);
    expect(frames[0]).toMatchObject({ x: 11, z: 19, distance_m: 42, othersCount: 2, look: LOOKS.dawn });
    expect(frames[0].heading_rad).toBeCloseTo(Math.PI / 4, 6);
    expect(frames[0].others).toEqual([{ id: '7', x: 3, z: 4, colour: '#ffffff' }, { id: 'p1', x: 5, z: 6, colour: '#ffa31a' }]);
    at.rider.visible = false;
    drive(0, 0.016);
    bus.listening = false;
    at.rider.visible = true;
    drive(0, 0.016);
    expect(frames).toHaveLength(1);
  });
});

describe('shading', () => {
  it.each([
    ['night', LOOKS.night, 'clear', [0.306, 0.354, 0.45], null],
    ['midday', LOOKS.midday, 'clear', null, null],
    ['midday, cloudy', LOOKS.midday, 'cloudy', null, 0.334286],
    ['midday, some clouds', LOOKS.midday, 'some_clouds', null, 0.077143],
  ])('%s', (_, look, weather, night, grey) => {
    const shading = shadingOf(look, weather);
    expect(shading.night?.map((c) => Number(c.toFixed(6))) ?? null).toEqual(night);
    expect(shading.grey === null ? null : Number(shading.grey.toFixed(6))).toEqual(grey);
  });

  it.each([
    [0.02, false, 1],
    [0.03, true, 3],
  ])('a change of %s redraws every tile: %s', (step, redraws, paints) => {
    const painted = [];
    const finisher = createFinisher((tile, shading) => painted.push([tile.key, shading]));
    finisher.setShading({ night: [0.5, 0.5, 0.5], grey: null });
    finisher.add('0,0', { key: '0,0' });
    finisher.add('1,0', { key: '1,0' });
    expect(finisher.setShading({ night: [0.5, 0.5 + step, 0.5], grey: null })).toBe(redraws);
    expect(painted.filter(([key]) => key === '0,0')).toHaveLength(paints === 1 ? 1 : 2);
    expect(shadingMoved({ night: null, grey: 0.1 }, { night: null, grey: 0.1 + step })).toBe(redraws);
  });
});

describe('the ribbon on a tile', () => {
  it('clips the centreline to the tile grown by 16 pixels, one run per stretch inside', () => {
    const line = [{ x: -100, z: 150 }, { x: 300, z: 150 }, { x: 300, z: -200 }, { x: 300, z: -300 }, { x: 400, z: 100 }];
    const runs = ribbonRuns(line, 0, 0);
    expect(runs).toEqual([
      [[-16, 100], [200, 100], [200, -16]],
      // (200, -200) to (266.7, 66.7) in pixels enters the grown tile at y = -16.
      [[246, -16], [400 / 1.5, 100 / 1.5]],
    ].map((run) => run.map(([x, y]) => [expect.closeTo(x, 6), expect.closeTo(y, 6)])));
    expect(ribbonRuns([{ x: 2000, z: 0 }, { x: 2100, z: 0 }], 0, 0)).toEqual([]);
  });
});

describe('the drawn map', () => {
  const world = {
    cover: [{ kind: 'mid', tile_x: 0, tile_z: 0, cell_m: 10, classes: new Uint8Array(1600).fill(2) }],
    water: [{ level_m: 0, polygon: [[300, 300], [360, 300], [360, 360], [300, 360]], holes: [[[320, 320], [340, 320], [340, 340], [320, 340]]] }],
    ways: [{ id: 1, class: 'residential', points: [[0, 90], [600, 90]], width_m: 6 }],
    buildings: [{ osm_id: 1, footprint: [[30, 30], [60, 30], [60, 60], [30, 60]] }],
    centreline: [{ distance_m: 0, x: 0, y: 0, z: 150 }, { distance_m: 600, x: 600, y: 0, z: 150 }],
  };
  const pixel = (rgba, x, z) => {
    const at = (Math.floor(z / 1.5) * 512 + Math.floor(x / 1.5)) * 4;
    return [...rgba.slice(at, at + 3)];
  };
  const draw = (w) => {
    const rgba = new Uint8ClampedArray(512 * 512 * 4);
    const source = drawnMapSource(w);
    for (let band = 0; band < 8; band++) drawBand(source, 0, 0, band, rgba);
    return rgba;
  };

  it('draws cover, water filled even-odd, ways at their width, footprints and the centreline', () => {
    const rgba = draw(world);
    const forest = LOOKS.midday.coverPalette.forest.map((c) => Math.round(c * 255));
    expect(pixel(rgba, 200, 200)).toEqual(forest);
    // Beyond the one mid cover tile (400 m across): no cover gives grass.
    expect(pixel(rgba, 500, 500)).toEqual(GRASS_RGB);
    expect(pixel(rgba, 305, 305)).toEqual(WATER_RGB);
    expect(pixel(rgba, 330, 330)).toEqual(forest);
    expect(pixel(rgba, 200, 91)).toEqual(PAVED_RGB);
    expect(pixel(rgba, 200, 94)).not.toEqual(PAVED_RGB);
    expect(pixel(rgba, 45, 45)).toEqual([...BUILDING_RGB]);
    expect(pixel(rgba, 200, 150)).toEqual([...CENTRELINE_RGB]);
    expect(pixel(rgba, 200, 152)).not.toEqual([...CENTRELINE_RGB]);
    // The midday sky top as a swatch writes it: the same rounding.
    expect(LOOKS.midday.skyTop.map((c) => Math.round(c * 255))).toEqual([64, 135, 209]);
  });

  it('names a broken way in the world reader’s own words', () => {
    expect(() => drawnMapSource({ ...world, ways: [{ id: 1, class: 'residential', points: [[0, 0]], width_m: 4 }] })).toThrow('way 0 has 1 points; a way needs two or more');
  });

  it('is made in 8 bands of 64 rows on idle callbacks, or 16 ms timers without them, and stops when aborted', async () => {
    expect(BAND_ROWS).toBe(64);
    const idle = [];
    const win = { requestIdleCallback: (run, options) => idle.push([run, options]), cancelIdleCallback: () => {} };
    const making = makeDrawnMap(drawnMapSource(world), 0, 0, { win });
    for (let k = 0; k < 8; k++) idle.shift()[0]();
    const made = await making;
    expect(made.bands).toBe(8);
    expect(idle).toHaveLength(0);
    const timers = [];
    const plain = { setTimeout: (run, ms) => timers.push(ms), clearTimeout: () => {} };
    const controller = new AbortController();
    const aborted = makeDrawnMap(drawnMapSource(world), 0, 0, { win: plain, signal: controller.signal });
    expect(timers).toEqual([16]);
    controller.abort();
    await expect(aborted).rejects.toThrow('the tile was let go');
  });

  it('logs its first tile once, and falls back to it for a picture that does not decode', async () => {
    const lines = [];
    const canvas = () => ({ getContext: () => ({ putImageData() {}, drawImage() {} }) });
    globalThis.ImageData ??= class {
      constructor(data) {
        this.data = data;
      }
    };
    const store = { get: async () => new Uint8Array([1, 2, 3]) };
    const provider = createProvider({ world, pictures: { store, made: new Set(['midday']) }, look: LOOKS.midday, win: { setTimeout: (run) => setTimeout(run, 0), clearTimeout }, makeCanvas: canvas, decode: () => Promise.reject(new Error('not a JPEG')), logTiming: (entry) => lines.push(entry) });
    const tile = await provider.tile(0, 0);
    expect(tile.source).toBe('drawn');
    expect(lines).toEqual([expect.objectContaining({ ix: 0, iz: 0 })]);
  });
});

describe('the flat view', () => {
  it('puts a rider 100 m ahead straight above the mark after a turn, the mark at (0.5 w, 0.75 h)', () => {
    const view = flatView(200, 150);
    const pose = { x: 50, z: -20, heading_rad: 1.2 };
    expect(project(view, pose, pose.x, pose.z)).toEqual({ x: 100, y: 112.5 });
    const ahead = project(view, pose, pose.x + Math.sin(1.2) * 100, pose.z - Math.cos(1.2) * 100);
    expect(Math.abs(ahead.x - 100)).toBeLessThan(1);
    expect(ahead.y).toBeLessThan(112.5);
  });

  it.each([
    [200, 11, 3],
    [420, 17, 4],
  ])('a %s px box has dots of %s px with a %s px rim', (w, dot, rim) => {
    expect(flatView(w, 150)).toMatchObject({ dot, rim });
  });

  // The plane's corners, met on the ground of a rider at the origin facing north, land beyond the box's
  // corners, so the plane covers every pixel of the box; its near edge stays in front of the viewer.
  it.each([
    [200, 150],
    [234, 150],
    [120, 120],
    [390, 90],
    [90, 390],
  ])('the plane under a %s × %s box covers the box and stays in front of the viewer', (w, h) => {
    const view = flatView(w, h);
    const plane = flatPlane(view);
    const pose = { x: 0, z: 0, heading_rad: 0 };
    const at = (u, v) => project(view, pose, u / view.scale, v / view.scale);
    const behind = plane.height - plane.ahead;
    const [tl, tr, bl, br] = [at(-plane.half, -plane.ahead), at(plane.half, -plane.ahead), at(-plane.half, behind), at(plane.half, behind)];
    expect(tl.x).toBeLessThanOrEqual(0);
    expect(tl.y).toBeLessThanOrEqual(0);
    expect(tr.x).toBeGreaterThanOrEqual(w);
    expect(bl.x).toBeLessThanOrEqual(0);
    expect(bl.y).toBeGreaterThanOrEqual(h);
    expect(br.x).toBeGreaterThanOrEqual(w);
    expect(behind * Math.sin(view.tilt)).toBeLessThan(view.perspective / 2 + 1e-9);
    expect(plane).toMatchObject({ left: view.pivotX - plane.half, top: view.pivotY - plane.ahead, width: 2 * plane.half });
  });

  it.each([
    [0, 150],
    [200, 0],
    [Number.NaN, 150],
  ])('a box of %s × %s, not measured yet, has no plane', (w, h) => {
    expect(flatPlane(flatView(w, h))).toMatchObject({ width: 0, height: 0, transform: 'none' });
  });

  it.each([
    [{ x: -8, y: 10 }, false],
    [{ x: -9, y: 10 }, true],
    [{ x: 100, y: 158 }, false],
    [{ x: 100, y: 159 }, true],
  ])('a dot at %o is hidden: %s', (p, hidden) => {
    expect(outside(flatView(200, 150), p)).toBe(hidden);
  });
});

describe('the 3D minimap', () => {
  it.each([
    ['berlin', 0.5, 328.66, 335.98, 7.5, 14],
    ['alpine', 1.2, 300.69, 307.38, 5.5, 10],
    ['vinschgau', 1.2, 300.69, 307.38, 5.5, 10],
    [null, 1, 300.69, 307.38, 5.5, 10],
  ])('for %s (scale %s) the camera sits %s m behind and %s m above; the ribbon is %s m, its casing %s m', (vernacular, scale, back, up, line, casing) => {
    expect(heightScaleOf(vernacular)).toBe(scale);
    const rig = cameraRig(scale);
    expect(rig.backM.toFixed(2)).toBe(back.toFixed(2));
    expect(rig.upM.toFixed(2)).toBe(up.toFixed(2));
    expect(ribbonOf(scale)).toMatchObject({ lineM: line, casingM: casing });
  });

  it('is rebuilt at 360 m from its centre, not at 350 m, and redrawn at most every 92 ms', () => {
    expect(needsRebuild({ x: 0, z: 0 }, 350, 0)).toBe(false);
    expect(needsRebuild({ x: 0, z: 0 }, 0, -360)).toBe(true);
    let last = null;
    let redraws = 0;
    for (let frame = 0; frame < 60; frame++) {
      const now = (frame * 1000) / 60;
      if (redrawDue(last, now)) {
        last = now;
        redraws += 1;
      }
    }
    expect(redraws).toBeLessThanOrEqual(11);
    expect(redraws).toBeGreaterThanOrEqual(10);
  });

  it('measures the host box in drawing-buffer pixels and draws nothing for a box partly outside', () => {
    const canvas = { left: 0, top: 0, right: 480, bottom: 270, width: 480, height: 270 };
    const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });
    expect(boxInCanvas(box(300, 10, 160, 100), canvas, 960, 540)).toEqual({ x: 600, y: 320, width: 320, height: 200 });
    expect(boxInCanvas(box(400, 10, 160, 100), canvas, 960, 540)).toBeNull();
    expect(boxInCanvas(box(300, -1, 160, 100), canvas, 960, 540)).toBeNull();
    expect(boxInCanvas(box(300, 10, 0, 100), canvas, 960, 540)).toBeNull();
  });

  it.each([
    [5000, 0, [0.095465, 0.373381, 0.968228], [0.084773, 0.744806], [0.033819, 0.274916, 0.404806]],
    [123456789, 0, [0.631372, 0.949945, 0.84374], [0.111569, 0.813993], [0.055255, 0.254998, 0.473993]],
    [5009, 1, [0.81921, 0.206344, 0.396808], [0.120961, 0.724761], [0.062768, 0.183489, 0.384761]],
  ])('building %s part %s takes its colours from the id hash', (id, part, [a, b, c], [wallH, wallL], [roofH, roofS, roofL]) => {
    expect([osmHash(id, 81 ^ part), osmHash(id, 119 ^ part), osmHash(id, 51 ^ part)].map((v) => Number(v.toFixed(6)))).toEqual([a, b, c]);
    const { wall, roof } = buildingColours({ osm_id: id }, part);
    expect([wall.h, wall.s, wall.l].map((v) => Number(v.toFixed(6)))).toEqual([wallH, 0.16, wallL]);
    expect([roof.h, roof.s, roof.l].map((v) => Number(v.toFixed(6)))).toEqual([roofH, roofS, roofL]);
    expect(buildingColours({ osm_id: id, colour: '#aa0000', roof_colour: '#333333' }, part)).toEqual({ wall: '#aa0000', roof: '#333333' });
  });
});
