// The 3D minimap: a small scene of the hills, buildings and route around the rider, coloured by
// the look, drawn into a multisampled target about ten times a second and copied each frame into
// the host box's rectangle of the world canvas.

import * as THREE from 'three';
import { height_lookup } from '../build/tileSurface.js';
import { M_PER_PX, TILE_M, TILE_PX } from './tiles.js';

export const MINI = Object.freeze({
  halfM: 900,
  gridM: 25,
  rebuildShare: 0.4,
  buildingsWithinM: 800,
  insetM: 0.75,
  fovDeg: 30,
  tiltDeg: 52,
  riderDown: 0.75,
  background: '#14161c',
  redrawMs: 100 - 8,
  samples: 4,
  maxDots: 64,
  dotPx: 12,
  dotTexturePx: 32,
  dotLiftM: 3,
  routeStepM: 5,
  routeSubM: 4,
  routeGapM: 40,
});
export const REBUILD_M = MINI.rebuildShare * MINI.halfM;
const LIGHT = new THREE.Vector3(-0.5, 0.55, -0.6).normalize();
const WALL_LIGHT = (() => {
  const l = Math.hypot(-0.55, 0.83);
  return [-0.55 / l, 0.83 / l];
})();
const DOT_RIM = [0.04, 0.05, 0.09];
const CASING_TINT = [0.012, 0.016, 0.03];

const TALL = new Set(['alpine', 'vinschgau']);
const CITY = new Set(['berlin', 'paris', 'munich', 'london', 'nyc']);
// Heights of hills and buildings by the world's vernacular.
export const heightScaleOf = (vernacular) => (TALL.has(vernacular) ? 1.2 : CITY.has(vernacular) ? 0.5 : 1);

// The ribbon's widths and lifts: narrower under a height scale of 1 or more.
export const ribbonOf = (scale) => ({ lineM: scale < 1 ? 7.5 : 5.5, casingM: scale < 1 ? 14 : 10, lineLiftM: 1.6, casingLiftM: 1.5 });

// Where the camera sits for a height scale: behind and above the rider point.
export function cameraRig(scale) {
  const distance = scale >= 1 ? 430 : 470;
  const r = Math.atan((MINI.riderDown - 0.5) * 2 * Math.tan(((MINI.fovDeg / 2) * Math.PI) / 180));
  const i = (MINI.tiltDeg * Math.PI) / 180 - r;
  return { distance, backM: distance * Math.sin(i), upM: distance * Math.cos(i), fogNear: 1.25 * distance, fogFar: 2.6 * distance, far: 2.6 * distance + 200 };
}

// A hash in [0, 1) of an OSM id: FNV-1a over its characters from 2166136261 xor the seed, finished.
export function osmHash(id, seed) {
  let x = (2166136261 ^ seed) >>> 0;
  for (const ch of String(id)) {
    x ^= ch.charCodeAt(0);
    x = Math.imul(x, 16777619) >>> 0;
  }
  x ^= x >>> 13;
  x = Math.imul(x, 1540483477) >>> 0;
  x ^= x >>> 15;
  return (x >>> 0) / 4294967296;
}

// A building part's wall and roof colours: its own, else HSL from the id's hashes.
export function buildingColours(building, part = 0) {
  const a = osmHash(building.osm_id, 81 ^ part);
  const b = osmHash(building.osm_id, 119 ^ part);
  const c = osmHash(building.osm_id, 51 ^ part);
  return {
    wall: typeof building.colour === 'string' ? building.colour : { h: 0.08 + 0.05 * a, s: 0.16, l: 0.7 + 0.12 * b },
    roof: typeof building.roof_colour === 'string' ? building.roof_colour : { h: 0.03 + 0.04 * a, s: 0.12 + 0.16 * c, l: 0.36 + 0.12 * b },
  };
}

export const needsRebuild = (centre, x, z) => centre === null || Math.hypot(x - centre.x, z - centre.z) >= REBUILD_M;
export const redrawDue = (lastAt, now) => lastAt === null || now - lastAt >= MINI.redrawMs;

// The host box in the world canvas's drawing-buffer pixels (origin bottom left), or null when it is
// empty or not wholly inside the canvas.
export function boxInCanvas(host, canvas, bufferW, bufferH) {
  if (!(host.width > 0 && host.height > 0 && canvas.width > 0 && canvas.height > 0)) return null;
  const kx = bufferW / canvas.width;
  const ky = bufferH / canvas.height;
  const x0 = Math.round((host.left - canvas.left) * kx);
  const y0 = Math.round((host.top - canvas.top) * ky);
  const x1 = Math.round((host.right - canvas.left) * kx);
  const y1 = Math.round((host.bottom - canvas.top) * ky);
  if (x0 < 0 || y0 < 0 || x1 > bufferW || y1 > bufferH || x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: bufferH - y1, width: x1 - x0, height: y1 - y0 };
}

// A polygon moved inwards by `d` along each edge's normal, or the polygon when too small for it.
function inset(points, d) {
  const n = points.length;
  let area = 0;
  for (let k = 0; k < n; k++) area += points[k][0] * points[(k + 1) % n][1] - points[(k + 1) % n][0] * points[k][1];
  const inward = area > 0 ? 1 : -1;
  const out = [];
  for (let k = 0; k < n; k++) {
    const p = points[(k + n - 1) % n];
    const q = points[k];
    const r = points[(k + 1) % n];
    const e1 = normal(p, q, inward);
    const e2 = normal(q, r, inward);
    const bx = e1[0] + e2[0];
    const bz = e1[1] + e2[1];
    const dot = bx * e1[0] + bz * e1[1];
    if (!(Math.abs(dot) > 1e-6)) return points;
    out.push([q[0] + (bx * d) / dot, q[1] + (bz * d) / dot]);
  }
  return out;
}

function normal(a, b, inward) {
  const dx = b[0] - a[0];
  const dz = b[1] - a[1];
  const l = Math.hypot(dx, dz) || 1;
  return [(-dz / l) * inward, (dx / l) * inward];
}

function colourOf(value) {
  const colour = new THREE.Color();
  if (typeof value === 'string') {
    try {
      colour.set(value);
    } catch {
      colour.set('#b0aca4');
    }
  } else colour.setHSL(value.h, value.s, value.l);
  return colour;
}

function dotTexture() {
  const px = MINI.dotTexturePx;
  const data = new Uint8Array(px * px * 4);
  const radius = px / 2;
  const rim = radius * (1 - 2.75 / 6);
  for (let y = 0; y < px; y++) {
    for (let x = 0; x < px; x++) {
      const d = Math.hypot(x + 0.5 - radius, y + 0.5 - radius);
      const at = (y * px + x) * 4;
      const c = d <= rim ? [1, 1, 1] : DOT_RIM;
      data.set([c[0] * 255, c[1] * 255, c[2] * 255, d <= radius ? 255 : 0], at);
    }
  }
  const texture = new THREE.DataTexture(data, px, px);
  texture.needsUpdate = true;
  return texture;
}

// The route's points every 5 m, each step cut into 4 m pieces, in runs split at gaps over 40 m.
export function routeRuns(centreline, inBox) {
  const line = centreline ?? [];
  if (line.length < 2) return [];
  const total = line.at(-1).distance_m;
  const at = (d) => {
    let lo = 0;
    let hi = line.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (line[mid].distance_m <= d) lo = mid;
      else hi = mid;
    }
    const a = line[lo];
    const b = line[hi];
    const span = b.distance_m - a.distance_m;
    const t = span > 0 ? Math.min(1, Math.max(0, (d - a.distance_m) / span)) : 0;
    return { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t, z: a.z + (b.z - a.z) * t };
  };
  const points = [];
  for (let d = line[0].distance_m; d < total; d += MINI.routeStepM) points.push(at(d));
  points.push(at(total));
  const runs = [];
  let run = [];
  const close = () => {
    if (run.length >= 2) runs.push(run);
    run = [];
  };
  for (let k = 0; k < points.length; k++) {
    const p = points[k];
    if (!inBox(p)) {
      close();
      continue;
    }
    const prev = run.at(-1);
    if (prev) {
      const gap = Math.hypot(p.x - prev.x, p.z - prev.z);
      if (gap > MINI.routeGapM) close();
      else {
        const pieces = Math.ceil(gap / MINI.routeSubM);
        for (let s = 1; s < pieces; s++) run.push({ x: prev.x + ((p.x - prev.x) * s) / pieces, y: prev.y + ((p.y - prev.y) * s) / pieces, z: prev.z + ((p.z - prev.z) * s) / pieces });
      }
    }
    run.push(p);
  }
  close();
  return runs;
}

export class MiniScene {
  // world: the parsed world; vernacular: its vernacular (the height scale).
  constructor(world, vernacular) {
    this.world = world;
    this.scale = heightScaleOf(vernacular);
    this.ribbon = ribbonOf(this.scale);
    this.rig = cameraRig(this.scale);
    this.height = height_lookup(world?.terrain);
    this.meanHeight = meanHeight(world?.terrain);
    this.centre = null;
    this.builds = 0;
    this.redraws = 0;
    this.copies = 0;
    this.lastDrawAt = null;
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(MINI.background);
    this.scene.fog = new THREE.Fog(MINI.background, this.rig.fogNear, this.rig.fogFar);
    this.camera = new THREE.PerspectiveCamera(MINI.fovDeg, 1, 1, this.rig.far);
    this.content = new THREE.Group();
    this.scene.add(this.content);
    this.groundCanvas = null;
    this.groundTexture = null;
    this.materials = {
      hills: new THREE.MeshBasicMaterial({ vertexColors: true }),
      buildings: new THREE.MeshBasicMaterial({ vertexColors: true }),
      casing: new THREE.MeshBasicMaterial({ polygonOffset: true, polygonOffsetFactor: -2, polygonOffsetUnits: -2 }),
      line: new THREE.MeshBasicMaterial({ polygonOffset: true, polygonOffsetFactor: -4, polygonOffsetUnits: -4 }),
      dots: new THREE.PointsMaterial({ size: MINI.dotPx, sizeAttenuation: false, vertexColors: true, map: dotTexture(), transparent: true, alphaTest: 0.5, depthTest: false, fog: false }),
    };
    const dotGeometry = new THREE.BufferGeometry();
    dotGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(MINI.maxDots * 3), 3));
    dotGeometry.setAttribute('color', new THREE.BufferAttribute(new Float32Array(MINI.maxDots * 3), 3));
    dotGeometry.setDrawRange(0, 0);
    this.dots = new THREE.Points(dotGeometry, this.materials.dots);
    this.dots.frustumCulled = false;
    this.dots.renderOrder = 10;
    this.scene.add(this.dots);
    this.target = null;
    this.copyScene = null;
    this.setLook(null);
  }

  heightAt(x, z) {
    const h = this.height(x, z);
    return h === null ? this.meanHeight : h;
  }

  // Builds the hills, buildings and ribbon round (x, z).
  build(x, z) {
    this.clearContent();
    this.centre = { x, z };
    this.builds += 1;
    this.content.add(this.hills(x, z), this.buildings(x, z), ...this.route(x, z));
    this.composeGround(this.lastTiles ?? []);
  }

  clearContent() {
    for (const child of [...this.content.children]) child.geometry.dispose();
    this.content.clear();
  }

  hills(cx, cz) {
    const { halfM, gridM } = MINI;
    const n = Math.round((2 * halfM) / gridM) + 1;
    const positions = new Float32Array(n * n * 3);
    const colours = new Float32Array(n * n * 3);
    const uvs = new Float32Array(n * n * 2);
    const h = new Float64Array(n * n);
    for (let j = 0; j < n; j++) for (let i = 0; i < n; i++) h[j * n + i] = this.heightAt(cx - halfM + i * gridM, cz - halfM + j * gridM) * this.scale;
    const at = (i, j) => h[Math.min(n - 1, Math.max(0, j)) * n + Math.min(n - 1, Math.max(0, i))];
    const v = new THREE.Vector3();
    for (let j = 0; j < n; j++) {
      for (let i = 0; i < n; i++) {
        const k = j * n + i;
        positions.set([cx - halfM + i * gridM, h[k], cz - halfM + j * gridM], k * 3);
        v.set(at(i - 1, j) - at(i + 1, j), 2 * gridM, at(i, j - 1) - at(i, j + 1)).normalize();
        const shade = Math.min(1.15, Math.max(0.65, 1 + 0.9 * (v.dot(LIGHT) - LIGHT.y)));
        colours.set([shade, shade, shade], k * 3);
        uvs.set([i / (n - 1), 1 - j / (n - 1)], k * 2);
      }
    }
    const index = [];
    for (let j = 0; j < n - 1; j++) {
      for (let i = 0; i < n - 1; i++) {
        const a = j * n + i;
        index.push(a, a + n, a + 1, a + 1, a + n, a + n + 1);
      }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
    geometry.setAttribute('uv', new THREE.BufferAttribute(uvs, 2));
    geometry.setIndex(index);
    const mesh = new THREE.Mesh(geometry, this.materials.hills);
    mesh.name = 'minimap-hills';
    return mesh;
  }

  buildings(cx, cz) {
    const positions = [];
    const colours = [];
    const scale = this.scale;
    const face = (pts, colour) => {
      for (const p of pts) {
        positions.push(p[0], p[1], p[2]);
        colours.push(colour.r, colour.g, colour.b);
      }
    };
    for (const building of this.world?.buildings ?? []) {
      const parts = Array.isArray(building.parts) && building.parts.length > 0 ? building.parts : [building];
      parts.forEach((part, index) => {
        const outline = part.footprint ?? building.footprint;
        if (!Array.isArray(outline) || outline.length < 3) return;
        const mx = outline.reduce((s, p) => s + p[0], 0) / outline.length;
        const mz = outline.reduce((s, p) => s + p[1], 0) / outline.length;
        if (Math.hypot(mx - cx, mz - cz) > MINI.buildingsWithinM) return;
        const pts = inset(outline, MINI.insetM);
        const ground = pts.map((p) => this.heightAt(p[0], p[1]) * scale);
        const low = Math.min(...ground);
        const high = Math.max(...ground);
        const height = Number(part.height_m ?? building.height_m) || 8;
        const base = Number(part.base_m ?? building.base_m) || 0;
        const bottom = part.base_m !== undefined || building.base_m !== undefined ? high + base * scale : low - 1;
        const top = high + (base + height) * scale;
        const { wall, roof } = buildingColours(building, index);
        const wallColour = colourOf(wall);
        const roofColour = colourOf(roof);
        const n = pts.length;
        let area = 0;
        for (let k = 0; k < n; k++) area += pts[k][0] * pts[(k + 1) % n][1] - pts[(k + 1) % n][0] * pts[k][1];
        const outward = area > 0 ? -1 : 1;
        for (let k = 0; k < n; k++) {
          const a = pts[k];
          const b = pts[(k + 1) % n];
          const [nx, nz] = normal(a, b, outward);
          const shade = 0.62 + 0.38 * Math.max(0, nx * WALL_LIGHT[0] + nz * WALL_LIGHT[1]);
          const c = wallColour.clone().multiplyScalar(shade);
          face([[a[0], bottom, a[1]], [b[0], bottom, b[1]], [b[0], top, b[1]], [a[0], bottom, a[1]], [b[0], top, b[1]], [a[0], top, a[1]]], c);
        }
        const triangles = THREE.ShapeUtils.triangulateShape(pts.map((p) => new THREE.Vector2(p[0], p[1])), []);
        for (const t of triangles) face(t.map((k) => [pts[k][0], top, pts[k][1]]), roofColour);
      });
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
    geometry.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
    const material = this.materials.buildings;
    material.side = THREE.DoubleSide;
    const mesh = new THREE.Mesh(geometry, material);
    mesh.name = 'minimap-buildings';
    return mesh;
  }

  route(cx, cz) {
    const { lineM, casingM, lineLiftM, casingLiftM } = this.ribbon;
    const limit = MINI.halfM - casingM / 2;
    const runs = routeRuns(this.world?.centreline, (p) => Math.abs(p.x - cx) <= limit && Math.abs(p.z - cz) <= limit);
    const strip = (width, lift, material, name) => {
      const positions = [];
      const index = [];
      for (const run of runs) {
        const start = positions.length / 3;
        for (let k = 0; k < run.length; k++) {
          const a = run[Math.max(0, k - 1)];
          const b = run[Math.min(run.length - 1, k + 1)];
          const l = Math.hypot(b.x - a.x, b.z - a.z) || 1;
          const sx = (-(b.z - a.z) / l) * (width / 2);
          const sz = ((b.x - a.x) / l) * (width / 2);
          const p = run[k];
          const y = Math.max(p.y * this.scale, this.heightAt(p.x, p.z) * this.scale, this.heightAt(p.x + sx, p.z + sz) * this.scale, this.heightAt(p.x - sx, p.z - sz) * this.scale) + lift;
          positions.push(p.x + sx, y, p.z + sz, p.x - sx, y, p.z - sz);
          if (k > 0) {
            const q = start + (k - 1) * 2;
            index.push(q, q + 1, q + 2, q + 1, q + 3, q + 2);
          }
        }
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
      geometry.setIndex(index);
      const mesh = new THREE.Mesh(geometry, material);
      material.side = THREE.DoubleSide;
      mesh.name = name;
      return mesh;
    };
    const casing = strip(casingM, casingLiftM, this.materials.casing, 'minimap-casing');
    const line = strip(lineM, lineLiftM, this.materials.line, 'minimap-line');
    casing.renderOrder = 1;
    line.renderOrder = 2;
    return [casing, line];
  }

  // The hills' ground from the shown tiles: each finished tile canvas at its place.
  composeGround(tiles) {
    this.lastTiles = tiles;
    if (!this.centre || typeof document === 'undefined') return;
    const side = Math.ceil((2 * MINI.halfM) / M_PER_PX);
    if (!this.groundCanvas) {
      this.groundCanvas = document.createElement('canvas');
      this.groundCanvas.width = side;
      this.groundCanvas.height = side;
      this.groundTexture = new THREE.CanvasTexture(this.groundCanvas);
      this.groundTexture.anisotropy = 4;
      this.groundTexture.colorSpace = THREE.SRGBColorSpace;
      this.materials.hills.map = this.groundTexture;
      this.materials.hills.needsUpdate = true;
    }
    const ctx = this.groundCanvas.getContext('2d');
    ctx.fillStyle = MINI.background;
    ctx.fillRect(0, 0, side, side);
    const x0 = this.centre.x - MINI.halfM;
    const z0 = this.centre.z - MINI.halfM;
    for (const { ix, iz, canvas } of tiles) ctx.drawImage(canvas, (ix * TILE_M - x0) / M_PER_PX, (iz * TILE_M - z0) / M_PER_PX, TILE_PX, TILE_PX);
    this.groundTexture.needsUpdate = true;
  }

  // Colours of the look: k = palette tint × exposure.
  setLook(look) {
    const k = (look?.paletteTint ?? [1, 1, 1]).map((c) => c * (Number.isFinite(look?.exposure) ? look.exposure : 1));
    const root = k.map(Math.sqrt);
    this.materials.buildings.color.setRGB(k[0], k[1], k[2]);
    this.materials.line.color.setRGB(root[0], root[1], root[2]);
    this.materials.casing.color.setRGB(root[0] * CASING_TINT[0], root[1] * CASING_TINT[1], root[2] * CASING_TINT[2]);
  }

  // The camera and dots for a pose; rebuilds when the rider is 360 m from the centre.
  pose(pose) {
    if (needsRebuild(this.centre, pose.x, pose.z)) this.build(pose.x, pose.z);
    const h = pose.heading_rad;
    const fx = Math.sin(h);
    const fz = -Math.cos(h);
    const ground = this.heightAt(pose.x, pose.z) * this.scale;
    const tilt = (MINI.tiltDeg * Math.PI) / 180;
    this.camera.position.set(pose.x - fx * this.rig.backM, ground + this.rig.upM, pose.z - fz * this.rig.backM);
    this.camera.up.set(fx, 0, fz);
    this.camera.lookAt(this.camera.position.x + fx * Math.sin(tilt), this.camera.position.y - Math.cos(tilt), this.camera.position.z + fz * Math.sin(tilt));
    const others = (pose.others ?? []).slice(0, MINI.maxDots);
    const position = this.dots.geometry.getAttribute('position');
    const colour = this.dots.geometry.getAttribute('color');
    const c = new THREE.Color();
    others.forEach((o, k) => {
      position.setXYZ(k, o.x, this.heightAt(o.x, o.z) * this.scale + MINI.dotLiftM, o.z);
      c.set(o.colour ?? '#ffffff');
      colour.setXYZ(k, c.r, c.g, c.b);
    });
    position.needsUpdate = true;
    colour.needsUpdate = true;
    this.dots.geometry.setDrawRange(0, others.length);
  }

  // One frame: at most every 92 ms into the target, every frame the target into the box.
  draw(renderer, box, now) {
    if (box === null || !this.centre) return false;
    const ratio = renderer.getPixelRatio();
    if (!this.target || this.target.width !== box.width || this.target.height !== box.height) {
      this.target?.dispose();
      this.target = new THREE.WebGLRenderTarget(box.width, box.height, { samples: MINI.samples });
      this.lastDrawAt = null;
    }
    const before = { target: renderer.getRenderTarget(), autoClear: renderer.autoClear, viewport: renderer.getViewport(new THREE.Vector4()), scissor: renderer.getScissor(new THREE.Vector4()), scissorTest: renderer.getScissorTest() };
    if (redrawDue(this.lastDrawAt, now)) {
      this.lastDrawAt = now;
      this.redraws += 1;
      this.camera.aspect = box.width / box.height;
      this.camera.updateProjectionMatrix();
      this.materials.dots.size = MINI.dotPx * ratio;
      renderer.setRenderTarget(this.target);
      renderer.autoClear = true;
      renderer.render(this.scene, this.camera);
    }
    if (!this.copyScene) {
      this.copyScene = new THREE.Scene();
      this.copyCamera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);
      this.copyQuad = new THREE.Mesh(new THREE.PlaneGeometry(2, 2), new THREE.MeshBasicMaterial({ map: this.target.texture, depthTest: false, depthWrite: false }));
      this.copyScene.add(this.copyQuad);
    }
    this.copyQuad.material.map = this.target.texture;
    renderer.setRenderTarget(null);
    renderer.autoClear = false;
    renderer.setViewport(box.x / ratio, box.y / ratio, box.width / ratio, box.height / ratio);
    renderer.setScissor(box.x / ratio, box.y / ratio, box.width / ratio, box.height / ratio);
    renderer.setScissorTest(true);
    renderer.render(this.copyScene, this.copyCamera);
    this.copies += 1;
    renderer.setRenderTarget(before.target);
    renderer.setViewport(before.viewport);
    renderer.setScissor(before.scissor);
    renderer.setScissorTest(before.scissorTest);
    renderer.autoClear = before.autoClear;
    return true;
  }

  dispose() {
    this.clearContent();
    for (const material of Object.values(this.materials)) {
      material.map?.dispose();
      material.dispose();
    }
    this.dots.geometry.dispose();
    this.groundTexture?.dispose();
    this.target?.dispose();
    if (this.copyQuad) {
      this.copyQuad.geometry.dispose();
      this.copyQuad.material.dispose();
    }
    this.scene.clear();
    this.groundCanvas = null;
  }
}

function meanHeight(tiles) {
  let sum = 0;
  let count = 0;
  for (const tile of tiles ?? []) {
    for (const h of tile.heights ?? []) {
      sum += h;
      count += 1;
    }
  }
  return count > 0 ? sum / count : 0;
}
