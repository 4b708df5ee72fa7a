// The material slots of a world's buildings, made once from its vernacular pack and the world.
// Shared with the build worker (no three.js): a delivered mesh's slot number selects the view's
// material, so both sides must make the same index from the same inputs.

export const KIT_SLOTS = Object.freeze({
  stone: Object.freeze({ roughness: 0.95, metalness: 0 }),
  concrete: Object.freeze({ roughness: 0.95, metalness: 0 }),
  paint: Object.freeze({ roughness: 0.6, metalness: 0.2 }),
  iron: Object.freeze({ roughness: 0.6, metalness: 0.2, doubleSided: true }),
});

// Pages of the mural atlas, one landmark slot each.
export const MURAL_PAGES = 5;

const surfaceOf = (style) => (typeof style?.surface === 'string' ? style.surface : 'smooth');

// Every element an archetype names, with where it was named: cells (and their picks), runs,
// parts and balconies.
function archetypeElements(archetype) {
  const out = [];
  const push = (element, where) => {
    if (element && typeof element === 'object') out.push({ element, where });
  };
  for (const cell of archetype.cells ?? []) {
    push(cell.element, 'cell');
    for (const pick of cell.pick ?? []) push(pick, 'pick');
  }
  for (const run of archetype.runs ?? []) push(run.element, 'run');
  for (const part of archetype.parts ?? []) push(part.element ?? part, 'part');
  // A balcony's front is a railing unless it names an element of its own.
  for (const balcony of archetype.balconies ?? []) push(balcony.element ?? { kind: balcony.type ?? 'balcony', railing: true }, 'balcony');
  return out;
}

// The surface of a class's freestanding archetype: the class's own wall surface, else the
// surface of its first window style.
function classSurface(pack, facade) {
  if (typeof facade?.wallSurface === 'string') return facade.wallSurface;
  const styles = pack.windowStyles ?? [];
  const first = (facade?.windowStyles ?? []).find((i) => styles[i] !== undefined);
  return first === undefined ? null : surfaceOf(styles[first]);
}

export class MaterialSlotIndex {
  // pack: the vernacular pack record; world: the parsed world (its bridges and landmarks);
  // quayPieces: how many quay pieces the world's builder inputs hold.
  constructor(pack, world, quayPieces = 0, { muralPages = MURAL_PAGES } = {}) {
    this.slots = [];
    this.walls = {};
    this.styleWall = [];
    this.classWall = {};
    this.kits = {};
    this.landmarks = {};
    this.door = null;
    this.roof = null;
    this.glass = null;
    this.railing = null;
    this.ornament = null;
    this.zinc = null;
    this.signage = null;
    const p = pack ?? {};
    const styles = Array.isArray(p.windowStyles) ? p.windowStyles : [];
    const wall = (surface, style) => {
      if (this.walls[surface] === undefined) this.walls[surface] = this.add({ kind: 'wall', name: `wall-${surface}`, surface, style: style ?? { surface } });
      return this.walls[surface];
    };
    if (styles.length === 0) wall('smooth');
    for (const style of styles) wall(surfaceOf(style), style);
    this.styleWall = styles.map((style) => this.walls[surfaceOf(style)]);
    for (const [cls, facade] of Object.entries(p.facades ?? {})) {
      const surface = classSurface(p, facade);
      if (surface !== null) this.classWall[cls] = wall(surface, styles.find((s) => surfaceOf(s) === surface));
    }
    if (Array.isArray(p.doorStyles) && p.doorStyles.length > 0) this.door = this.add({ kind: 'door', name: 'door' });
    if (p.roofTile) this.roof = this.add({ kind: 'roof', name: 'roof' });
    this.glass = this.add({ kind: 'glass', name: 'glass' });
    const archetypes = Array.isArray(p.archetypes) ? p.archetypes : [];
    const elements = archetypes.flatMap(archetypeElements);
    // A role's surface may be one of a list.
    for (const archetype of archetypes) for (const s of archetype.surfaces ?? []) for (const surface of [].concat(s?.surface ?? [])) if (typeof surface === 'string' && surface !== 'ornament') wall(surface);
    for (const { element } of elements) if (typeof element.surface === 'string' && element.surface !== 'ornament') wall(element.surface);
    if (elements.some(({ element }) => element.railing === true)) this.railing = this.add({ kind: 'railing', name: 'railing' });
    if (elements.some(({ element, where }) => element.surface === 'ornament' && where !== 'run')) this.ornament = this.add({ kind: 'ornament', name: 'ornament' });
    if ((world?.bridges ?? []).length > 0 || quayPieces > 0) {
      for (const [name, kit] of Object.entries(KIT_SLOTS)) this.kits[name] = this.add({ kind: 'kit', name, kit, bridge: true });
    }
    if (p.zincSeams) this.zinc = this.add({ kind: 'zinc', name: 'zinc' });
    const signs = elements.some(({ element, where }) => where === 'cell' && element.signs === true) || archetypes.some((a) => (a.parts ?? []).some((part) => part.kind === 'flagship-arcade'));
    if (signs) this.signage = this.add({ kind: 'signage', name: 'signage' });
    if ((world?.landmarks ?? []).length > 0) {
      const names = ['wall', 'glass', 'jet', ...Array.from({ length: muralPages }, (_, n) => `mural-${n}`), 'paving', 'clear-glass', 'screen'];
      for (const name of names) this.landmarks[name] = this.add({ kind: 'landmark', name, landmark: true });
    }
  }

  add(slot) {
    this.slots.push({ ...slot, index: this.slots.length });
    return this.slots.length - 1;
  }

  get length() {
    return this.slots.length;
  }

  slot(index) {
    return this.slots[index] ?? null;
  }

  // The wall slot of a surface; the "smooth" slot (or slot 0) for one the index does not hold.
  wall(surface) {
    return this.walls[surface] ?? this.walls.smooth ?? 0;
  }

  // Plain data for the worker's messages and for comparing both sides.
  toJSON() {
    return { slots: this.slots, walls: this.walls, styleWall: this.styleWall, classWall: this.classWall, door: this.door, roof: this.roof, glass: this.glass, railing: this.railing, ornament: this.ornament, kits: this.kits, zinc: this.zinc, signage: this.signage, landmarks: this.landmarks };
  }
}

// The index of a pack and world; the chunk builder's and the view's are made by this one call.
export const materialSlotIndex = (pack, world, quayPieces = 0) => new MaterialSlotIndex(pack, world, quayPieces);
