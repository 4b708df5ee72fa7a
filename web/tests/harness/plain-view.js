// The rig's stand-in for the world view until it lands: the terrain drawn plainly (as the ground
// view of this folder draws it), the water, the ways, the route, building blocks and prop markers,
// under one light, with a camera behind the rider or straight above. Offers the handle the rig
// names: view { renderer, scene, camera, hold, stop }, scene { scene, world }, push(snapshot).

import * as THREE from 'three';
import { logLoadTime } from '../../src/core/bridge.js';
import { builders } from '../../src/world/build/builders.js';
import '../../src/world/build/ground.js';
import { world_water, world_ways } from '../../src/world/build/layout.js';
import { WorkerWorld } from '../../src/world/build/workerWorld.js';
import { parse_world, wrap_world_distance } from '../../src/world/worldFile.js';

const TILE_COLOURS = { near: 0x9fa88f, mid: 0xc9a35a, far: 0x7d8aa0 };
const PROP_COLOURS = { conifer: 0x1f5f2f, broadleaf: 0x3f9f3a, wall: 0x8a6a4a, lamp: 0xf2d624, shrub: 0x6fbf4a, rock: 0x8a8680, furniture: 0xd02090, fence: 0x5a4632 };
const FINER = { mid: 'near', far: 'mid' };
// Cover classes in code order, as plain colours so that a picture from above shows them apart.
const COVER_COLOURS = [0x3a6ea5, 0x5f8f7a, 0x2f6f2a, 0x7f8f3a, 0x8fbf5a, 0xd8c070, 0xb0a080, 0x8a8680, 0xf4f4f4, 0xa09484, 0x707070, 0xe8d8a0, 0x5fcf4f, 0x6a6a78];

function extent(tile) {
  const size = tile.cells * tile.spacing_m;
  return [tile.tile_x * size, tile.tile_z * size, (tile.tile_x + 1) * size, (tile.tile_z + 1) * size];
}

// The finer tiles lying wholly inside a tile: the terrain builder cuts them out of it.
function finerOf(world, tile) {
  const kind = FINER[tile.kind];
  if (!kind) return [];
  const [x0, z0, x1, z1] = extent(tile);
  return world.terrain
    .filter((t) => t.kind === kind)
    .filter((t) => {
      const [a, b, c, d] = extent(t);
      return a >= x0 && b >= z0 && c <= x1 && d <= z1;
    })
    .map((t) => ({ kind: t.kind, tile_x: t.tile_x, tile_z: t.tile_z }));
}

// The class of the finest cover tile under a point, or -1.
function coverAt(world) {
  const tiles = [...world.cover].sort((a, b) => a.cell_m - b.cell_m);
  return (x, z) => {
    for (const t of tiles) {
      const k = Math.floor(x / t.cell_m) - t.tile_x * 40;
      const r = Math.floor(z / t.cell_m) - t.tile_z * 40;
      if (k >= 0 && k < 40 && r >= 0 && r < 40) return t.classes[r * 40 + k];
    }
    return -1;
  };
}

function terrainMesh(delivery, colour, cover) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(delivery.positions, 3));
  const p = delivery.positions;
  const colours = new Float32Array(p.length);
  const c = new THREE.Color();
  for (let i = 0; i < p.length; i += 3) {
    const cls = cover(p[i], p[i + 2]);
    c.set(cls >= 0 && cls < COVER_COLOURS.length ? COVER_COLOURS[cls] : colour);
    colours.set([c.r, c.g, c.b], i);
  }
  geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
  geometry.setAttribute('normal', new THREE.BufferAttribute(delivery.normals, 3));
  geometry.setIndex(new THREE.BufferAttribute(delivery.indices, 1));
  return new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide }));
}

function groundAt(world) {
  const near = world.terrain.filter((t) => t.kind === 'near');
  return (x, z) => {
    for (const t of near) {
      const [x0, z0, x1, z1] = extent(t);
      if (x < x0 || z < z0 || x > x1 || z > z1) continue;
      const g = t.cells + 1;
      const k = Math.min(t.cells, Math.max(0, Math.round((x - x0) / t.spacing_m)));
      const r = Math.min(t.cells, Math.max(0, Math.round((z - z0) / t.spacing_m)));
      return t.heights[r * g + k];
    }
    return 0;
  };
}

function buildScene(world) {
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0xbfd8ee);
  scene.add(new THREE.HemisphereLight(0xffffff, 0x445544, 1.6));
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(-200, 300, -120);
  scene.add(sun);
  const terrain = new THREE.Group();
  terrain.name = 'terrain';
  scene.add(terrain);

  const cover = coverAt(world);
  const context = new WorkerWorld(world, builders);
  const build = builders.builderOf('terrain');
  for (const tile of world.terrain) {
    const delivery = build(context, { kind: tile.kind, tile_x: tile.tile_x, tile_z: tile.tile_z, finer: finerOf(world, tile) });
    if (delivery) terrain.add(terrainMesh(delivery, TILE_COLOURS[tile.kind] ?? 0x999999, cover));
  }

  for (const body of world_water(world)) {
    if (body.rings[0].length < 3) continue;
    const shape = new THREE.Shape(body.rings[0].map((p) => new THREE.Vector2(p.x, p.z)));
    for (const hole of body.rings.slice(1)) shape.holes.push(new THREE.Path(hole.map((p) => new THREE.Vector2(p.x, p.z))));
    const water = new THREE.Mesh(new THREE.ShapeGeometry(shape).rotateX(Math.PI / 2), new THREE.MeshLambertMaterial({ color: 0x3a6ea5, side: THREE.DoubleSide }));
    water.position.y = body.level + 0.05;
    scene.add(water);
  }

  const height = groundAt(world);
  const line = (points, colour, lift, order) => {
    const l = new THREE.Line(new THREE.BufferGeometry().setFromPoints(points), new THREE.LineBasicMaterial({ color: colour, depthTest: false }));
    l.renderOrder = order;
    scene.add(l);
  };
  for (const way of world_ways(world).ways) line(way.points.map((p) => new THREE.Vector3(p.x, height(p.x, p.z) + 0.3, p.z)), 0xd02020, 0.3, 5);
  const c = world.centreline;
  line(c.map((p) => new THREE.Vector3(p.x, p.y + 0.4, p.z)), 0xffffff, 0.4, 6);
  for (const v of world.viaducts) {
    const deck = Array.isArray(v.deck_m) ? v.deck_m : [];
    line((v.polyline ?? []).map(([x, z], i) => new THREE.Vector3(x, deck[i] ?? height(x, z) + 8, z)), 0x303030, 0, 4);
  }
  for (const r of world.railings) line((r.polyline ?? []).map(([x, z]) => new THREE.Vector3(x, height(x, z) + 1, z)), 0x603010, 0, 4);
  for (const st of world.streams) line((st.points ?? []).map(([x, z], i) => new THREE.Vector3(x, (st.levels_m?.[i] ?? height(x, z)) + 0.1, z)), 0x2050ff, 0, 4);

  const block = new THREE.MeshLambertMaterial({ color: 0xd8cfc0 });
  for (const b of world.buildings) {
    const f = b.footprint ?? [];
    if (f.length < 3) continue;
    const shape = new THREE.Shape(f.map(([x, z]) => new THREE.Vector2(x, -z)));
    const tall = typeof b.height_m === 'number' ? b.height_m : 8;
    const mesh = new THREE.Mesh(new THREE.ExtrudeGeometry(shape, { depth: tall, bevelEnabled: false }).rotateX(-Math.PI / 2), block);
    mesh.position.y = height(f[0][0], f[0][1]);
    scene.add(mesh);
  }
  const marker = new THREE.OctahedronGeometry(1.2, 0);
  for (const p of world.props) {
    const m = new THREE.Mesh(marker, new THREE.MeshLambertMaterial({ color: PROP_COLOURS[p.kind] ?? 0xffffff }));
    m.position.set(p.x, height(p.x, p.z) + 1.2, p.z);
    scene.add(m);
  }
  for (const l of world.landmarks) {
    const m = new THREE.Mesh(new THREE.CylinderGeometry(3, 3, 40, 8), new THREE.MeshLambertMaterial({ color: 0x7040c0 }));
    m.position.set(l.x, (l.base_y ?? 0) + 20, l.z);
    scene.add(m);
  }
  for (const piece of world.set_pieces ?? []) {
    const [w, d, h] = piece.size ?? [10, 10, 10];
    const m = new THREE.Mesh(new THREE.BoxGeometry(w, Math.max(h, 1), d), new THREE.MeshLambertMaterial({ color: 0x20c0d0 }));
    m.position.set(piece.position[0], Math.max(h, 1) / 2, piece.position[1]);
    m.rotation.y = -(piece.rotation_rad ?? 0);
    scene.add(m);
  }
  return scene;
}

// The centreline point at a route distance, and the heading there.
function routePoint(world, distance) {
  const c = world.centreline;
  if (c.length === 0) return { x: 0, y: 0, z: 0, dx: 1, dz: 0 };
  let i = 1;
  while (i < c.length - 1 && c[i].distance_m < distance) i++;
  const a = c[i - 1];
  const b = c[i];
  const span = b.distance_m - a.distance_m;
  const t = span > 0 ? Math.min(1, Math.max(0, (distance - a.distance_m) / span)) : 0;
  const len = Math.hypot(b.x - a.x, b.z - a.z) || 1;
  return { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t, z: a.z + (b.z - a.z) * t, dx: (b.x - a.x) / len, dz: (b.z - a.z) / len };
}

function topCamera(world, aspect) {
  const near = world.terrain.filter((t) => t.kind === 'near');
  const boxes = (near.length > 0 ? near : world.terrain).map(extent);
  const x0 = Math.min(...boxes.map((b) => b[0]));
  const z0 = Math.min(...boxes.map((b) => b[1]));
  const x1 = Math.max(...boxes.map((b) => b[2]));
  const z1 = Math.max(...boxes.map((b) => b[3]));
  const half = Math.max((x1 - x0) / 2, ((z1 - z0) / 2) * aspect);
  const camera = new THREE.OrthographicCamera(-half, half, half / aspect, -half / aspect, 1, 5000);
  camera.position.set((x0 + x1) / 2, 2000, (z0 + z1) / 2);
  camera.up.set(0, 0, -1);
  camera.lookAt((x0 + x1) / 2, 0, (z0 + z1) / 2);
  return camera;
}

export function mountPlainView(canvas, bytes, props, { onFrame, onReady }) {
  const started = performance.now();
  const world = parse_world(bytes, { pregrade: false });
  logLoadTime('parse(ride view)', performance.now() - started);
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: props.antialiasing, preserveDrawingBuffer: true, stencil: true });
  renderer.setPixelRatio((Math.min(window.devicePixelRatio || 1, 1.75) * Number(props.resolution)) / 100);
  renderer.setSize(canvas.clientWidth, canvas.clientHeight, false);
  const aspect = canvas.clientHeight > 0 ? canvas.clientWidth / canvas.clientHeight : 1;
  const scene = buildScene(world);
  const camera = props.camera === 'top' ? topCamera(world, aspect) : new THREE.PerspectiveCamera(58, aspect, 0.5, 20000);
  let distance = 0;
  const follow = () => {
    if (props.camera === 'top') return;
    const p = routePoint(world, props.loops ? wrap_world_distance(world, distance) : distance);
    camera.position.set(p.x - p.dx * 8, p.y + 3.5, p.z - p.dz * 8);
    camera.lookAt(p.x + p.dx * 20, p.y + 1, p.z + p.dz * 20);
  };
  const view = {
    renderer,
    scene,
    camera,
    world,
    hold: false,
    stopped: false,
    stop() {
      view.stopped = true;
      cancelAnimationFrame(frame);
      renderer.dispose();
    },
  };
  const draw = () => {
    follow();
    renderer.render(scene, camera);
    onFrame();
  };
  let frame = 0;
  const loop = () => {
    if (view.stopped) return;
    if (!view.hold) draw();
    frame = requestAnimationFrame(loop);
  };
  logLoadTime('mount(ride view)', performance.now() - started);
  draw();
  onReady(true);
  frame = requestAnimationFrame(loop);
  return {
    view,
    scene: { scene, world, camera },
    push(snapshot) {
      const self = snapshot?.riders?.find((r) => r.id === snapshot.self_id) ?? snapshot?.riders?.[0];
      if (typeof self?.distance_m === 'number') distance = self.distance_m;
    },
  };
}
