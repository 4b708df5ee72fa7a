// The frame finishes: each one's title, frame and tape colours and its optional height gradient
// (stops of height in metres and colour). The content generator paints their atlases from this
// same table, so the page and the pictures cannot disagree on a colour.

export const FRAME_FINISHES = Object.freeze({
  fade: { title: 'Fade', frame: '#1f8fa0', tape: '#1b1b1e', gradient: [[0.25, '#13a89e'], [0.85, '#6a3fa6']] },
  gilded: { title: 'Gilded', frame: '#d6a32a', tape: '#11131a' },
  'navy-black': { title: 'Navy / black', frame: '#1f4e79', tape: '#1b1b1f' },
  'racing-green': { title: 'Racing green', frame: '#1f5a3a', tape: '#c9a46a' },
  'raw-silver': { title: 'Raw silver', frame: '#a9adb3', tape: '#1b1b1f' },
  'red-white': { title: 'Red / white', frame: '#c0202f', tape: '#f2f2f2' },
  stealth: { title: 'Stealth', frame: '#222326', tape: '#222326' },
  tonal: { title: 'Tonal', frame: '#1d1e21', tape: '#1b1b1e' },
  dovozudi: { title: 'Dovozudi', frame: '#e2b21f', tape: '#141416' },
  'white-black': { title: 'White / black', frame: '#ecebe6', tape: '#1b1b1f' },
  // Test finishes: drawn only by the checks of the shader, never worn.
  'check-gradient': { title: 'check-gradient', frame: '#ff0000', tape: '#808080', gradient: [[0.2, '#ff0000'], [0.9, '#0000ff']], test: true },
  'check-reading': { title: 'check-reading', frame: '#808080', tape: '#808080', test: true },
});

// Throws on a finish whose gradient the shader cannot blend (it takes 2 to 4 stops).
export function checkFrameFinishes(finishes = FRAME_FINISHES) {
  for (const [name, finish] of Object.entries(finishes)) {
    const stops = finish.gradient;
    if (stops !== undefined && (!Array.isArray(stops) || stops.length < 2 || stops.length > 4)) {
      throw new Error(`frame design ${name}: a height gradient has 2 to 4 stops`);
    }
  }
}

// The finishes an item may name: every one but the test finishes.
export function wearableFinishes(finishes = FRAME_FINISHES) {
  return new Set(Object.keys(finishes).filter((name) => finishes[name].test !== true));
}
