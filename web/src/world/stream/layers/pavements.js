// Pavements: one square of the pavement grid at a time, after the paving textures they sample.

import * as THREE from 'three';
import { jobKey } from '../../build/client.js';
import { geometryOf } from '../geometry.js';
import { wantedPavements } from '../wanted.js';

export const PAVING_TEXTURE_SIZE = 256;

function plainPavementMaterial() {
  return new THREE.MeshLambertMaterial({ color: 0x9a9690, name: 'pavement-plain' });
}

export class PavementLayer {
  name = 'pavements';
  types = ['pavement', 'paving-textures'];
  drawn = new Map();
  onePerPass = true;
  emptyArrival = true;
  uploads = true;
  uploadsHere = true;

  constructor(streamer) {
    this.s = streamer;
    this.textures = null;
    this.texturesOwed = false;
  }

  active() {
    return (this.s.world.pavements ?? []).length > 0;
  }

  wanted({ point }) {
    return wantedPavements(this.s.world, point);
  }

  keyOf(result) {
    return result.key.slice('pavement:'.length);
  }

  request(record) {
    const request = { chunk_x: record.chunk_x, chunk_z: record.chunk_z, tile: record.tile ?? 0, layers: this.textures?.layers ?? [] };
    if (this.s.scene.drawUnseen !== true) request.seenOnly = true;
    return request;
  }

  job(square) {
    return { type: 'pavement', request: this.request(square.record) };
  }

  // Only an error goes quietly: the square is built here.
  failed() {
    return null;
  }

  build(square) {
    const delivery = this.s.build('pavement', this.request(square.record));
    if (!delivery) this.install(square, null);
    return delivery ?? null;
  }

  // The paving textures come first: squares ask for their layers.
  prepare() {
    const { s } = this;
    const laid = (s.world.pavements ?? []).some((r) => (r.paving_table ?? []).length > 0);
    if (!laid || this.held.wanted.length === 0 || this.textures !== null) return true;
    if (!this.texturesOwed) {
      this.texturesOwed = true;
      const request = this.texturesRequest();
      if (s.hasWorker) s.service.request(jobKey('paving-textures', request), { type: 'paving-textures', request });
    }
    if (!s.hasWorker) this.texturesHere();
    return !this.texturesOwed;
  }

  texturesRequest() {
    return { ids: this.pavingIds(), vernacular: this.s.scene.vernacular, size: PAVING_TEXTURE_SIZE };
  }

  arrive(result) {
    if (result.job.type !== 'paving-textures') return false;
    if (result.job.request.size !== PAVING_TEXTURE_SIZE) return true;
    if (result.error !== undefined || !result.delivery) this.texturesHere();
    else this.installTextures(result.delivery);
    return true;
  }

  pavingIds() {
    const { world } = this.s;
    const ids = new Set();
    for (const record of world.pavements ?? []) for (const id of record.paving_table ?? []) ids.add(id);
    if (world.paving_default) ids.add(world.paving_default);
    return [...ids];
  }

  texturesHere() {
    this.installTextures(this.s.build('paving-textures', this.texturesRequest()) ?? null);
  }

  installTextures(delivery) {
    this.texturesOwed = false;
    this.textures = delivery ? { delivery, layers: Object.entries(delivery.layerOf ?? {}) } : { delivery: null, layers: [] };
    if (delivery) this.s.scene.run('installPavingTextures', delivery);
  }

  material(apron) {
    const { scene, materials } = this.s;
    if (scene.ground) return scene.ground.pavementMaterial(apron);
    if (!materials.has('pavement')) materials.set('pavement', plainPavementMaterial());
    return materials.get('pavement');
  }

  install(square, delivery, uploaded = null) {
    const { key } = square;
    this.release(key);
    if (!delivery) {
      // Nothing to draw in that square.
      this.drawn.set(key, { meshes: [], uploaded: false });
      return;
    }
    const meshes = delivery.meshes.map((m, i) => {
      const apron = delivery.kinds?.[i] === 'apron';
      const mesh = new THREE.Mesh(uploaded ? uploaded[i] : geometryOf(m, delivery.spheres?.[i]), this.material(apron));
      mesh.name = apron ? 'pavement-apron' : 'pavement';
      mesh.castShadow = !apron;
      mesh.receiveShadow = true;
      mesh.userData.pavement = key;
      this.s.scene.add('pavements', mesh);
      return mesh;
    });
    this.drawn.set(key, { meshes, uploaded: uploaded !== null });
    this.s.installs += 1;
  }

  release(key) {
    const entry = this.drawn.get(key);
    if (!entry) return;
    for (const mesh of entry.meshes) {
      mesh.removeFromParent();
      if (entry.uploaded) this.s.uploader?.release(mesh.geometry);
      else mesh.geometry.dispose();
    }
    this.drawn.delete(key);
  }

  settledNear() {
    return !this.texturesOwed && !this.held.wanted.some((sq) => !this.drawn.has(sq.key));
  }

  dispose() {
    for (const key of [...this.drawn.keys()]) this.release(key);
  }
}
