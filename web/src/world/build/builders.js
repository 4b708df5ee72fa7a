// The registry the build worker takes its builders from. Each job type's builder and the world
// context's parts (road model, quay step, way-edge index, vernacular packs, chunk builders) are
// registered by the modules that make them; a test registers small builders of its own.

const PARTS = ['road', 'quayStep', 'wayEdgeIndex', 'vernacularPack', 'chunkBuilder', 'chunkDelivery', 'defaultFlatWidths', 'packTextures'];

export class BuilderRegistry {
  constructor() {
    this.jobs = new Map();
    this.parts = new Map();
  }

  // A job type's builder: (context, request) → delivery, or undefined when there is nothing to build.
  job(type, build) {
    this.jobs.set(type, build);
    return this;
  }

  // One of the context's parts:
  //   road (world) → road model            quayStep (world) → quay step    wayEdgeIndex (world) → index
  //   vernacularPack (key) → pack or null  chunkBuilder ({ world, pack, detail, landmarks, drawUnseen }) → builder
  //   chunkDelivery (builder, state, meshes, finaliseMs) → delivery         defaultFlatWidths () → widths
  //   packTextures (pack) → the pack's painted pictures, or null
  provide(name, make) {
    if (!PARTS.includes(name)) throw new Error(`the build worker has no part called ${name}`);
    this.parts.set(name, make);
    return this;
  }

  has(name) {
    return this.parts.has(name);
  }

  builderOf(type) {
    const build = this.jobs.get(type);
    if (!build) throw new Error(`this build has no ${type} builder`);
    return build;
  }

  part(name) {
    const make = this.parts.get(name);
    if (!make) throw new Error(`this build has no ${name}`);
    return make;
  }
}

// The registry the worker entry serves from.
export const builders = new BuilderRegistry();
