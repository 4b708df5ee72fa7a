import { describe, expect, it } from 'vitest';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createAvatarBundle, designPx, wantsRichBike, wantsRichBody } from '../../../src/avatar/bundle.js';
import { createAvatar, createRiderAvatar, nextLevel } from '../../../src/avatar/avatar.js';
import { createKitMaterials, shaderKey } from '../../../src/avatar/kitMaterial.js';
import { jerseyColourPalette, noKitPalette, robotPalette, frameFinish } from '../../../src/avatar/palettes.js';
import { BASE_PALETTE, paletteFor } from '../../../src/kit/catalogue.js';
import { createFlipbook, flipbookLevel } from '../../../src/avatar/flipbook.js';

const generated = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../generated');
const settings = { lod_far_m: 30, lod_band_m: 5 };

// The generated files read from disk, as the page would fetch them; every asked path is kept.
function diskBundle() {
  const asked = [];
  const lines = [];
  const fetcher = async (p) => {
    asked.push(p);
    try {
      const bytes = await readFile(path.join(generated, p));
      const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      return { ok: true, status: 200, arrayBuffer: async () => buf, text: async () => bytes.toString('utf8'), blob: async () => bytes };
    } catch {
      return { ok: false, status: 404 };
    }
  };
  const bundle = createAvatarBundle({ base: '', fetcher, decode: async () => ({ width: 1, height: 1 }), log: (l) => lines.push(l) });
  return { bundle, asked, lines };
}

describe('levels of detail', () => {
  it('turns far above 30 m and near again only below 25 m', () => {
    const walk = [[29.9, 'near'], [30.1, 'far'], [27, 'far'], [25.01, 'far'], [24.9, 'near'], [29, 'near']];
    let level = 'near';
    for (const [d, want] of walk) {
      level = nextLevel(level, d, settings);
      expect([d, level]).toEqual([d, want]);
    }
  });

  it('draws a rider in the world at the level its camera distance asks for', async () => {
    const { bundle } = diskBundle();
    const b = await bundle.attach();
    const rider = createRiderAvatar('7', { bundle: b, palette: BASE_PALETTE });
    expect(rider.root.name).toBe('rider-7');
    const levels = [30.1, 26, 24.5].map((camera_m) => rider.pose(80, 1 / 60, 10, { speed_ms: 9, camera_m }).readout());
    expect(levels.map((r) => [r.level, r.body, r.bike])).toEqual([
      ['far', 'body-far.glb', 'bike-race-far.glb'],
      ['far', 'body-far.glb', 'bike-race-far.glb'],
      ['near', 'body-near.glb', 'bike-race.glb'],
    ]);
  });
});

describe('kit pictures', () => {
  it('are filtered across four angles until the processor is said to paint, and then not, made or to come', async () => {
    const { bundle } = diskBundle();
    const b = await bundle.attach();
    const [colour, finish] = await b.frameTextures('check-gradient');
    expect([colour.anisotropy, finish.anisotropy]).toEqual([4, 4]);
    const version = colour.version;
    bundle.setPaintsOnCpu(true);
    // Uploaded again, unfiltered.
    expect([colour.anisotropy, finish.anisotropy]).toEqual([1, 1]);
    expect(colour.version).toBeGreaterThan(version);
    const [later] = await b.frameTextures('check-gradient', 1024);
    expect(later.anisotropy).toBe(1);
    bundle.setPaintsOnCpu(false);
    expect([colour.anisotropy, later.anisotropy]).toEqual([4, 4]);
  });
});

describe('kit materials', () => {
  it('gives two riders in one kit one material, and frees it only with the last', async () => {
    const { bundle } = diskBundle();
    const b = await bundle.attach();
    const kit = paletteFor({ jersey: 'jersey-summit-dots' });
    const [a, c] = ['1', '2'].map((id) => createRiderAvatar(id, { bundle: b, palette: kit }));
    const other = createRiderAvatar('3', { bundle: b, palette: paletteFor({}) });
    for (const r of [a, c, other]) r.pose(0, 0.1, 0, { camera_m: 5 });
    const bodyMaterial = (r) => r.meshes().find((m) => m.isSkinnedMesh).material;
    expect(bodyMaterial(a)).toBe(bodyMaterial(c));
    expect(bodyMaterial(a)).not.toBe(bodyMaterial(other));
    const shared = bodyMaterial(a);
    let disposed = 0;
    shared.addEventListener('dispose', () => (disposed += 1));
    a.dispose();
    expect(disposed).toBe(0);
    c.dispose();
    expect(disposed).toBe(1);
  });

  it('keys a material by everything its shader depends on', () => {
    const base = shaderKey(BASE_PALETTE, { skinned: true });
    const changes = [
      [{ ...BASE_PALETTE, jersey: '#000000' }, { skinned: true }],
      [{ ...BASE_PALETTE, design: 'summit-dots' }, { skinned: true }],
      [{ ...BASE_PALETTE, trim: '#ffffff' }, { skinned: true }],
      [BASE_PALETTE, { skinned: false }],
      [BASE_PALETTE, { skinned: true, richSkin: true }],
      [BASE_PALETTE, { skinned: true, garments: true }],
      [BASE_PALETTE, { skinned: true, robot: true }],
      [BASE_PALETTE, { skinned: true, stencil: 2 }],
    ];
    for (const [p, o] of changes) expect(shaderKey(p, o)).not.toBe(base);
    expect(shaderKey(BASE_PALETTE, { skinned: true, garments: true, standing: true })).not.toBe(shaderKey(BASE_PALETTE, { skinned: true, garments: true }));
    // A bike's material does not depend on the jersey design, nor a body's on the frame finish.
    expect(shaderKey({ ...BASE_PALETTE, design: 'summit-dots' }, { skinned: false })).toBe(shaderKey(BASE_PALETTE, { skinned: false }));
    expect(shaderKey({ ...BASE_PALETTE, frameDesign: 'fade' }, { skinned: true })).toBe(base);
    const cache = createKitMaterials();
    expect(cache.get(BASE_PALETTE, { skinned: true, stencil: 1 })).toBe(cache.get({ ...BASE_PALETTE }, { skinned: true, stencil: 1 }));
    expect(cache.get(BASE_PALETTE, { skinned: true, stencil: 1 }).stencilRef).toBe(1);
    expect(cache.get(BASE_PALETTE, { skinned: true, stencil: 2 }).stencilRef).toBe(2);
    expect(cache.size).toBe(2);
    const robot = cache.get(robotPalette('dark', '#ff8800'), { skinned: true, robot: true, stencil: 2 });
    cache.setLamps(0.4);
    expect([robot.userData.kitUniforms.uKitLamps.value, cache.get(BASE_PALETTE, { skinned: true, stencil: 1 }).userData.kitUniforms.uKitLamps.value]).toEqual([0.4, 0]);
  });

  it('refuses a stencil role that is neither rider nor pacer', async () => {
    const { bundle } = diskBundle();
    const avatar = createAvatar({ bundle: await bundle.attach(), palette: BASE_PALETTE });
    expect(() => avatar.setStencilRole('wall')).toThrow('an avatar\'s stencil role is rider or pacer, not wall');
  });
});

describe('palettes that are not a kit', () => {
  it('paints jersey, sleeve and trim in a known jersey colour, without a design', () => {
    const p = jerseyColourPalette('#11AA33');
    expect([p.jersey, p.sleeve, p.trim, p.design]).toEqual(['#11aa33', '#11aa33', '#11aa33', null]);
    expect(p.shorts).toBe(BASE_PALETTE.shorts);
    expect(noKitPalette().jersey).toBe('#2f6fbf');
  });

  it.each([
    ['dark', { jersey: '#3a3f46', sleeve: '#24282d', skin: '#6b727c' }],
    ['light', { jersey: '#e2e5e8', sleeve: '#a9afb7', skin: '#4d545d' }],
  ])('gives the %s robot its greys and the pacer colour on glasses, trim and lights', (tone, greys) => {
    const p = robotPalette(tone, '#ff8800');
    expect(p).toMatchObject({ ...greys, shorts: '#1c1f23', sock: '#141619', shoe: '#2a2e33', frame: '#2b2f36', component: '#22252a', tape: '#22252a', tyre: '#141414', metal: '#c9d0d8', liner: '#08090b', glasses: '#ff8800', trim: '#ff8800', lights: '#ff8800' });
  });

  it.each([
    [() => jerseyColourPalette('red'), 'a jersey colour must be a colour like #2f6fbf, not "red"'],
    [() => jerseyColourPalette(undefined), 'a jersey colour must be a colour like #2f6fbf, not undefined'],
    [() => robotPalette('grey', '#ffffff'), 'a robot palette is dark or light, not "grey"'],
    [() => robotPalette('dark', '#fff'), 'a pacer\'s colour must be a colour like #2f6fbf, not "#fff"'],
  ])('refuses broken input in a sentence (%#)', (make, text) => {
    expect(make).toThrow(text);
  });

  it('reads a frame finish and its gradient stops', () => {
    expect(frameFinish('fade').gradient).toEqual([{ height_m: 0.25, colour: '#13a89e' }, { height_m: 0.85, colour: '#6a3fa6' }]);
    expect(frameFinish('navy-black').gradient).toBeNull();
    expect(frameFinish('no-such')).toBeNull();
  });
});

describe('the bundle', () => {
  it('loads the base files once for every host, and the rich body only when asked', async () => {
    const { bundle, asked } = diskBundle();
    await Promise.all([bundle.attach(), bundle.attach(), bundle.attach()]);
    expect([...asked].sort()).toEqual(['avatar/bike-race-far.glb', 'avatar/bike-race.glb', 'avatar/bike-race.json', 'avatar/body-far.glb', 'avatar/body-near.glb']);
    await Promise.all([bundle.loadRichBody(), bundle.loadRichBody()]);
    expect(asked.filter((p) => p === 'avatar/body-rich.glb')).toHaveLength(1);
    expect(asked).toContain('avatar/garments-rich.glb');
  });

  it('loads the robot bodies once however many pacers ride', async () => {
    const { bundle, asked } = diskBundle();
    await Promise.all([bundle.loadRobot(), bundle.loadRobot()]);
    expect(asked.filter((p) => p.includes('robot')).sort()).toEqual(['avatar/robot-far.glb', 'avatar/robot-near.glb']);
  });

  it('bakes the pose tables a rider asks for once the page is idle', async () => {
    const { bundle } = diskBundle();
    const b = await bundle.attach();
    expect(b.tables.get('race', 'hoods')).toBeNull();
    await new Promise((r) => setTimeout(r, 200));
    expect(b.tables.get('race', 'hoods')).toMatchObject({ key: 'hoods', buckets: 36 });
  });

  it('hands a failed load to the host', async () => {
    const bundle = createAvatarBundle({ base: '', fetcher: async () => ({ ok: false, status: 500 }), log: () => {} });
    let failed = null;
    await expect(bundle.attach({ failed: (e) => (failed = e.message) })).rejects.toThrow(/could not load avatar\/.*: 500/);
    expect(failed).toMatch(/^could not load avatar\/.*: 500$/);
  });

  it.each([
    ['plain', false, false, false], ['standard', false, true, false], ['rich', false, true, true],
    ['plain', true, false, false], ['standard', true, false, false], ['rich', true, true, true],
  ])('with building detail %s on a low-power device %s: rich body %s, rich bike %s', (detail, low, body, bike) => {
    expect([wantsRichBody(detail, low), wantsRichBike(detail)]).toEqual([body, bike]);
  });

  it('names the design sizes of the hosts', () => {
    expect([designPx('kit-room', false), designPx('hub', true), designPx('world', false)]).toEqual([2048, 1024, 512]);
    expect([flipbookLevel('standard', true), flipbookLevel('standard', false), flipbookLevel('plain', false), flipbookLevel('rich', true)]).toEqual(['far', 'rich', 'near', 'rich']);
  });
});

describe('the flipbook', () => {
  const kit = { palette: BASE_PALETTE, level: 'near' };

  it('bakes one key once, and again only when the key changes', async () => {
    const baked = [];
    const book = createFlipbook({ bake: async (r) => (baked.push(r.palette.jersey), { frames: 24, jersey: r.palette.jersey }) });
    await Promise.all([book.request(kit), book.request(kit)]);
    await book.request(kit);
    await book.request({ ...kit, palette: { ...BASE_PALETTE, jersey: '#000000' } });
    expect(baked).toEqual(['#c8102e', '#000000']);
    expect(book.current).toEqual({ frames: 24, jersey: '#000000' });
  });

  it('never bakes in a ride or before the page has loaded, and keeps the newest request', async () => {
    let riding = true;
    let load;
    const loaded = new Promise((r) => (load = r));
    const baked = [];
    const book = createFlipbook({ bake: async (r) => (baked.push(r.palette.jersey), r.palette.jersey), riding: () => riding, loaded });
    const first = book.request(kit);
    const second = book.request({ ...kit, palette: { ...BASE_PALETTE, jersey: '#000000' } });
    expect(baked).toEqual([]);
    riding = false;
    load();
    expect(await first).toBe('#000000');
    expect(await second).toBe('#000000');
    expect(baked).toEqual(['#000000']);
    riding = true;
    await book.request({ ...kit, palette: { ...BASE_PALETTE, jersey: '#ffffff' } });
    expect(baked).toEqual(['#000000']);
  });
});
