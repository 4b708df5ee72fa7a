// Test-only three.js view of the lakeside fixture: its terrain tiles (near grey, mid ochre, far
// blue-grey, skirts dark brown), the lake, the ways as red lines, and the cover instances as small
// markers coloured by kind (grasses green, seed heads straw, flowers yellow, white and purple,
// clover dark green, stones grey), from above or at an angle.

import * as THREE from 'three';
import { world_water, world_ways } from '../../src/world/build/layout.js';
import { QuayStep } from '../../src/world/build/quayStep.js';
import { jobs, pageDeliveries, worldBytes } from './ground.js';
import { parse_world } from '../../src/world/worldFile.js';

const TILE_COLOURS = { near: 0xa8a89c, mid: 0xc9a35a, far: 0x7d8aa0 };
const SKIRT_COLOUR = 0x3a2a20;
const KIND_COLOURS = [0x4fae2a, 0x2f8f1a, 0xd8b86a, 0xf2d624, 0xffffff, 0xa040e0, 0x1f5f2f];

function terrainMesh(delivery, colour) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(delivery.positions, 3));
  geometry.setAttribute('normal', new THREE.BufferAttribute(delivery.normals, 3));
  geometry.setIndex(new THREE.BufferAttribute(delivery.indices, 1));
  // Ground first, skirts after: skirt triangles use only the copies at the end of the vertices.
  const groundCount = groundIndexCount(delivery.indices);
  geometry.addGroup(0, groundCount, 0);
  geometry.addGroup(groundCount, delivery.indices.length - groundCount, 1);
  const materials = [
    new THREE.MeshLambertMaterial({ color: colour, side: THREE.DoubleSide }),
    new THREE.MeshLambertMaterial({ color: SKIRT_COLOUR, side: THREE.DoubleSide }),
  ];
  return new THREE.Mesh(geometry, materials);
}

// The first triangle after which every index lies above every index before it.
function groundIndexCount(idx) {
  const suffixMin = new Uint32Array(idx.length / 3 + 1).fill(0xffffffff);
  for (let t = idx.length / 3 - 1; t >= 0; t--) suffixMin[t] = Math.min(suffixMin[t + 1], idx[t * 3], idx[t * 3 + 1], idx[t * 3 + 2]);
  let max = -1;
  for (let t = 0; t < idx.length / 3; t++) {
    if (max >= 0 && suffixMin[t] > max) return t * 3;
    max = Math.max(max, idx[t * 3], idx[t * 3 + 1], idx[t * 3 + 2]);
  }
  return idx.length;
}

function instanced(group, geometry, colourOf) {
  const material = new THREE.MeshLambertMaterial({ color: 0xffffff });
  const mesh = new THREE.InstancedMesh(geometry, material, group.count);
  const m = new THREE.Matrix4();
  const colour = new THREE.Color();
  for (let i = 0; i < group.count; i++) {
    m.fromArray(group.matrices, i * 16);
    mesh.setMatrixAt(i, m);
    mesh.setColorAt(i, colour.set(colourOf(i)));
  }
  return mesh;
}

// Renders one view into a canvas filling the page. `view`: "above" or "angle"; `hide`: tile kinds left out.
let built = null;

export function showGround({ view = 'above', hide = [], lift = {} } = {}) {
  if (!built) {
    const bytes = worldBytes();
    built = { world: parse_world(bytes.slice(), { pregrade: false }), deliveries: pageDeliveries(bytes) };
  }
  const { world, deliveries } = built;
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0xbfd8ee);
  scene.add(new THREE.HemisphereLight(0xffffff, 0x445544, 1.6));
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(-200, 300, -120);
  scene.add(sun);

  jobs.forEach((job, i) => {
    const delivery = deliveries[i];
    if (!delivery) return;
    if (job.type === 'terrain' && !hide.includes(job.request.kind)) {
      const mesh = terrainMesh(delivery, TILE_COLOURS[job.request.kind]);
      mesh.position.y = lift[job.request.kind] ?? 0;
      scene.add(mesh);
    }
    // Cover at "high" with its raster, as a rider at the top level would see it.
    if (job.type === 'cover' && job.request.level === 'high' && !hide.includes('cover')) {
      const blade = new THREE.OctahedronGeometry(0.22, 0).translate(0, 0.15, 0);
      if (delivery.sprites) scene.add(instanced(delivery.sprites, blade, (n) => KIND_COLOURS[Math.floor(delivery.sprites.colors[n * 3] * 8)] ?? 0xffffff));
      if (delivery.stones) scene.add(instanced(delivery.stones, new THREE.IcosahedronGeometry(1, 0), () => 0x8a8680));
    }
  });

  for (const body of hide.includes('water') ? [] : world_water(world)) {
    const shape = new THREE.Shape(body.rings[0].map((p) => new THREE.Vector2(p.x, p.z)));
    for (const hole of body.rings.slice(1)) shape.holes.push(new THREE.Path(hole.map((p) => new THREE.Vector2(p.x, p.z))));
    const geometry = new THREE.ShapeGeometry(shape).rotateX(Math.PI / 2);
    const water = new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ color: 0x3a6ea5, transparent: true, opacity: 0.55, side: THREE.DoubleSide }));
    water.position.y = body.level + 0.05;
    scene.add(water);
  }

  const quay = QuayStep.of(world);
  for (const way of world_ways(world).ways) {
    const points = way.points.map((p) => new THREE.Vector3(p.x, (quay.drawnGroundAt(p.x, p.z) ?? 0) + 0.3, p.z));
    const line = new THREE.Line(new THREE.BufferGeometry().setFromPoints(points), new THREE.LineBasicMaterial({ color: 0xd02020, depthTest: false }));
    line.renderOrder = 5;
    scene.add(line);
  }

  const width = 1400;
  const height = 900;
  let camera;
  if (view === 'above' || view === 'above-close') {
    const [cx, cz, half] = view === 'above' ? [256, 256, 400] : [160, 55, 62];
    camera = new THREE.OrthographicCamera(-half, half, (half * height) / width, (-half * height) / width, 1, 1000);
    camera.position.set(cx, 400, cz);
    camera.up.set(0, 0, -1);
    camera.lookAt(cx, 0, cz);
  } else if (view === 'close') {
    camera = new THREE.PerspectiveCamera(40, width / height, 0.1, 2000);
    camera.position.set(118, 34, 8);
    camera.lookAt(148, 18, 52);
  } else if (view === 'quay') {
    // From over the lake towards the quay on its road side.
    camera = new THREE.PerspectiveCamera(50, width / height, 0.1, 2000);
    camera.position.set(150, 27, 92);
    camera.lookAt(140, 19, 50);
  } else {
    camera = new THREE.PerspectiveCamera(45, width / height, 1, 3000);
    camera.position.set(-60, 140, -90);
    camera.lookAt(150, 10, 100);
  }
  const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setSize(width, height);
  renderer.setPixelRatio(1);
  const app = document.getElementById('app');
  app.replaceChildren(renderer.domElement);
  renderer.render(scene, camera);
  return { triangles: renderer.info.render.triangles };
}
