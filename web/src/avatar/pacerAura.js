// The aura of the rider's chosen pacer: a bobbing chevron above it, and a see-through twin of each
// of its kit meshes, drawn over the riders in front of it (where the stencil holds the rider
// value) but never through walls.

import * as THREE from 'three';
import { STENCIL } from './avatar.js';

export const AURA = Object.freeze({ colour: '#4fb3ff', opacity: 0.55, chevronUpM: 2.35, bobM: 0.06, bobRadPerS: 2.2, scale: 0.035, px: 128 });
// Twins draw after every rider has written its stencil.
const TWIN_ORDER = 10;

// A 128-pixel white arrow pointing down with a dark outline, tinted by the sprite's colour.
function chevronTexture() {
  const px = AURA.px;
  const canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(px, px) : Object.assign(document.createElement('canvas'), { width: px, height: px });
  const g = canvas.getContext('2d');
  g.beginPath();
  g.moveTo(px * 0.14, px * 0.22);
  g.lineTo(px * 0.5, px * 0.5);
  g.lineTo(px * 0.86, px * 0.22);
  g.lineTo(px * 0.86, px * 0.48);
  g.lineTo(px * 0.5, px * 0.84);
  g.lineTo(px * 0.14, px * 0.48);
  g.closePath();
  g.lineJoin = 'round';
  g.lineWidth = px * 0.06;
  g.strokeStyle = '#101418';
  g.stroke();
  g.fillStyle = '#ffffff';
  g.fill();
  const t = new THREE.CanvasTexture(canvas);
  t.colorSpace = THREE.SRGBColorSpace;
  return t;
}

function twinMaterial() {
  return new THREE.MeshBasicMaterial({
    color: AURA.colour, transparent: true, opacity: AURA.opacity, depthTest: false, depthWrite: false,
    stencilWrite: true, stencilRef: STENCIL.rider, stencilFunc: THREE.EqualStencilFunc,
    // A pixel takes one layer of the aura however many twins cover it: the first moves it off
    // the rider value.
    stencilFail: THREE.KeepStencilOp, stencilZFail: THREE.KeepStencilOp, stencilZPass: THREE.IncrementStencilOp,
  });
}

// The aura on one pacer avatar; `update(t)` each frame (seconds) keeps the twins on the pacer's
// current level and bobs the chevron; `remove()` when the pacer leaves or none is chosen.
export function createPacerAura(pacer) {
  const texture = chevronTexture();
  const chevron = new THREE.Sprite(new THREE.SpriteMaterial({ map: texture, color: AURA.colour, sizeAttenuation: false, depthTest: false, transparent: true }));
  chevron.name = 'pacer-chevron';
  chevron.scale.setScalar(AURA.scale);
  chevron.renderOrder = TWIN_ORDER;
  pacer.root.add(chevron);
  const material = twinMaterial();
  let twins = [];
  let twinsOf = null;

  function rebuildTwins() {
    for (const t of twins) t.parent?.remove(t);
    twins = [];
    for (const mesh of pacer.meshes()) {
      const twin = mesh.isSkinnedMesh ? new THREE.SkinnedMesh(mesh.geometry, material) : new THREE.Mesh(mesh.geometry, material);
      if (mesh.isSkinnedMesh) twin.bind(mesh.skeleton, mesh.bindMatrix);
      twin.name = `${mesh.name}-aura`;
      twin.renderOrder = TWIN_ORDER;
      twin.frustumCulled = false;
      twin.userData.auraTwin = true;
      mesh.add(twin);
      twins.push(twin);
    }
    twinsOf = pacer.readout().level;
  }

  const aura = {
    chevron,
    get twins() {
      return twins;
    },
    update(t) {
      chevron.position.set(0, AURA.chevronUpM + AURA.bobM * Math.sin(AURA.bobRadPerS * t), 0);
      if (twinsOf !== pacer.readout().level || twins.length === 0 || twins.some((tw) => !tw.parent?.parent)) rebuildTwins();
    },
    remove() {
      for (const t of twins) t.parent?.remove(t);
      twins = [];
      chevron.parent?.remove(chevron);
      chevron.material.dispose();
      texture.dispose();
      material.dispose();
    },
  };
  return aura;
}
