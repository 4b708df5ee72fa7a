// The scoreboard's screen: lap, distance and time of the followed rider, and the workout's target
// and zone when there is one, on a 1024 × 432 canvas redrawn at most every 250 ms. The strings
// last drawn are kept as its read-out, canvas or not.

import * as THREE from 'three';

export const SCREEN_SIZE = Object.freeze([1024, 432]);
export const REDRAW_MS = 250;
export const TITLE = 'NEON ARENA · 400';

const pad2 = (n) => String(n).padStart(2, '0');

// The texts of a board, each with where and how it is drawn.
export function scoreboardLines(board = {}) {
  const lap = Math.max(1, Math.floor(Number(board.lap) || 1));
  const metres = Math.max(0, Number(board.distance_m) || 0);
  const seconds = Math.max(0, Math.floor(Number(board.time_s ?? board.elapsed_s) || 0));
  const lines = [
    { text: TITLE, colour: '#ff2bd6', px: 44, x: 30, y: 60 },
    { text: `LAP ${pad2(lap)}`, colour: '#ffffff', px: 90, x: 30, y: 190 },
    { text: `${(metres / 1000).toFixed(2)} km`, colour: '#ffa31a', px: 60, x: 30, y: 270 },
    { text: `${Math.floor(seconds / 60)}:${pad2(seconds % 60)}`, colour: '#ffa31a', px: 60, x: 30, y: 340 },
  ];
  let y = 130;
  if (Number.isFinite(board.target_w)) {
    lines.push({ text: `${Math.round(board.target_w)} W TARGET`, colour: '#19f0ff', px: 40, x: 470, y });
    y += 60;
  }
  if (typeof board.zone === 'string' && board.zone !== '') lines.push({ text: `ZONE ${board.zone.toUpperCase().replaceAll('_', ' ')}`, colour: '#19f0ff', px: 40, x: 470, y });
  return lines;
}

export class Scoreboard {
  // canvas: a 2D canvas, or null (the strings are still kept); now(): ms.
  constructor({ canvas = null, now = () => performance.now() } = {}) {
    this.canvas = canvas;
    this.now = now;
    this.context = canvas?.getContext?.('2d') ?? null;
    if (canvas && this.context) {
      canvas.width = SCREEN_SIZE[0];
      canvas.height = SCREEN_SIZE[1];
      this.texture = new THREE.CanvasTexture(canvas);
      this.texture.colorSpace = THREE.SRGBColorSpace;
    } else this.texture = null;
    this.drawnAt = -Infinity;
    this.drawn = [];
    this.draws = 0;
    this.draw({ lap: 1, distance_m: 0, time_s: 0 });
  }

  // Draws the board unless the last drawing is under 250 ms old; answers whether it drew.
  update(board) {
    if (this.now() - this.drawnAt < REDRAW_MS) return false;
    this.draw(board);
    return true;
  }

  draw(board) {
    const lines = scoreboardLines(board);
    this.drawnAt = this.now();
    this.drawn = lines.map((l) => l.text);
    this.draws += 1;
    const ctx = this.context;
    if (!ctx) return;
    const [w, h] = SCREEN_SIZE;
    ctx.fillStyle = '#05040a';
    ctx.fillRect(0, 0, w, h);
    ctx.fillStyle = 'rgba(25, 240, 255, 0.06)';
    for (let y = 0; y < h; y += 6) ctx.fillRect(0, y, w, 1);
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    for (const line of lines) {
      ctx.font = `bold ${line.px}px sans-serif`;
      ctx.fillStyle = line.colour;
      ctx.fillText(line.text, line.x, line.y);
    }
    if (this.texture) this.texture.needsUpdate = true;
  }

  dispose() {
    this.texture?.dispose();
  }
}
