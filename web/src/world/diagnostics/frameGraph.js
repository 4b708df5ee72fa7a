// The frame graph: one column per traced frame, its work stacked by bucket and the rest of its gap
// above, against lines at one and two refresh periods, with a caption.

import { BUCKETS, missedFrames, refreshPeriodMs, spanStats } from './frameTrace.js';

export const GRAPH = Object.freeze({ width: 300, height: 80, rangeMs: 50, font: '11px monospace' });
export const BUCKET_COLOURS = Object.freeze({ drive: '#4fc3f7', build: '#ffb74d', compile: '#ba68c8', draw: '#81c784' });
export const MISSED_COLOUR = '#ef5350';
export const REST_COLOUR = 'rgba(255, 255, 255, 0.35)';
export const BACKGROUND = 'rgba(0, 0, 0, 0.55)';

// "{fps} fps · {missed} missed / {seconds} s · worst {ms} ms" over the whole trace.
export function graphCaption(trace) {
  const gaps = trace.lastGaps();
  const span = spanStats(gaps);
  const seconds = gaps.reduce((sum, g) => sum + g, 0) / 1000;
  const fps = span.fps === null ? '-' : span.fps.toFixed(0);
  return `${fps} fps · ${span.missed} missed / ${seconds.toFixed(1)} s · worst ${span.worstMs.toFixed(0)} ms`;
}

// Sizes the canvas's buffer for the device and draws the trace into it.
export function drawFrameGraph(canvas, trace, dpr = 1) {
  const scale = dpr > 0 ? dpr : 1;
  const { width, height, rangeMs } = GRAPH;
  const bufferW = Math.round(width * scale);
  const bufferH = Math.round(height * scale);
  if (canvas.width !== bufferW) canvas.width = bufferW;
  if (canvas.height !== bufferH) canvas.height = bufferH;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = BACKGROUND;
  ctx.fillRect(0, 0, width, height);
  const period = refreshPeriodMs(trace.lastGaps());
  const y = (ms) => height - (Math.min(ms, rangeMs) / rangeMs) * height;
  const column = width / trace.length;
  for (let i = 0; i < trace.size; i += 1) {
    const frame = trace.entry(i);
    const x = i * column;
    let top = 0;
    for (const bucket of BUCKETS) {
      if (frame[bucket] <= 0) continue;
      ctx.fillStyle = BUCKET_COLOURS[bucket];
      ctx.fillRect(x, y(top + frame[bucket]), column, y(top) - y(top + frame[bucket]));
      top += frame[bucket];
    }
    if (frame.gapMs > top) {
      ctx.fillStyle = missedFrames(frame.gapMs, period) > 0 ? MISSED_COLOUR : REST_COLOUR;
      ctx.fillRect(x, y(frame.gapMs), column, y(top) - y(frame.gapMs));
    }
  }
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.6)';
  ctx.lineWidth = 1;
  for (const k of [1, 2]) {
    ctx.beginPath();
    ctx.moveTo(0, Math.round(y(k * period)) + 0.5);
    ctx.lineTo(width, Math.round(y(k * period)) + 0.5);
    ctx.stroke();
  }
  ctx.font = GRAPH.font;
  ctx.fillStyle = '#ffffff';
  ctx.textBaseline = 'top';
  ctx.fillText(graphCaption(trace), 4, 3);
}
