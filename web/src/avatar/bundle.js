// The avatar bundle: the base models, the posing data and code, loaded once and handed to every
// host that draws avatars; the other bikes, the rich body and the robot load once, when wanted.

import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { createRig } from './posing/fitting.js';
import { createPoseTables } from './posing/baking.js';
import { readBikeMeasurements, readPosingBundle } from './posing/readers.js';
import poses from './posing/data/poses.json?raw';
import stopRules from './posing/data/stop-rules.json?raw';
import avatarSettings from './posing/data/avatar.json?raw';
import skeleton from './posing/data/skeleton.json?raw';
import hands from './posing/data/hands.json?raw';
import { createKitMaterials, richExtrasMaterial } from './kitMaterial.js';
import { BIKE_MODELS } from '../kit/catalogue.js';
import { CPU_PAINTING_ANISOTROPY } from '../core/painting.js';

const RICH_TEXTURES = Object.freeze([
  'skin-colour', 'skin-mask', 'hair-colour', 'hair-normal', 'brows', 'lashes', 'eye',
  'jersey-folds-seated', 'jersey-folds-standing', 'shorts-folds-seated', 'shorts-folds-standing',
]);
// Textures holding colours rather than data.
const COLOUR_TEXTURES = new Set(['skin-colour', 'hair-colour', 'eye']);

// Whether a host draws the rich body and the rich bike, from building detail and the device.
export function wantsRichBody(buildingDetail, lowPower) {
  if (buildingDetail === 'plain') return false;
  return lowPower ? buildingDetail === 'rich' : true;
}
export function wantsRichBike(buildingDetail) {
  return buildingDetail === 'rich';
}
// The jersey design size a host asks for: the kit room and the hub name theirs, others get 512.
export function designPx(host, lowPower) {
  if (host === 'kit-room' || host === 'hub') return lowPower ? 1024 : 2048;
  return 512;
}

// Pose tables that bake what was asked for a few at a time when the page is idle.
function bakedWhenIdle(tables) {
  const later = globalThis.requestIdleCallback ?? ((run) => setTimeout(() => run({ timeRemaining: () => 8 }), 16));
  let queued = false;
  const work = (deadline) => {
    queued = false;
    while (tables.pending > 0 && deadline.timeRemaining() > 2) tables.bakeNext();
    schedule();
  };
  const schedule = () => {
    if (queued || tables.pending === 0) return;
    queued = true;
    later(work);
  };
  return {
    get(model, key) {
      const table = tables.get(model, key);
      if (table === null) schedule();
      return table;
    },
    bakeNext: () => tables.bakeNext(),
    get pending() {
      return tables.pending;
    },
  };
}

async function fetchOk(fetcher, path) {
  let response;
  try {
    response = await fetcher(path);
  } catch (err) {
    throw new Error(`could not load ${path}: ${err?.message ?? err}`);
  }
  if (!response.ok) throw new Error(`could not load ${path}: ${response.status}`);
  return response;
}

// The kit's pictures are filtered across angles, except where the processor paints: there one
// bike frame filtered so took a draw of seconds, now and then, and held the page for as long.
export const TEXTURE_ANISOTROPY = 4;

// base: where avatar/ and kit/ are served; fetcher, decode and log stand in for fetch,
// createImageBitmap and console.warn.
export function createAvatarBundle({ base = '/', fetcher = (p) => fetch(p), decode = (blob) => createImageBitmap(blob), log = (line) => console.warn(line) } = {}) {
  const loader = new GLTFLoader();
  const url = (file) => `${base}${file}`;
  const once = new Map();
  const shared = (key, make) => {
    if (!once.has(key)) once.set(key, make());
    return once.get(key);
  };
  let anisotropy = TEXTURE_ANISOTROPY;
  const made = new Set();
  const model = (file) => shared(file, async () => {
    const path = url(`avatar/${file}`);
    const bytes = await (await fetchOk(fetcher, path)).arrayBuffer();
    const gltf = await loader.parseAsync(bytes, path);
    gltf.scene.name = file;
    return gltf.scene;
  });
  const text = (file) => shared(file, async () => (await fetchOk(fetcher, url(file))).text());
  const texture = (file, colour = true) => shared(file, async () => {
    const blob = await (await fetchOk(fetcher, url(file))).blob();
    const t = new THREE.Texture(await decode(blob));
    t.flipY = false;
    t.colorSpace = colour ? THREE.SRGBColorSpace : THREE.NoColorSpace;
    t.anisotropy = anisotropy;
    t.needsUpdate = true;
    made.add(t);
    return t;
  });

  const base_ = shared('bundle', async () => {
    const [bodyNear, bodyFar, raceNear, raceFar, raceText] = await Promise.all([
      model('body-near.glb'), model('body-far.glb'), model('bike-race.glb'), model('bike-race-far.glb'), text('avatar/bike-race.json'),
    ]);
    const posing = readPosingBundle({ poses, stopRules, avatar: avatarSettings, skeleton, hands, bikes: { race: raceText } });
    const rig = createRig(posing.skeleton, posing.avatar, posing.hands);
    const measurements = { ...posing.bikes };
    return {
      body: { near: bodyNear, far: bodyFar },
      bikes: { race: { model: 'race', near: raceNear, far: raceFar, rich: null, measurements: posing.bikes.race } },
      posing,
      rig,
      measurements,
      tables: bakedWhenIdle(createPoseTables(rig, posing.poses, measurements)),
      materials: createKitMaterials(),
      richExtras: (name, textures) => richExtrasMaterial(name, textures),
      texture,
      designTexture: (design, px = 512) => texture(`kit/designs/${design}-${px}.webp`),
      frameTextures: (finish, px = 512) => Promise.all([texture(`kit/frames/${finish}-${px}.webp`), texture(`kit/frames/${finish}-finish-${px}.webp`, false)]),
    };
  });

  const bundle = {
    // The core's word that the processor paints: the kit's pictures, made and to come, unfiltered.
    setPaintsOnCpu(on) {
      anisotropy = on === true ? CPU_PAINTING_ANISOTROPY : TEXTURE_ANISOTROPY;
      for (const t of made) {
        if (t.anisotropy === anisotropy) continue;
        t.anisotropy = anisotropy;
        t.needsUpdate = true;
      }
    },
    // Hands the bundle to a host once it is ready, or its failure.
    attach(host = {}) {
      return base_.then(
        (b) => {
          host.ready?.(b);
          return b;
        },
        (err) => {
          host.failed?.(err);
          throw err;
        },
      );
    },
    // A bike model's levels and measurements, one load per model; a failed model rides the race bike.
    loadBike(name, rich = false) {
      return base_.then(async (b) => {
        const bike = await (name === 'race' || !BIKE_MODELS.includes(name) ? Promise.resolve(b.bikes.race) : shared(`bike:${name}`, () => otherBike(b, name)));
        if (!rich) return bike;
        const richModel = await shared(`bike-rich:${bike.model}`, () => model(`bike-${bike.model}-rich.glb`).catch((err) => {
          log(err.message);
          return null;
        }));
        return { ...bike, rich: richModel };
      });
    },
    // The rich body with its textures and garments, once; a garments failure keeps the painted kit.
    loadRichBody() {
      return shared('rich', async () => {
        const [body, textures] = await Promise.all([
          model('body-rich.glb'),
          Promise.all(RICH_TEXTURES.map((n) => texture(`avatar/${n}.webp`, COLOUR_TEXTURES.has(n)))),
        ]);
        let garments = null;
        try {
          garments = await model('garments-rich.glb');
        } catch (err) {
          log(err.message);
          log('the garments did not load; the rich body is drawn in its painted kit');
        }
        return { body, garments, textures: Object.fromEntries(RICH_TEXTURES.map((n, i) => [n, textures[i]])) };
      });
    },
    // The pacer robot's two levels, once per page.
    loadRobot() {
      return shared('robot', async () => {
        const [near, far] = await Promise.all([model('robot-near.glb'), model('robot-far.glb')]);
        return { near, far };
      });
    },
  };

  async function otherBike(b, name) {
    const levels = [['near', `bike-${name}.glb`], ['far', `bike-${name}-far.glb`]];
    const loads = [...levels.map(([, f]) => model(f)), text(`avatar/bike-${name}.json`)];
    const settled = await Promise.allSettled(loads);
    const failed = settled.findIndex((s) => s.status === 'rejected');
    if (failed >= 0) {
      log(settled[failed].reason.message);
      const lod = failed < levels.length ? levels[failed][0] : 'near';
      log(`the ${name} bike's ${lod} model did not load; its riders ride the race bike`);
      return b.bikes.race;
    }
    let measurements;
    try {
      measurements = readBikeMeasurements(settled[2].value, `bike-${name}.json`);
      if (measurements.model !== name) throw new Error(`bike-${name}.json: model must be ${name}`);
    } catch (err) {
      log(err.message);
      log(`the ${name} bike's near model did not load; its riders ride the race bike`);
      return b.bikes.race;
    }
    b.measurements[name] = measurements;
    const bike = { model: name, near: settled[0].value, far: settled[1].value, rich: null, measurements };
    b.bikes[name] = bike;
    return bike;
  }

  return bundle;
}

let pageBundle = null;
// The page's one bundle, made on first use.
export function avatarBundle() {
  pageBundle ??= createAvatarBundle();
  return pageBundle;
}
