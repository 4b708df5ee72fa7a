// The street lamp catalogue: eleven models by a lamp prop's variant, each put together once from
// the primitives and kept. Local +x is the way a lamp faces: its arms reach out along it.

import { LampShape } from './primitives.js';

export const LAMP_MODELS = Object.freeze(['swan_neck', 'twin_arm', 'ladder_column', 'aufsatz', 'whip_mast', 'mast', 'candelabre', 'champs_elysees', 'lyre', 'bouquet', 'park_acorn']);

const rgb = (hex) => [((hex >> 16) & 255) / 255, ((hex >> 8) & 255) / 255, (hex & 255) / 255];
export const LAMP_COLOURS = Object.freeze({ green: rgb(0x2f3b36), grey: rgb(0x8b9197), brown: rgb(0x3a3229), black: rgb(0x1c1e1f), gilt: rgb(0xb8923a) });

const { green, grey, brown, black, gilt } = LAMP_COLOURS;

// A turned post: a base, a tapering shaft to `top` and a small capital.
function post(s, top, base, shaft, colour) {
  s.lathe([[0, base], [0.3, base], [0.45, 0.7 * base], [1.2, 1.3 * shaft], [top - 0.15, shaft], [top - 0.08, 1.4 * shaft], [top, shaft]], colour);
}

// Each model's shape, its top (m) as its form gives it.
const BUILDERS = {
  swan_neck: {
    top: 7.95,
    build(s) {
      post(s, 6.4, 0.17, 0.075, green);
      s.lathe([[1.2, 0.11], [1.3, 0.11]], gilt);
      s.path([[0, 6.3, 0], [0.12, 7.3, 0], [0.4, 7.85, 0], [0.75, 7.95 - 0.03, 0], [1.15, 7.75, 0], [1.45, 7.45, 0], [1.45, 7.3, 0]], 0.07, green);
      s.path([[0, 5.8, 0], [0.35, 6.7, 0], [0.8, 7.3, 0], [1.15, 7.6, 0]], 0.035, green);
      s.pendant(1.45, 7.3, 0, 0.27, 0.6, green);
    },
  },
  twin_arm: {
    top: 8.4,
    build(s) {
      s.lathe([[0, 0.22], [0.5, 0.2], [0.7, 0.14], [6, 0.09], [8.4, 0.06]], green);
      for (const side of [1, -1]) {
        s.bar([0, 7.05, 0], [1.45 * side, 7.05, 0], 0.07, green);
        for (const out of [0.85, 1.4]) {
          const x = out * side;
          s.bar([x, 7.05, 0], [x, 6.98, 0], 0.03, green, 4);
          s.lathe([[6.98, 0.13], [7.02, 0]], green, { x });
          s.lathe([[6.38, 0.11], [6.98, 0.11]], 'glass', { x });
          s.lathe([[6.32, 0], [6.38, 0.12]], green, { x });
          s.heads.push([x, 6.68, 0]);
        }
      }
    },
  },
  ladder_column: {
    top: 3.97,
    build(s) {
      s.column(3, 0.17, 0.065, green);
      s.bar([-0.32, 2.6, 0], [0.32, 2.6, 0], 0.04, green);
      s.lantern(3.05, 0.2, 0.5, green);
    },
  },
  aufsatz: {
    top: 4.65,
    build(s) {
      post(s, 3.9, 0.12, 0.05, green);
      s.lathe([[3.9, 0.06], [3.98, 0.08]], green);
      s.bell(3.98, 0.22, 0.55, green);
    },
  },
  whip_mast: {
    top: 7.45,
    build(s) {
      s.lathe([[0, 0.12], [0.6, 0.1], [5.6, 0.07]], green);
      s.path([[0, 5.6, 0], [0.15, 6.5, 0], [0.55, 7.15, 0], [1.1, 7.42, 0], [1.6, 7.45 - 0.03, 0]], 0.12, green);
      s.flatHead(1.6, 7.3, 0, 1.4, 0.34, 0.12, green);
    },
  },
  mast: {
    top: 8.07,
    build(s) {
      s.lathe([[0, 0.11], [0.5, 0.09], [7.9, 0.055]], grey);
      s.bar([0, 7.85, 0], [0.55, 7.98, 0], 0.06, grey);
      s.flatHead(0.8, 7.95, 0, 0.7, 0.3, 0.12, grey);
    },
  },
  candelabre: {
    top: 3.94,
    build(s) {
      s.column(3.05, 0.2, 0.08, brown);
      s.bar([-0.3, 2.55, 0], [0.3, 2.55, 0], 0.04, brown);
      s.lantern(3.1, 0.21, 0.42, brown);
    },
  },
  champs_elysees: {
    top: 5.0,
    build(s) {
      s.column(3.8, 0.22, 0.09, brown);
      s.lathe([[1.0, 0.15], [1.1, 0.15]], gilt);
      s.lantern(3.86, 0.27, 0.55, brown, { finial: gilt });
    },
  },
  lyre: {
    top: 5.42,
    build(s) {
      s.column(4.3, 0.2, 0.08, brown);
      for (const side of [1, -1]) {
        s.path([[0.04 * side, 4.3, 0], [0.32 * side, 4.55, 0], [0.42 * side, 4.95, 0], [0.3 * side, 5.3, 0], [0.05 * side, 5.4, 0]], 0.04, brown);
        s.lathe([[4.75, 0.03], [4.8, 0]], brown, { x: 0.43 * side, n: 6 });
      }
      s.pendant(0, 5.4, 0, 0.2, 0.42, brown);
    },
  },
  bouquet: {
    top: 5.46,
    build(s) {
      s.column(4.45, 0.2, 0.08, brown);
      for (const side of [1, -1]) {
        s.arc([0, 3.35, 0], [0.85 * side, 3.56, 0], 0.16, 0.05, brown);
        s.lantern(3.62, 0.15, 0.34, brown, { x: 0.85 * side });
      }
      s.lantern(4.5, 0.18, 0.4, brown, { finial: gilt });
    },
  },
  park_acorn: {
    top: 3.2,
    build(s) {
      s.lathe([[0, 0.13], [0.3, 0.12], [0.4, 0.07], [2.55, 0.05], [2.6, 0.075], [2.64, 0.06]], black);
      for (let i = 0; i < 8; i++) {
        const a = (i / 8) * 2 * Math.PI;
        s.bar([0.1 * Math.cos(a), 0.34, -0.1 * Math.sin(a)], [0.065 * Math.cos(a), 0.96, -0.065 * Math.sin(a)], 0.016, black, 4);
      }
      const globe = [[2.64, 0.06], [2.7, 0.14], [2.8, 0.175], [2.9, 0.165], [2.97, 0.13], [3.02, 0.08]];
      s.lathe(globe, 'glass', { n: 10 });
      for (let i = 0; i < 4; i++) {
        const a = (i / 4) * 2 * Math.PI + Math.PI / 4;
        const at = ([h, r]) => [(r + 0.012) * Math.cos(a), h, -(r + 0.012) * Math.sin(a)];
        s.path(globe.map(at), 0.016, black, 4);
      }
      s.lathe([[3.02, 0.1], [3.06, 0.11], [3.12, 0.07], [3.18, 0.03], [3.2, 0]], black);
      s.heads.push([0, 2.83, 0]);
    },
  },
};

// A lamp model: { name, metal (positions), colours, glass (positions), top, heads: [[x, y, z]] }.
const built = new Map();

export function lampModel(name) {
  if (!Object.hasOwn(BUILDERS, name)) return null;
  let model = built.get(name);
  if (!model) {
    const shape = new LampShape();
    BUILDERS[name].build(shape);
    model = Object.freeze({ name, metal: Float32Array.from(shape.metal), colours: Float32Array.from(shape.colours), glass: Float32Array.from(shape.glass), top: BUILDERS[name].top, heads: Object.freeze(shape.heads.map((h) => Object.freeze(h))) });
    built.set(name, model);
  }
  return model;
}

// The model of a lamp prop's variant, or null for one outside the catalogue.
export function lampModelOf(variant) {
  return Number.isInteger(variant) && variant >= 0 && variant < LAMP_MODELS.length ? lampModel(LAMP_MODELS[variant]) : null;
}

// How many models were built so far (each once).
export const builtLampModels = () => built.size;

// For the bench: every model built afresh.
export function rebuildLampModels() {
  built.clear();
  return LAMP_MODELS.map(lampModel);
}
