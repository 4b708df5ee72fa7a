// The jersey atlas's panel layout, shared by the body's UVs and the design painter. Rectangles are
// [u0, v0, u1, v1] in texture space (v down the picture).
export function layout() {
  return {
    panels: {
      front: [0, 0, 0.5, 0.7],
      back: [0.5, 0, 1, 0.7],
      sleeve_l: [0, 0.7, 0.5, 1],
      sleeve_r: [0.5, 0.7, 1, 1],
    },
    // Frame tubes share one colour atlas: each tube a horizontal band, u along the tube.
    frame: {
      top_tube: [0, 0, 1, 0.2],
      down_tube: [0, 0.2, 1, 0.45],
      seat_tube: [0, 0.45, 1, 0.6],
      stays: [0, 0.6, 1, 0.8],
      fork: [0, 0.8, 1, 0.9],
      head_tube: [0, 0.9, 1, 1],
    },
  };
}
