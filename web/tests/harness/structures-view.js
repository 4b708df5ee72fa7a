// Test-only three.js view of the town fixture: the terrain (near grey, mid ochre, far blue-grey)
// and lake, the baked pavement (tops light stone, kerbstones mid grey, edgings dark, aprons
// brown), and the test provider's chunk and skyline meshes in their own vertex colours; or the
// paving textures laid out as a sheet, one row per id, surface then kerbstone.

import * as THREE from 'three';
import { world_water } from '../../src/world/build/layout.js';
import { parse_world } from '../../src/world/worldFile.js';
import { jobs as groundJobs, pageDeliveries as groundDeliveries } from './ground.js';
import { jobs, pageDeliveries, worldBytes } from './structures.js';

const TILE_COLOURS = { near: 0xa8a89c, mid: 0xc9a35a, far: 0x7d8aa0 };

function meshOf({ positions, normals, indices }, colours, { normalised = true } = {}) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute('normal', new THREE.BufferAttribute(normals, 3, normalised));
  geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3, true));
  geometry.setIndex(new THREE.BufferAttribute(indices, 1));
  return new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide }));
}

// Display colours from the pavement's material codes.
function pavementColours(mesh, kind) {
  const out = new Uint8Array(mesh.colors.length);
  for (let v = 0; v < out.length; v += 3) {
    const [r, , b] = [mesh.colors[v], mesh.colors[v + 1], mesh.colors[v + 2]];
    const colour = kind === 'apron' ? [150, 118, 90] : r === 255 && b === 0 ? [140, 140, 140] : r === 255 ? [215, 205, 185] : [70, 64, 58];
    out.set(colour, v);
  }
  return out;
}

let built = null;

function build() {
  if (built) return built;
  const bytes = worldBytes();
  built = { world: parse_world(bytes.slice(), { pregrade: false }), ground: groundDeliveries(bytes.slice()), deliveries: pageDeliveries(bytes) };
  return built;
}

function render(scene, camera, width = 1400, height = 900) {
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setSize(width, height);
  renderer.setPixelRatio(1);
  document.getElementById('app').replaceChildren(renderer.domElement);
  renderer.render(scene, camera);
  return { triangles: renderer.info.render.triangles };
}

// `view`: "above", "angle" or "street".
export function showTown({ view = 'above' } = {}) {
  const { world, ground, deliveries } = build();
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0xbfd8ee);
  scene.add(new THREE.HemisphereLight(0xffffff, 0x445544, 1.5));
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(-200, 300, -120);
  scene.add(sun);

  groundJobs.forEach((job, i) => {
    if (job.type !== 'terrain' || !ground[i]) return;
    const { positions, normals, indices } = ground[i];
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setAttribute('normal', new THREE.BufferAttribute(normals, 3));
    geometry.setIndex(new THREE.BufferAttribute(indices, 1));
    const mesh = new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ color: TILE_COLOURS[job.request.kind], side: THREE.DoubleSide }));
    // Coarser tiles sit a little lower, so the finer ones show where they overlap.
    mesh.position.y = { near: 0, mid: -0.3, far: -0.6 }[job.request.kind];
    scene.add(mesh);
  });
  for (const body of world_water(world)) {
    const shape = new THREE.Shape(body.rings[0].map((p) => new THREE.Vector2(p.x, p.z)));
    for (const hole of body.rings.slice(1)) shape.holes.push(new THREE.Path(hole.map((p) => new THREE.Vector2(p.x, p.z))));
    const water = new THREE.Mesh(new THREE.ShapeGeometry(shape).rotateX(Math.PI / 2), new THREE.MeshLambertMaterial({ color: 0x3a6ea5, transparent: true, opacity: 0.6, side: THREE.DoubleSide }));
    water.position.y = body.level + 0.05;
    scene.add(water);
  }

  jobs.forEach((job, i) => {
    const delivery = deliveries[i];
    if (!delivery) return;
    if (job.type === 'pavement') delivery.meshes.forEach((mesh, k) => scene.add(meshOf(mesh, pavementColours(mesh, delivery.kinds[k]))));
    // The plain chunk (every building, the unseen one too) and the skyline towers.
    if ((job.type === 'chunk' && job.request.drawUnseen) || job.type === 'skyline') for (const mesh of delivery.meshes) scene.add(meshOf(mesh, mesh.colors));
    if (job.type === 'chunk' && job.request.drawUnseen) {
      for (const part of delivery.turning) {
        const c = part.gondolaCentres;
        const wheel = meshOf(part.wheel, part.wheel.colors);
        // The wheel turns about the middle of its gondolas.
        wheel.position.set((c[0] + c[3]) / 2, (c[1] + c[4]) / 2, (c[2] + c[5]) / 2);
        scene.add(wheel);
      }
    }
  });

  const width = 1400;
  const height = 900;
  let camera;
  if (view === 'above') {
    const [cx, cz, half] = [150, 80, 170];
    camera = new THREE.OrthographicCamera(-half, half, (half * height) / width, (-half * height) / width, 1, 1000);
    camera.position.set(cx, 400, cz);
    camera.up.set(0, 0, -1);
    camera.lookAt(cx, 0, cz);
  } else if (view === 'street') {
    camera = new THREE.PerspectiveCamera(50, width / height, 0.1, 2000);
    camera.position.set(2, 25, 36);
    camera.lookAt(60, 21, 42);
  } else {
    camera = new THREE.PerspectiveCamera(45, width / height, 1, 3000);
    camera.position.set(-70, 90, -60);
    camera.lookAt(140, 15, 70);
  }
  return render(scene, camera, width, height);
}

// The paving textures of the town job as a sheet: one row per id, surface then kerbstone.
export function showPavingSheet() {
  const { deliveries } = build();
  const textures = deliveries[jobs.findIndex((job) => job.type === 'paving-textures')];
  const { size, depth, data } = textures;
  const scale = 2;
  const canvas = document.createElement('canvas');
  canvas.width = 2 * size * scale + 3 * 8;
  canvas.height = (depth / 2) * (size * scale + 8) + 8;
  const g = canvas.getContext('2d');
  g.fillStyle = '#222';
  g.fillRect(0, 0, canvas.width, canvas.height);
  const tile = document.createElement('canvas');
  tile.width = size;
  tile.height = size;
  const t = tile.getContext('2d');
  g.imageSmoothingEnabled = false;
  for (let layer = 0; layer < depth; layer++) {
    const image = t.createImageData(size, size);
    // Joints (alpha) shown darkened over the colour, as a renderer would blend them.
    const bytes = data.subarray(layer * size * size * 4, (layer + 1) * size * size * 4);
    for (let p = 0; p < bytes.length; p += 4) {
      const a = bytes[p + 3] / 255;
      image.data[p] = bytes[p] * (0.35 + 0.65 * a);
      image.data[p + 1] = bytes[p + 1] * (0.35 + 0.65 * a);
      image.data[p + 2] = bytes[p + 2] * (0.35 + 0.65 * a);
      image.data[p + 3] = 255;
    }
    t.putImageData(image, 0, 0);
    const col = layer % 2;
    const row = Math.floor(layer / 2);
    g.drawImage(tile, 8 + col * (size * scale + 8), 8 + row * (size * scale + 8), size * scale, size * scale);
  }
  document.getElementById('app').replaceChildren(canvas);
  return { layers: depth, ids: Object.keys(textures.layerOf) };
}
