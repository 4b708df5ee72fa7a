// Whether the page is painted on the processor: a software GL renderer, or no WebGL at all,
// composites every frame on the CPU, where effects such as a backdrop blur cost the most.

import { normaliseGpuName, rendererName } from './setup.js';

const SOFTWARE_RENDERERS = /\b(llvmpipe|softpipe|swiftshader|software rasterizer|microsoft basic render driver)\b/;

export function isSoftwareRenderer(name) {
  return typeof name !== 'string' || name.trim() === '' || SOFTWARE_RENDERERS.test(normaliseGpuName(name));
}

let known = null;

// Asked once a page: the probe makes (and drops) a WebGL context.
export function paintsOnCpu(probe = () => rendererName(globalThis.document.createElement('canvas'))) {
  if (known === null) {
    try {
      known = isSoftwareRenderer(probe());
    } catch {
      known = true;
    }
  }
  return known;
}
