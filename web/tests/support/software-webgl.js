// The renderer tests' goldens hold only for Chromium's software WebGL 2 (SwiftShader): what a page
// of the browser draws with, and the one sentence when it is not that.

// Runs in the page: the WebGL 2 renderer's name and the features the goldens rely on, or null.
export function webglOfPage() {
  const context = document.createElement('canvas').getContext('webgl2', { antialias: true });
  if (!context) return null;
  const info = context.getExtension('WEBGL_debug_renderer_info');
  const seen = {
    renderer: info ? context.getParameter(info.UNMASKED_RENDERER_WEBGL) : context.getParameter(context.RENDERER),
    loseContext: context.getExtension('WEBGL_lose_context') !== null,
    samples: context.getParameter(context.SAMPLES),
    colorBufferFloat: context.getExtension('EXT_color_buffer_float') !== null,
  };
  context.getExtension('WEBGL_lose_context')?.loseContext();
  return seen;
}

export function notSoftwareWebgl(gl) {
  if (gl && /SwiftShader/.test(gl.renderer)) return null;
  return `The renderer tests need Chromium's software WebGL 2 (SwiftShader), but this Chromium ${gl ? `draws with ${gl.renderer}` : 'offers no WebGL 2'}.`;
}
