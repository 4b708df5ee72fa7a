// Whether the page is painted on the processor: a software GL renderer, or no WebGL at all,
// composites every frame on the CPU, where effects such as a backdrop blur cost the most.
// The app's web view masks the renderer's name ("WebKit WebGL"), so the core's word counts
// first once it answered; the renderer's name is the fallback.

import { machineSignals } from './bridge.js';
import { normaliseGpuName, rendererName } from './setup.js';

// Where the processor paints, pictures are sampled without filtering across angles: llvmpipe's
// anisotropic sampling took draws of seconds (the ground's detail, the kit's bike frame).
export const CPU_PAINTING_ANISOTROPY = 1;

const SOFTWARE_RENDERERS = /\b(llvmpipe|softpipe|swiftshader|software rasterizer|microsoft basic render driver)\b/;

export function isSoftwareRenderer(name) {
  return typeof name !== 'string' || name.trim() === '' || SOFTWARE_RENDERERS.test(normaliseGpuName(name));
}

let known = null;
let told = null;

// Takes the core's machine_signals answer; one without a yes or no changes nothing.
export function noteMachineSignals(reply) {
  if (reply !== null && typeof reply === 'object' && typeof reply.cpu_painting === 'boolean') {
    told = reply.cpu_painting;
  }
}

let asked = null;

// The core's word (true, false, or null when it gave none), asked once a page: at the ride, not
// at boot, where a page with its settings stored asks the machine nothing.
export function corePaintsOnCpu(ask = machineSignals) {
  if (told === null && asked === null) {
    asked = Promise.resolve()
      .then(ask)
      .then(noteMachineSignals, () => {});
  }
  return (asked ?? Promise.resolve()).then(() => told);
}

// Tells each of `targets` (its setPaintsOnCpu) once the core says the processor paints, unless
// the asker is gone by then (`alive()` false).
export function tellWhenPaintsOnCpu(targets, { alive = () => true, ask } = {}) {
  return corePaintsOnCpu(ask).then((cpu) => {
    if (cpu !== true || !alive()) return;
    for (const target of targets) target?.setPaintsOnCpu?.(true);
  });
}

// Asked once a page: the probe makes (and drops) a WebGL context.
export function paintsOnCpu(probe = () => rendererName(globalThis.document.createElement('canvas'))) {
  if (told !== null) return told;
  if (known === null) {
    try {
      known = isSoftwareRenderer(probe());
    } catch {
      known = true;
    }
  }
  return known;
}
