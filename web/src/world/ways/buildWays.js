// The ways of a world as meshes in the scene's group "ways": every drawn way's ribbon by band and
// layer, kerbs, centre dashes and bus lanes, junction fills, paved squares, invented roads and
// bridge decks; the route's own ways above all in the route's materials.

import * as THREE from 'three';
import { world_bridges, world_route, world_ways } from '../build/layout.js';
import { height_lookup } from '../build/tileSurface.js';
import { way_band } from '../build/wayEdgeIndex.js';
import { addBridgeRun } from './bridges.js';
import { junctionOutlines, wayEnds, wayNodes } from './ends.js';
import { addJunctionFill, addSquare, alongNear, headOnBusLanes, readSquares } from './fills.js';
import { inventedDashSpans, inventedWay, isPlaza } from './invented.js';
import { addBusLanes, addDashes, busLaneRun, dashSpans, insideAny, overlapsAny, wayIsMarked } from './markings.js';
import { BANDS, RED_TINT, TUNNEL_TINT, WayMaterials } from './materials.js';
import { WayMeshData, wayRibbon } from './ribbon.js';

export const WAY_PARTS = Object.freeze(['kerb', 'foot', 'foot junction', 'cycle', 'cycle junction', 'service', 'service junction', 'resi', 'resi markings', 'resi junction', 'carriage', 'carriage markings', 'carriage junction']);
export const ROUTE_ORDER = 1000;
export const SQUARE_ORDER = 1001;
export const ROUTE_MARKINGS_ORDER = 1002;
export const KERB_PADDING_M = 0.35;
export const SURFACE_CODES = Object.freeze({ none: 0, asphalt: 1, gravel: 2, cobbles: 3, tunnel: 4, junction: 5, kerbed: 6 });
const KERB_BANDS = new Set(['carriage', 'resi', 'service']);
const PLAIN = [1, 1, 1];
// Route legs end on whole centimetres: a way's remnant shorter than this is the route's.
const ARC_SLACK_M = 0.02;

// The render order of a way part at a layer; layers beyond −8 and 7 draw as those.
export function wayOrder(layer, part) {
  const index = WAY_PARTS.indexOf(part);
  if (index < 0) throw new Error(`no way part is called ${part}`);
  return 2 + (Math.min(7, Math.max(-8, Math.round(layer))) + 8) * 13 + index;
}

export const drawsKerbRibbon = (band) => KERB_BANDS.has(band);

const bandRank = (band) => BANDS.indexOf(band);
const markingsPart = (band) => (band === 'carriage' ? 'carriage markings' : 'resi markings');

// The plan's meshes by key, each { key, role, material (a WayMaterials path), order, data }.
class Plan {
  constructor() {
    this.meshes = new Map();
  }

  mesh(key, role, material, order) {
    let entry = this.meshes.get(key);
    if (!entry) this.meshes.set(key, (entry = { key, role, material, order, data: new WayMeshData() }));
    return entry.data;
  }

  band(band, layer) {
    return this.mesh(`${band}:${layer}`, 'band', `band:${band}`, wayOrder(layer, band));
  }

  kerb(layer) {
    return this.mesh(`kerb:${layer}`, 'kerb', 'kerb', wayOrder(layer, 'kerb'));
  }

  markings(band, layer) {
    return this.mesh(`${markingsPart(band)}:${layer}`, 'marking', 'marking', wayOrder(layer, markingsPart(band)));
  }

  busLanes(band, layer) {
    return this.mesh(`bus lanes:${layer}:${markingsPart(band)}`, 'busLane', 'busLane', wayOrder(layer, markingsPart(band)));
  }

  route(band) {
    return band === 'foot' || band === 'cycle' ? this.mesh('route path', 'route', 'route:path', ROUTE_ORDER) : this.mesh('route', 'route', 'route:road', ROUTE_ORDER);
  }

  routeMarkings() {
    return this.mesh('route markings', 'marking', 'route:markings', ROUTE_MARKINGS_ORDER);
  }

  routeBusLanes() {
    return this.mesh('route bus lanes', 'busLane', 'busLane', ROUTE_MARKINGS_ORDER);
  }
}

// The route's stretches over each way: way id → [{ stretch, from, to }] in the way's metres.
function routeArcs(stretches) {
  const arcs = new Map();
  for (const st of stretches) {
    if (st.way === undefined || st.gap) continue;
    if (!arcs.has(st.way)) arcs.set(st.way, []);
    arcs.get(st.way).push({ stretch: st, from: st.from_arc_m, to: st.to_arc_m });
  }
  return arcs;
}

// A way's metres as route metres on one of its stretches.
const routeMetres = (arc, d) => (arc.stretch.reversed ? arc.stretch.from_m + (arc.stretch.to_arc_m - d) : arc.stretch.from_m + (d - arc.stretch.from_arc_m));

// Whether the route is marked at route distance d, as its stretches' marked spans say.
export function routeMarkedAt(stretches, d) {
  for (const st of stretches) if (d >= st.from_m && d <= st.to_m) return insideAny(d, st.marked ?? []);
  return false;
}

function pavedOver(world) {
  const ids = new Set();
  for (const chunk of world.pavements ?? []) for (const id of chunk.paved_ways ?? []) ids.add(id);
  return ids;
}

// Everything the ways draw, as mesh data, from the world's readers. options: heightAt (terrain
// height or null; the world's terrain by default), loops.
export function planWays(world, { heightAt = height_lookup(world.terrain), loops = false } = {}) {
  const plan = new Plan();
  const { ways, byId } = world_ways(world);
  const stretches = world_route(world);
  const arcsOf = routeArcs(stretches);
  const paved = pavedOver(world);
  const walking = world.pavement_source === 'walking_level';
  const junctions = junctionOutlines(world);
  const nodes = wayNodes(ways);
  const drawn = [];
  const endsOf = new Map();

  for (const way of ways) {
    const arcs = arcsOf.get(way.id) ?? [];
    const onRoute = arcs.length > 0;
    if (way.cls === 'crossing' || way.cls === 'crossing_unmarked') continue;
    if (!onRoute && (way.tunnel || way.floating || way.cls === 'driveway' || paved.has(way.id))) continue;
    if (!onRoute && walking && way.inPaving) continue;
    drawn.push(way);
    endsOf.set(way.id, wayEnds(way, { junctions, nodes }));
  }
  // Whether another drawn way with a bus lane passes the end's node or meets at its junction.
  const laned = (w, way) => w !== undefined && w !== way && w.busLanes.length > 0 && endsOf.has(w.id);
  const otherBusLaneAt = (way, end) => (nodes.get(end.node) ?? []).some(({ way: w }) => laned(w, way)) || [...(end.junction?.ways ?? [])].some((id) => laned(byId.get(id), way));

  for (const way of drawn) drawWay(plan, way, { heightAt, arcs: arcsOf.get(way.id) ?? [], ends: endsOf.get(way.id), stretches, otherBusLaneAt });

  drawJunctions(plan, junctions, drawn, arcsOf);
  const squares = readSquares(world);
  if (squares.length > 0) {
    const surface = plan.mesh('squares', 'route', 'route:road', SQUARE_ORDER);
    const zebras = plan.mesh('zebras', 'marking', 'route:markings', ROUTE_MARKINGS_ORDER);
    const ground = (x, z) => heightAt(x, z) ?? null;
    for (const square of squares) addSquare(surface, zebras, square, ground);
  }
  drawInvented(plan, world, stretches, { heightAt, loops });
  const bridges = plan.mesh('bridges', 'bridge', 'bridge', 0);
  const drawnIds = new Set(drawn.map((w) => w.id));
  for (const bridge of world_bridges(world)) for (const run of bridge.runs) if (drawnIds.has(run.way.id)) addBridgeRun(bridges, run.way, run, { heightAt });
  return plan;
}

function drawWay(plan, way, { heightAt, arcs, ends, stretches, otherBusLaneAt }) {
  const band = way_band(way.cls);
  const layer = Math.round(way.layer);
  const length = way.along[way.along.length - 1];
  const cut = [...way.deleted, ...way.kerbed, ...way.unseen];
  const onRouteAt = (d) => arcs.some((a) => d >= a.from - ARC_SLACK_M && d <= a.to + ARC_SLACK_M);
  const ownOnly = way.tunnel || way.floating || way.cls === 'driveway';
  const base = SURFACE_CODES[way.surface ?? 'none'];
  const surfaceAt = (d) => (insideAny(d, way.tunnels) ? SURFACE_CODES.tunnel : base);
  const tintAt = (d) => (insideAny(d, way.tunnels) ? TUNNEL_TINT : way.redSurface ? RED_TINT : PLAIN);
  const breaks = [...cut, ...way.tunnels, ...arcs.map((a) => [a.from, a.to])].flat();
  const ribbon = (out, keep, extra = {}) => wayRibbon(out, way, { heightAt, ends, keep, breaks, surfaceAt, tintAt, ...extra });
  const kerbs = drawsKerbRibbon(band);

  // The route's part.
  if (arcs.length > 0) {
    const keep = (d) => onRouteAt(d) && !insideAny(d, cut);
    ribbon(plan.route(band), keep);
    if (kerbs) ribbon(plan.kerb(layer), keep, { padding: KERB_PADDING_M, joints: false, surfaceAt: () => SURFACE_CODES.kerbed });
    const marked = (a, b) => {
      const arc = arcs.find((x) => a >= x.from && b <= x.to);
      return arc !== undefined && routeMarkedAt(stretches, routeMetres(arc, (a + b) / 2));
    };
    addDashes(plan.routeMarkings(), way, dashSpans(length).filter(([a, b]) => marked(a, b) && !overlapsAny(a, b, cut)), { heightAt, surface: base });
    if (way.busLanes.length > 0 && way.deleted.length === 0) {
      const run = busLaneRun(length, ends, ends.map((e) => otherBusLaneAt(way, e)));
      addBusLanes(plan.routeBusLanes(), plan.routeMarkings(), way, run, { heightAt, keep: (d) => onRouteAt(d) && !insideAny(d, cut), redTint: RED_TINT, surface: base });
    }
  }
  if (ownOnly) return;

  // The rest of the way in its band.
  const keep = (d) => !onRouteAt(d) && !insideAny(d, cut);
  if (arcs.some((a) => a.from <= ARC_SLACK_M && a.to >= length - ARC_SLACK_M)) return;
  ribbon(plan.band(band, layer), keep);
  if (kerbs) ribbon(plan.kerb(layer), keep, { padding: KERB_PADDING_M, joints: false, surfaceAt: () => SURFACE_CODES.kerbed });
  if (wayIsMarked(way, band)) addDashes(plan.markings(band, layer), way, dashSpans(length).filter(([a, b]) => !overlapsAny(a, b, cut) && !arcs.some((x) => a < x.to && b > x.from)), { heightAt, surface: base });
  if (way.busLanes.length > 0) {
    const run = busLaneRun(length, ends, ends.map((e) => otherBusLaneAt(way, e)));
    addBusLanes(plan.busLanes(band, layer), plan.markings(band, layer), way, run, { heightAt, keep, redTint: RED_TINT, surface: base });
  }
}

// Each junction polygon filled in the highest band meeting there, or in the route's material
// where the route passes; two bus-lane ways meeting head on leave theirs open.
function drawJunctions(plan, junctions, drawn, arcsOf) {
  for (const j of junctions) {
    const meeting = drawn.filter((w) => (j.ways ? j.ways.has(w.id) : w.points.some((p) => Math.hypot(p.x - j.centre.x, p.z - j.centre.z) < 1)));
    if (meeting.length === 0) continue;
    if (headOnBusLanes(meeting, j.centre)) continue;
    const top = meeting.reduce((a, w) => (bandRank(way_band(w.cls)) > bandRank(way_band(a.cls)) ? w : a));
    const band = way_band(top.cls);
    const layer = Math.round(top.layer);
    const order = wayOrder(layer, `${band} junction`);
    const routeWay = meeting.find((w) => (arcsOf.get(w.id) ?? []).some((a) => {
      const d = alongNear(w, j.centre.x, j.centre.z);
      return d >= a.from - 1 && d <= a.to + 1;
    }));
    const tint = meeting.filter((w) => w.redSurface).length >= 2 ? RED_TINT : PLAIN;
    let out;
    if (routeWay) {
      const path = ['foot', 'cycle'].includes(way_band(routeWay.cls));
      out = plan.mesh(`route ${band} junction:${layer}`, 'junction', path ? 'route:path' : 'route:road', order);
    } else {
      out = plan.mesh(`${band} junction:${layer}`, 'junction', `junction:${band}`, order);
    }
    addJunctionFill(out, j, tint);
  }
}

// The route's invented roads: plazas plain, roads with kerbs and the route's dashes.
function drawInvented(plan, world, stretches, { heightAt, loops }) {
  for (const st of stretches) {
    for (const piece of st.invented_road ?? []) {
      if (!(piece.to_m > piece.from_m)) continue;
      const way = inventedWay(world, piece.from_m, piece.to_m, { surface: piece.surface ?? null, loops });
      if (way.points.length < 2) continue;
      const surface = SURFACE_CODES[piece.surface ?? 'asphalt'] ?? SURFACE_CODES.asphalt;
      wayRibbon(plan.route('carriage'), way, { heightAt, surfaceAt: () => surface });
      if (isPlaza(piece)) continue;
      wayRibbon(plan.kerb(0), way, { heightAt, padding: KERB_PADDING_M, joints: false, surfaceAt: () => SURFACE_CODES.kerbed });
      const spans = inventedDashSpans(piece.from_m, piece.to_m).filter(([a, b]) => routeMarkedAt(stretches, (a + b) / 2));
      addDashes(plan.routeMarkings(), way, spans, { heightAt, surface });
    }
  }
}

// The plan's mesh data as a geometry with the ribbon attributes.
export function wayGeometry(data) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(data.positions, 3));
  geometry.setAttribute('color', new THREE.Float32BufferAttribute(data.tints, 3));
  geometry.setAttribute('along', new THREE.Float32BufferAttribute(data.along, 1));
  geometry.setAttribute('across', new THREE.Float32BufferAttribute(data.across, 1));
  geometry.setAttribute('halfWidth', new THREE.Float32BufferAttribute(data.halfWidths, 1));
  geometry.setAttribute('surface', new THREE.Float32BufferAttribute(data.surfaces, 1));
  geometry.setIndex(data.vertexCount > 65535 ? new THREE.Uint32BufferAttribute(data.indices, 1) : new THREE.Uint16BufferAttribute(data.indices, 1));
  geometry.computeVertexNormals();
  geometry.computeBoundingSphere();
  return geometry;
}

// The scene's ways: the materials (made once, recoloured with each look) and the meshes.
export class SceneWays {
  constructor(scene) {
    this.scene = scene;
    this.materials = new WayMaterials();
    this.meshes = [];
    scene.recolourOnLook((look) => this.materials.recolour(look));
  }

  build() {
    this.clear();
    const plan = planWays(this.scene.world ?? {}, { loops: this.scene.loops });
    for (const entry of plan.meshes.values()) {
      if (entry.data.triangleCount === 0) continue;
      const mesh = new THREE.Mesh(wayGeometry(entry.data), this.materials.get(entry.material));
      mesh.name = `ways:${entry.key}`;
      mesh.renderOrder = entry.order;
      mesh.receiveShadow = true;
      mesh.castShadow = entry.role === 'bridge';
      mesh.userData.role = entry.role;
      mesh.matrixAutoUpdate = false;
      mesh.updateMatrix();
      this.scene.add('ways', mesh);
      this.meshes.push(mesh);
    }
    this.scene.streamer.dropWayEdges();
  }

  clear() {
    for (const mesh of this.meshes) {
      mesh.removeFromParent();
      mesh.geometry.dispose();
    }
    this.meshes = [];
  }

  dispose() {
    this.clear();
    this.materials.dispose();
  }
}

export const WAYS_STEP = Object.freeze({
  name: 'ways',
  build(scene) {
    scene.buildWays();
  },
  dispose(scene) {
    scene.ways?.dispose();
  },
});
