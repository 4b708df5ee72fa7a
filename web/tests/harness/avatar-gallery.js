// Test-only gallery of the generated models: every body, bike and robot file at its level, posed
// on its bike by the posing code, drawn plain or in false colour by kit region, and the atlases.
//   avatar-gallery.html?view=plain|regions&atlases=designs|frames|none
// window.__gallery = { ready, errors } once every file has loaded and the canvas is drawn.

import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { createRig, fitPose } from '../../src/avatar/posing/fitting.js';
import { readPosingBundle } from '../../src/avatar/posing/readers.js';
import poses from '../../src/avatar/posing/data/poses.json?raw';
import stopRules from '../../src/avatar/posing/data/stop-rules.json?raw';
import avatar from '../../src/avatar/posing/data/avatar.json?raw';
import skeleton from '../../src/avatar/posing/data/skeleton.json?raw';
import hands from '../../src/avatar/posing/data/hands.json?raw';

const MODELS = ['race', 'aero', 'classic', 'gravel'];
const TILE = [240, 200];
// One colour per kit region, in region order.
const REGION_COLOURS = ['#e6194b', '#f58231', '#3c3cd0', '#f0c8a0', '#ffffff', '#911eb4', '#3cb44b', '#808080', '#202020', '#46f0f0', '#f032e6', '#ffe119', '#008080', '#9a6324'];
const query = new URLSearchParams(location.search);
const view = query.get('view') ?? 'plain';
const errors = [];

async function fetchText(path) {
  const r = await fetch(path);
  if (!r.ok) throw new Error(`could not load ${path}: ${r.status}`);
  return r.text();
}
const loader = new GLTFLoader();
const loadModel = (file) => loader.loadAsync(`/avatar/${file}`).then((g) => g.scene);

function paintModel(root) {
  root.traverse((o) => {
    if (!o.isMesh) return;
    const g = o.geometry;
    if (view === 'regions') {
      const region = g.getAttribute('_kit_region');
      const colour = new Float32Array(region.count * 3);
      const c = new THREE.Color();
      for (let i = 0; i < region.count; i += 1) {
        c.set(REGION_COLOURS[Math.round(region.getX(i))] ?? '#ff00ff');
        colour.set([c.r, c.g, c.b], i * 3);
      }
      g.setAttribute('color', new THREE.BufferAttribute(colour, 3));
      o.material = new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide });
    } else {
      o.material = new THREE.MeshStandardMaterial({ color: '#b9bcc2', roughness: 0.6, side: THREE.DoubleSide });
    }
  });
  return root;
}

// Sets the skinned figure's bones from a fit of the posing code.
function applyFit(figure, fit) {
  figure.traverse((o) => {
    if (!o.isBone && !fit.rotations[o.name]) return;
    const q = fit.rotations[o.name];
    if (q) o.quaternion.set(q[0], q[1], q[2], q[3]);
    if (o.name === 'hips') o.position.set(...fit.hips);
  });
  figure.updateMatrixWorld(true);
}

async function main() {
  const bikeTexts = Object.fromEntries(await Promise.all(MODELS.map(async (m) => [m, await fetchText(`/avatar/bike-${m}.json`)])));
  const bundle = readPosingBundle({ poses, stopRules, avatar, skeleton, hands, bikes: bikeTexts });
  const rig = createRig(bundle.skeleton, bundle.avatar, bundle.hands);
  const crank = Math.PI / 4;
  const scenes = [];
  const figure = async (bodyFiles, bikeFile, model) => {
    const scene = new THREE.Scene();
    const bike = paintModel(await loadModel(bikeFile));
    scene.add(bike);
    const fit = fitPose(rig, bundle.bikes[model], bundle.poses.poses.hoods, crank);
    for (const file of bodyFiles) {
      const body = paintModel(await loadModel(file));
      applyFit(body, fit);
      scene.add(body);
    }
    // The crank set turned to the fitted angle, pedals kept level.
    const cranks = bike.getObjectByName('crankset');
    cranks.rotation.x = -crank;
    for (const p of ['pedal_l', 'pedal_r']) bike.getObjectByName(p).rotation.x = crank;
    return { scene, label: [...bodyFiles, bikeFile].join(' + ') };
  };
  scenes.push(await figure(['body-near.glb'], 'bike-race.glb', 'race'));
  scenes.push(await figure(['body-far.glb'], 'bike-race-far.glb', 'race'));
  scenes.push(await figure(['body-rich.glb', 'garments-rich.glb'], 'bike-race-rich.glb', 'race'));
  scenes.push(await figure(['robot-near.glb'], 'bike-race.glb', 'race'));
  scenes.push(await figure(['robot-far.glb'], 'bike-race-far.glb', 'race'));
  scenes.push(await figure(['body-rich.glb'], 'bike-race-rich.glb', 'race'));
  for (const m of MODELS) {
    for (const level of ['', '-far', '-rich']) {
      const scene = new THREE.Scene();
      scene.add(paintModel(await loadModel(`bike-${m}${level}.glb`)));
      scenes.push({ scene, label: `bike-${m}${level}.glb` });
    }
  }
  const columns = 6;
  const rows = Math.ceil(scenes.length / columns);
  const canvas = document.getElementById('gallery');
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(TILE[0] * columns, TILE[1] * rows);
  renderer.setScissorTest(true);
  renderer.setClearColor('#3a3e44');
  const camera = new THREE.PerspectiveCamera(30, TILE[0] / TILE[1], 0.05, 20);
  scenes.forEach(({ scene }, i) => {
    scene.add(new THREE.HemisphereLight('#dfe9f3', '#4a4a40', 1.3));
    const sun = new THREE.DirectionalLight('#fff3e0', 2.4);
    sun.position.set(6, 12, 8);
    scene.add(sun);
    const x = (i % columns) * TILE[0];
    const y = (rows - 1 - Math.floor(i / columns)) * TILE[1];
    // Bikes alone from the drive side, riders from the front left three-quarter.
    const rider = i < 6;
    camera.position.set(rider ? 3.4 : 3.1, rider ? 1.5 : 0.9, rider ? 1.9 : 0.1);
    camera.lookAt(0, rider ? 0.75 : 0.5, 0.1);
    renderer.setViewport(x, y, TILE[0], TILE[1]);
    renderer.setScissor(x, y, TILE[0], TILE[1]);
    renderer.render(scene, camera);
  });
  const atlases = query.get('atlases') ?? 'none';
  const box = document.getElementById('atlases');
  if (atlases !== 'none') {
    const finishes = JSON.parse(await fetchText('/kit/frames/finishes.json')).finishes;
    const names = atlases === 'frames'
      ? finishes.flatMap((f) => [`/kit/frames/${f.name}-512.webp`, `/kit/frames/${f.name}-finish-512.webp`])
      : (query.get('designs') ?? '').split(',').filter(Boolean).map((d) => `/kit/designs/${d}-512.webp`);
    await Promise.all(names.map((src) => new Promise((resolve, reject) => {
      const img = document.createElement('img');
      img.onload = resolve;
      img.onerror = () => reject(new Error(`could not load ${src}`));
      img.src = src;
      img.title = src;
      box.append(img);
    })));
  }
  return scenes.map((s) => s.label);
}

window.__gallery = { errors, ready: main().catch((e) => { errors.push(String(e?.message ?? e)); return null; }) };
