import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { scale_byte, yaw_byte } from '../../../../src/world/build/cover.js';
import { concatenate, DistantForest, drawnSignature, projectedHeight, tilesInView, unpackYawScale } from '../../../../src/world/trees/distantForest.js';
import { COVER_ATLAS, coverCell, coverTint, GroundCover, paintCoverAtlas, spriteGeometry } from '../../../../src/world/trees/groundCover.js';
import { alphaCoverage, coverageMips, impostorFrame, localDirection, viewIndex } from '../../../../src/world/trees/impostors.js';

describe('impostor views and frames', () => {
  it('frames a row by the wider of its crown and half its top, twice as high as wide', () => {
    expect(impostorFrame(3, 9)).toEqual({ w: 6.300000000000001, h: 12.600000000000001 });
    expect(impostorFrame(1, 10)).toEqual({ w: 5.15, h: 10.3 });
  });

  it('shows the view nearest the camera in the tree own frame, once per 45° of circling', () => {
    expect([0, 22, 23, 90, 180, 314, 338, 359].map((deg) => viewIndex(Math.cos((deg * Math.PI) / 180), Math.sin((deg * Math.PI) / 180)))).toEqual([0, 0, 1, 2, 4, 7, 0, 0]);
    // A tree turned by its yaw shows the camera's direction turned back.
    const yaw = Math.PI / 2;
    const [x, z] = localDirection(1, 0, yaw);
    const turned = new THREE.Vector3(x, 0, z).applyMatrix4(new THREE.Matrix4().makeRotationY(yaw));
    expect([turned.x, turned.z].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([1, 0]);
    let switches = 0;
    for (let deg = 2; deg < 47; deg += 5) if (viewIndex(...localDirection(Math.cos(((deg + 5) * Math.PI) / 180), Math.sin(((deg + 5) * Math.PI) / 180), 0)) !== viewIndex(...localDirection(Math.cos((deg * Math.PI) / 180), Math.sin((deg * Math.PI) / 180), 0))) switches += 1;
    expect(switches).toBe(1);
  });

  it('keeps the alpha-covered share through the mips, its covered texels in the tree colour', () => {
    // Two cells of 64 × 128: a thin trunk and a disc, on a clear of alpha 0.
    const [w, h] = [128, 128];
    const data = new Uint8Array(w * h * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 4;
        data.set([15, 26, 10, 0], i);
        if ((x < 64 && x >= 30 && x < 33 && y < 90) || (x >= 64 && Math.hypot(x - 96, y - 64) < 20)) data.set([40, 120, 30, 255], i);
      }
    }
    const chain = coverageMips(data, w, h, 2, 1);
    expect(chain.map((l) => l.width)).toEqual([128, 64, 32, 16, 8, 4, 2, 1]);
    const base = alphaCoverage(chain[0]);
    expect(Math.abs(alphaCoverage(chain[2]) - base) / base).toBeLessThan(0.1);
    // Covered texels keep the tree's colour, not the clear's.
    const i = (16 * 32 + 24) * 4;
    expect([...chain[2].data.subarray(i, i + 3)]).toEqual([40, 120, 30]);
  });
});

const record = (x, z, yaw, scale) => [x, 0, z, yaw_byte(yaw) + scale_byte(scale) / 256];

describe('the distant forest', () => {
  it('reads back the packed yaw and scale', () => {
    for (const [yaw, scale] of [[0, 1.1], [Math.PI, 1.8], [6.2, 1.45]]) {
      const got = unpackYawScale(new Float32Array(record(0, 0, yaw, scale))[3]);
      expect(got.yaw).toBeCloseTo(yaw, 1);
      expect(got.scale).toBeCloseTo(scale, 2);
    }
    expect(projectedHeight(9, 1.1, 2, 540, 1000)).toBeCloseTo(5.346, 3);
  });

  const camera = () => {
    const c = new THREE.PerspectiveCamera(60, 16 / 9, 0.5, 20000);
    c.position.set(0, 20, 256);
    c.lookAt(1000, 20, 256);
    c.updateMatrixWorld();
    return c;
  };
  const tile = (x, z, version = 1) => ({ key: `far:${x}:${z}`, tile_x: x, tile_z: z, span_m: 512, version, silhouettes: [{ kind: 'conifer', variant: 0, count: 3, kept: 2, trees: new Float32Array([...record(x * 512, z * 512, 0, 1.1), ...record(x * 512 + 5, z * 512, 1, 1.2), ...record(x * 512 + 9, z * 512, 2, 1.3)]) }, { kind: 'broadleaf', variant: 1, count: 1, kept: 0, trees: new Float32Array(record(x * 512 + 1, z * 512 + 1, 0, 1.5)) }] });

  it('takes the tiles ahead within reach, widened by their half diagonal, and none behind', () => {
    const keys = (list, reach = 3000) => tilesInView(list, camera(), reach).map((t) => t.key);
    expect(keys([tile(1, 0), tile(4, 0), tile(-3, 0), tile(0, 3), tile(0, 0)])).toEqual(['far:1:0', 'far:4:0', 'far:0:0']);
    expect(keys([tile(4, 0)], 1000)).toEqual([]);
  });

  it('concatenates per silhouette, only the kept trees at "standard", and keys by tiles, versions and level', () => {
    const two = [tile(1, 0), tile(2, 0)];
    const standard = concatenate(two, 'standard');
    expect([...standard.keys()]).toEqual(['conifer:0']);
    expect(standard.get('conifer:0').count).toBe(4);
    expect([...standard.get('conifer:0').trees.subarray(8, 12)]).toEqual([...two[1].silhouettes[0].trees.subarray(0, 4)]);
    const high = concatenate(two, 'high');
    expect([...high.values()].map((e) => e.count)).toEqual([6, 2]);
    expect(drawnSignature([tile(2, 0), tile(1, 0)], 'high')).toBe(drawnSignature(two, 'high'));
    expect(drawnSignature([tile(1, 0, 2), tile(2, 0)], 'high')).not.toBe(drawnSignature(two, 'high'));
    expect(drawnSignature(two, 'standard')).not.toBe(drawnSignature(two, 'high'));
  });

  it('swaps new arrays in only once every upload is done, and empties on a GPU reset', () => {
    const tickets = [];
    const uploads = { enqueueBuffers: (arrays) => (tickets.push({ done: false, arrays }), tickets.at(-1)), cancelBuffers: (t) => (t.cancelled = true) };
    const forest = new DistantForest({ group: new THREE.Group(), uploads, level: 'high' });
    forest.setTiles([tile(1, 0), { key: 'far:9:9', tile_x: 9, tile_z: 9, span_m: 512, version: 1, silhouettes: [] }]);
    expect([...forest.tiles.keys()]).toEqual(['far:1:0']);
    forest.follow(camera(), 3000, null);
    expect(forest.instanceCount).toBe(0);
    forest.follow(camera(), 3000, null);
    expect(tickets).toHaveLength(1);
    tickets[0].done = true;
    forest.follow(camera(), 3000, null);
    expect(forest.instanceCount).toBe(4);
    expect(forest.counters).toMatchObject({ rewrites: 1, uploads: 1, lastUploadBytes: 4 * 4 * 4 });
    // A new level while an upload waits cancels it.
    forest.setLevel('standard');
    forest.follow(camera(), 3000, null);
    forest.setLevel('high');
    forest.follow(camera(), 3000, null);
    expect(tickets[1].cancelled).toBe(true);
    forest.gpuReset();
    expect(forest.instanceCount).toBe(0);
    expect(tickets[2].cancelled).toBe(true);
    forest.follow(camera(), 3000, null);
    tickets.at(-1).done = true;
    forest.follow(camera(), 3000, null);
    expect(forest.instanceCount).toBe(4);
    forest.dispose();
  });
});

describe('ground cover', () => {
  it('paints the same 512 × 64 atlas every time, its clear texels in their cell mean colour', () => {
    const bytes = paintCoverAtlas();
    expect(bytes.length).toBe(COVER_ATLAS.width * COVER_ATLAS.height * 4);
    expect(paintCoverAtlas()).toEqual(bytes);
    for (let cell = 0; cell < 8; cell++) {
      const sum = [0, 0, 0];
      let painted = 0;
      const clear = new Set();
      for (let y = 0; y < 64; y++) {
        for (let x = cell * 64; x < cell * 64 + 64; x++) {
          const i = (y * 512 + x) * 4;
          if (bytes[i + 3] === 0) clear.add([...bytes.subarray(i, i + 3)].join(','));
          else {
            painted += 1;
            for (let c = 0; c < 3; c++) sum[c] += bytes[i + c];
          }
        }
      }
      expect(painted).toBeGreaterThan(200);
      expect([...clear]).toEqual([sum.map((v) => Math.round(v / painted)).join(',')]);
    }
  });

  it('tints from lush to dry and by brightness, and builds crossed quads with upward normals', () => {
    expect(coverTint(0, 0.5)).toEqual([0.82, 0.95, 0.86]);
    expect(coverTint(1, 0.5).map((v) => Math.round(v * 1e6) / 1e6)).toEqual([1.16, 1.08, 0.74]);
    expect(coverTint(0.5, 1).map((v) => Math.round(v * 1e6) / 1e6)).toEqual([1.089, 1.1165, 0.88]);
    const g = spriteGeometry();
    g.computeBoundingBox();
    const { min, max } = g.boundingBox;
    expect([max.x - min.x, max.y - min.y, max.z - min.z].map((v) => Math.round(v * 1000) / 1000)).toEqual([0.372, 0.3, 0.372]);
    expect(new Set(g.getAttribute('normal').array.join(',').match(/[^,]+,[^,]+,[^,]+/g))).toEqual(new Set(['0,1,0']));
    expect(['short', 'clover', 'stone'].map(coverCell)).toEqual([0, 6, 7]);
  });

  it('installs a tile sprites and stones, replaces and releases them, and hides them all', () => {
    const group = new THREE.Group();
    const cover = new GroundCover(group);
    const one = new Float32Array(new THREE.Matrix4().elements);
    const delivery = { sprites: { count: 1, matrices: one, colors: new Float32Array([0.0625, 0.5, 0.5]) }, stones: { count: 1, matrices: one, colors: new Float32Array([1, 1, 0.95]) } };
    cover.install('a', delivery);
    cover.install('b', { sprites: { count: 1, matrices: one } });
    cover.install('a', delivery);
    expect(cover.counts).toEqual({ sprites: 2, stones: 1 });
    expect([...group.children.find((m) => m.name === 'ground-cover-b').geometry.getAttribute('coverInfo').array]).toEqual([0.0625, 0.5, 0.5]);
    expect(cover.install('c', {})).toBe(false);
    cover.setVisible(false);
    cover.install('d', { stones: { count: 1, matrices: one } });
    expect(group.children.map((m) => m.visible)).toEqual([false, false, false, false]);
    cover.setVisible(true);
    cover.release('a');
    expect(group.children.map((m) => [m.name, m.visible])).toEqual([['ground-cover-b', true], ['ground-cover-d-stones', true]]);
    cover.dispose();
    expect(group.children).toEqual([]);
  });
});
