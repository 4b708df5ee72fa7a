// The rider flipbook of the hub's rider card: 24 frames of the rider pedalling in the worn kit,
// baked off screen, again only when its key changes, never in a ride or before the page loaded;
// a newer request discards an older bake.

import * as THREE from 'three';
import { avatarBundle, wantsRichBike, wantsRichBody } from './bundle.js';
import { createAvatar } from './avatar.js';

export const FLIPBOOK_FRAMES = 24;
export const FLIPBOOK_FRAME_PX = Object.freeze([120, 150]);

// What a bake depends on: the palette, the level and whether the bike is rich.
export function flipbookKey(palette, level, richBike) {
  const colours = Object.keys(palette).sort().map((k) => `${k}=${palette[k]}`).join(',');
  return `${colours}|${level}|${richBike ? 'rich-bike' : 'bike'}`;
}

// The level a flipbook is drawn at: far on a low-power device, else near, rich when allowed.
export function flipbookLevel(buildingDetail, lowPower) {
  if (lowPower && !wantsRichBody(buildingDetail, lowPower)) return 'far';
  return wantsRichBody(buildingDetail, lowPower) ? 'rich' : 'near';
}

// bake({ palette, level, richBike }) → a flipbook or null; riding() says whether a ride runs;
// loaded is a promise of the page having loaded.
export function createFlipbook({ bake, riding = () => false, loaded = Promise.resolve() }) {
  let current = { key: null, book: null };
  let pending = null;
  let serial = 0;
  let bakes = 0;
  const listeners = new Set();
  const book = {
    get current() {
      return current.book;
    },
    get bakes() {
      return bakes;
    },
    // Asks for the flipbook of a palette; answers the book drawn for the newest request.
    async request({ palette, level, richBike = false }) {
      const key = flipbookKey(palette, level, richBike);
      if (key === current.key) return current.book;
      if (key === pending?.key) return pending.promise;
      const mine = (serial += 1);
      const run = async () => {
        await loaded;
        if (mine !== serial) return pending?.promise ?? current.book;
        if (riding()) {
          pending = null;
          return current.book;
        }
        bakes += 1;
        const made = await bake({ palette, level, richBike });
        if (mine !== serial) return pending?.promise ?? current.book;
        pending = null;
        current = { key, book: made };
        for (const l of listeners) l(made);
        return made;
      };
      pending = { key, promise: run() };
      return pending.promise;
    },
    subscribe(listener) {
      listeners.add(listener);
      listener(current.book);
      return () => listeners.delete(listener);
    },
  };
  return book;
}

function offscreenRenderer(w, h) {
  const canvas = document.createElement('canvas');
  const renderer = new THREE.WebGLRenderer({ canvas, alpha: true, antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(w, h, false);
  return renderer;
}

// Bakes the frames with an off-screen renderer: the avatar on the bundle, a camera from the front
// left three-quarter, each frame a 24th of a crank turn on. Answers { url, frames, width, height }.
export function createFlipbookBaker({ bundle = avatarBundle(), log = (line) => console.warn(line), size = FLIPBOOK_FRAME_PX } = {}) {
  const [w, h] = size;
  // One renderer for every bake, so its programs are compiled once.
  let renderer = null;
  return async function bake({ palette, level, richBike }) {
    try {
      const b = await bundle.attach();
      let richBody = null;
      let lvl = level;
      if (level === 'rich') {
        try {
          richBody = await bundle.loadRichBody();
        } catch {
          log('the rich rider did not load; the rider flipbook is drawn near');
        }
        lvl = 'near';
      }
      const bike = await bundle.loadBike(palette.bike ?? 'race', richBike);
      if (bike.model !== (palette.bike ?? 'race')) log("the rider's bike did not load; the rider flipbook is drawn on the race bike");
      const avatar = createAvatar({ bundle: b, palette, bike, richBody, atlasPx: 512, name: 'flipbook-rider' });
      await avatar.ready;
      renderer ??= offscreenRenderer(w, h);
      try {
        const scene = new THREE.Scene();
        scene.add(new THREE.HemisphereLight('#dfe9f3', '#4a4a40', 1.3));
        const sun = new THREE.DirectionalLight('#fff3e0', 2.4);
        sun.position.set(6, 12, 8);
        scene.add(sun, avatar.root);
        const camera = new THREE.PerspectiveCamera(30, w / h, 0.05, 20);
        camera.position.set(-3.2, 1.4, 2.4);
        camera.lookAt(0, 0.8, 0.1);
        avatar.show(lvl);
        const strip = document.createElement('canvas');
        strip.width = w * FLIPBOOK_FRAMES;
        strip.height = h;
        const g = strip.getContext('2d');
        const dt = 60 / 90 / FLIPBOOK_FRAMES;
        for (let i = 0; i < FLIPBOOK_FRAMES; i += 1) {
          avatar.pose(90, i === 0 ? 0 : dt, i * dt * 8, { speed_ms: 8, power_w: 180 });
          renderer.render(scene, camera);
          g.drawImage(renderer.domElement, i * w, 0);
        }
        const blob = await new Promise((resolve) => strip.toBlob(resolve, 'image/png'));
        if (!blob) throw new Error('no picture');
        return { url: URL.createObjectURL(blob), frames: FLIPBOOK_FRAMES, width: w, height: h };
      } finally {
        avatar.dispose();
      }
    } catch {
      log('the rider flipbook could not be baked');
      return null;
    }
  };
}

let pageBook = null;
// The page's one flipbook, baked after the page's load and never while a ride runs.
export function pageFlipbook(riding) {
  const loaded = document.readyState === 'complete' ? Promise.resolve() : new Promise((r) => window.addEventListener('load', () => r(), { once: true }));
  pageBook ??= createFlipbook({ bake: createFlipbookBaker(), riding, loaded });
  return pageBook;
}
