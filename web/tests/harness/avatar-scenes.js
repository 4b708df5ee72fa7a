// Test-only scenes of the rider avatar, each small and drawn on demand:
//   avatar-scenes.html?scene=stage                      the kit room's stage in the default kit
//   avatar-scenes.html?scene=riders&detail=plain|standard|rich&models=race,aero,…&hosts=3
//   avatar-scenes.html?scene=aura&between=rider|wall|none
//   avatar-scenes.html?scene=flipbook
// window.__scene = { ready, logs, … } with what each scene's checks ask of it.

import { mount } from 'svelte';
import * as THREE from 'three';
import StageHarness from './StageHarness.svelte';
import { avatarBundle, wantsRichBike, wantsRichBody } from '../../src/avatar/bundle.js';
import { createAvatar, createRiderAvatar } from '../../src/avatar/avatar.js';
import { createPacerAura } from '../../src/avatar/pacerAura.js';
import { createFlipbook, createFlipbookBaker } from '../../src/avatar/flipbook.js';
import { robotPalette } from '../../src/avatar/palettes.js';
import { paletteFor } from '../../src/kit/catalogue.js';

const query = new URLSearchParams(location.search);
const logs = [];
const warn = console.warn.bind(console);
console.warn = (...args) => {
  logs.push(args.map(String).join(' '));
  warn(...args);
};
const SIZE = (/^(\d+)x(\d+)$/.exec(query.get('size') ?? '') ?? [0, 480, 270]).slice(1, 3).map(Number);
const box = document.getElementById('scene');
box.style.width = `${SIZE[0]}px`;
box.style.height = `${SIZE[1]}px`;

function lights(scene) {
  scene.add(new THREE.HemisphereLight('#dfe9f3', '#4a4a40', 1.3));
  const sun = new THREE.DirectionalLight('#fff3e0', 2.4);
  sun.position.set(6, 12, 8);
  scene.add(sun);
}

function canvasRenderer() {
  const canvas = document.createElement('canvas');
  canvas.dataset.testid = 'scene-canvas';
  box.append(canvas);
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, stencil: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(SIZE[0], SIZE[1]);
  renderer.setClearColor('#8aa4b8');
  return renderer;
}

// The pixel at x, y (from the top left) of the drawn canvas, as #rrggbb.
function pixelAt(renderer, x, y) {
  const gl = renderer.getContext();
  const out = new Uint8Array(4);
  gl.readPixels(x, SIZE[1] - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
  return `#${[...out.slice(0, 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

// How many drawn pixels lie within `slack` of a colour on every channel.
function countNear(renderer, colour, slack = 24) {
  const gl = renderer.getContext();
  const px = new Uint8Array(SIZE[0] * SIZE[1] * 4);
  gl.readPixels(0, 0, SIZE[0], SIZE[1], gl.RGBA, gl.UNSIGNED_BYTE, px);
  const c = new THREE.Color(colour);
  const want = [c.r, c.g, c.b].map((v) => Math.round(v * 255));
  let n = 0;
  for (let i = 0; i < px.length; i += 4) if (want.every((v, k) => Math.abs(px[i + k] - v) <= slack)) n += 1;
  return n;
}

async function stageScene() {
  let ready;
  const done = new Promise((r) => (ready = r));
  const stage = mount(StageHarness, {
    target: box,
    props: { palette: paletteFor({}), buildingDetail: query.get('detail') ?? 'standard', onready: () => ready(true), onerror: () => ready(false) },
  });
  const canvas = box.querySelector('canvas');
  // The distinct opaque colours drawn, with how many pixels each.
  const colours = () => {
    const g = document.createElement('canvas');
    g.width = canvas.width;
    g.height = canvas.height;
    const c = g.getContext('2d');
    c.drawImage(canvas, 0, 0);
    const px = c.getImageData(0, 0, g.width, g.height).data;
    const seen = {};
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] !== 255) continue;
      const k = `#${[px[i], px[i + 1], px[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
      seen[k] = (seen[k] ?? 0) + 1;
    }
    return seen;
  };
  return { ready: done, stage, colours };
}

async function ridersScene() {
  const detail = query.get('detail') ?? 'standard';
  const models = (query.get('models') ?? 'race').split(',');
  const bundle = avatarBundle();
  const hosts = Number(query.get('hosts') ?? 1);
  // Every host attaches on its own; the bundle loads once.
  const attached = await Promise.all(Array.from({ length: hosts }, () => bundle.attach()));
  const b = attached[0];
  const richBody = wantsRichBody(detail, false) ? await bundle.loadRichBody() : null;
  const renderer = canvasRenderer();
  const scene = new THREE.Scene();
  lights(scene);
  const camera = new THREE.PerspectiveCamera(30, SIZE[0] / SIZE[1], 0.05, 60);
  const spacing = 1.9;
  const riders = await Promise.all(models.map(async (model, i) => {
    const palette = { ...paletteFor({}), bike: model };
    const bike = await bundle.loadBike(model, wantsRichBike(detail));
    const rider = richBody
      ? createAvatar({ bundle: b, palette, bike, richBody, name: `rider-${i + 1}` })
      : createRiderAvatar(String(i + 1), { bundle: b, palette, bike });
    await rider.ready;
    rider.root.position.set((i - (models.length - 1) / 2) * spacing, 0, 0);
    rider.yaw = Math.PI / 2;
    scene.add(rider.root);
    return rider;
  }));
  const width = models.length * spacing;
  camera.position.set(0.4, 1.2, 1 + width * 0.9);
  camera.lookAt(0, 0.8, 0);
  const render = () => {
    for (const r of riders) r.pose(85, 0, 2, { camera_m: 5, speed_ms: 8, power_w: 180 });
    renderer.render(scene, camera);
  };
  render();
  return {
    ready: Promise.resolve(true),
    readouts: () => riders.map((r) => r.readout()),
    info: () => ({ ...renderer.info.render, programs: renderer.info.programs?.length }),
    materials: () => b.materials.size,
    async setKit(change) {
      await Promise.all(riders.map((r) => r.setKit({ ...r.palette, ...change })));
      render();
    },
    countNear: (colour, slack) => countNear(renderer, colour, slack),
  };
}

async function auraScene() {
  const between = query.get('between') ?? 'rider';
  const bundle = avatarBundle();
  const b = await bundle.attach();
  const robot = await bundle.loadRobot();
  const renderer = canvasRenderer();
  const scene = new THREE.Scene();
  lights(scene);
  const camera = new THREE.PerspectiveCamera(32, SIZE[0] / SIZE[1], 0.05, 60);
  camera.position.set(0, 1.3, 4.2);
  camera.lookAt(0, 1, -3);
  const pacer = createRiderAvatar('pacer', { bundle: b, palette: robotPalette('light', '#ff6a00'), robot, role: 'pacer' });
  await pacer.ready;
  pacer.root.position.set(0, 0, -3);
  pacer.root.rotation.y = Math.PI / 2;
  scene.add(pacer.root);
  let front = null;
  if (between === 'rider') {
    front = createRiderAvatar('front', { bundle: b, palette: paletteFor({}) });
    await front.ready;
    front.root.position.set(0.04, 0, 1.2);
    front.root.rotation.y = Math.PI / 2;
    scene.add(front.root);
  } else if (between === 'wall') {
    front = new THREE.Mesh(new THREE.BoxGeometry(3, 3, 0.2), new THREE.MeshStandardMaterial({ color: '#9a8f80' }));
    front.position.set(0, 1.5, 0.6);
    scene.add(front);
  }
  const ground = new THREE.Mesh(new THREE.PlaneGeometry(40, 40), new THREE.MeshStandardMaterial({ color: '#5d6b4f' }));
  ground.rotation.x = -Math.PI / 2;
  scene.add(ground);
  let aura = null;
  const pose = () => {
    pacer.pose(0, 0, 0.2, { camera_m: 7 });
    front?.pose?.(0, 0, 0.2, { camera_m: 3 });
  };
  const render = (t = 0) => {
    pose();
    aura?.update(t);
    renderer.render(scene, camera);
  };
  // The pacer's torso centre on the canvas.
  const probe = () => {
    const v = new THREE.Vector3(0, 1.15, -3).project(camera);
    return [Math.round(((v.x + 1) / 2) * SIZE[0]), Math.round(((1 - v.y) / 2) * SIZE[1])];
  };
  render();
  return {
    ready: Promise.resolve(true),
    withAura(on) {
      if (on && !aura) aura = createPacerAura(pacer);
      if (!on && aura) {
        aura.remove();
        aura = null;
      }
      render();
      return aura ? aura.twins.length : 0;
    },
    chevronAt(t) {
      render(t);
      const p = new THREE.Vector3();
      aura.chevron.getWorldPosition(p);
      return { y: p.y - pacer.root.position.y, scale: aura.chevron.scale.x, colour: `#${aura.chevron.material.color.getHexString()}` };
    },
    probe,
    pixelAt: (x, y) => {
      render();
      return pixelAt(renderer, x, y);
    },
    // The pixels of a box around the probe, row by row.
    box(half) {
      render();
      const [cx, cy] = probe();
      const side = 2 * half + 1;
      const gl = renderer.getContext();
      const px = new Uint8Array(side * side * 4);
      gl.readPixels(cx - half, SIZE[1] - 1 - (cy + half), side, side, gl.RGBA, gl.UNSIGNED_BYTE, px);
      const out = [];
      for (let i = 0; i < px.length; i += 4) out.push(`#${[px[i], px[i + 1], px[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`);
      return out;
    },
  };
}

async function flipbookScene() {
  const book = createFlipbook({ bake: createFlipbookBaker() });
  const img = document.createElement('div');
  img.dataset.testid = 'flipbook';
  box.append(img);
  const show = (made) => {
    if (!made) return;
    img.style.cssText = `width:${made.width}px;height:${made.height}px;background:url(${made.url}) 0 0 / ${made.width * made.frames}px ${made.height}px`;
  };
  const made = await book.request({ palette: paletteFor({}), level: query.get('level') ?? 'near' });
  show(made);
  const strip = async () => {
    const i = new Image();
    i.src = book.current.url;
    await i.decode();
    return { width: i.naturalWidth, height: i.naturalHeight, frames: book.current.frames };
  };
  return {
    ready: Promise.resolve(Boolean(made)),
    strip,
    bakes: () => book.bakes,
    async request(change) {
      show(await book.request({ palette: { ...paletteFor({}), ...change }, level: query.get('level') ?? 'near' }));
      return book.bakes;
    },
  };
}

const SCENES = { stage: stageScene, riders: ridersScene, aura: auraScene, flipbook: flipbookScene };

async function start() {
  const name = query.get('scene');
  if (!Object.hasOwn(SCENES, name)) throw new Error(`avatar scenes: no scene ${name}`);
  const scene = await SCENES[name]();
  Object.assign(window.__scene, scene, { ready: scene.ready });
  return scene.ready;
}

window.__scene = { logs };
window.__scene.ready = start().catch((err) => {
  logs.push(`scene: ${err?.message ?? err}`);
  return false;
});
