// The still backdrop as a painted picture: a sky graded for the light, a sun or moon, and a
// layered silhouette of the scenery's skyline, drawn once into a 2D canvas. Shapes come from an
// integer hash, so the same scenery always paints the same picture.

export const SCENERIES = Object.freeze(['paris', 'berlin', 'munich', 'arena', 'lake', 'mountains']);
export const LIGHTS = Object.freeze(['dawn', 'midday', 'golden_hour', 'night']);

// Sky stops top to bottom, the light's glow, and the silhouettes' far and near colours.
const SKIES = {
  dawn: { sky: ['#1d2a4d', '#6b5a86', '#e7a17a', '#f6d2a2'], glow: '#ffd7a0', sun: '#fff1d6', far: '#5c5677', near: '#221d33', lit: null },
  midday: { sky: ['#2d6fb8', '#5c9bd8', '#a9d0ef', '#dcecf7'], glow: '#ffffff', sun: '#fffbe8', far: '#7f97b0', near: '#2e3d4f', lit: null },
  golden_hour: { sky: ['#2b2a55', '#8a4f6e', '#e58a52', '#f7c56e'], glow: '#ffc76a', sun: '#ffe2a1', far: '#7a4f5e', near: '#2a1a25', lit: '#ffcf7a' },
  night: { sky: ['#03060f', '#0a1430', '#1a2a52', '#2b3b66'], glow: '#8fa8ff', sun: '#e8eeff', far: '#1b2440', near: '#080b16', lit: '#ffd27a' },
};

// The light of a local hour when none is pinned.
export function lightAt(date = new Date()) {
  const hour = date.getHours();
  if (hour >= 5 && hour < 9) return 'dawn';
  if (hour >= 9 && hour < 17) return 'midday';
  if (hour >= 17 && hour < 21) return 'golden_hour';
  return 'night';
}

export const sceneryOrDefault = (scenery) => (SCENERIES.includes(scenery) ? scenery : 'mountains');
export const lightOrDefault = (light) => (LIGHTS.includes(light) ? light : null);

// A deterministic 0..1 from integers.
function hash(a, b = 0) {
  let h = Math.imul(a ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(b + 0x27d4eb2f, 0xc2b2ae35);
  h ^= h >>> 15;
  h = Math.imul(h, 0x2c1b3c6d);
  h ^= h >>> 12;
  return (h >>> 0) / 4294967296;
}

export function paintStill(ctx, width, height, scenery, light) {
  const look = SKIES[light] ?? SKIES.midday;
  const horizon = height * (scenery === 'mountains' ? 0.58 : 0.7);
  sky(ctx, width, height, horizon, look, light);
  const draw = SKYLINES[sceneryOrDefault(scenery)];
  draw(ctx, width, height, horizon, look, light === 'night' || light === 'golden_hour');
  // A soft floor so the page's cards read over the picture.
  const floor = ctx.createLinearGradient(0, horizon, 0, height);
  floor.addColorStop(0, 'rgb(5 7 12 / 0%)');
  floor.addColorStop(1, 'rgb(5 7 12 / 70%)');
  ctx.fillStyle = floor;
  ctx.fillRect(0, horizon, width, height - horizon);
}

function sky(ctx, width, height, horizon, look, light) {
  const grade = ctx.createLinearGradient(0, 0, 0, horizon);
  look.sky.forEach((colour, i) => grade.addColorStop(i / (look.sky.length - 1), colour));
  ctx.fillStyle = grade;
  ctx.fillRect(0, 0, width, height);
  const sunX = width * (light === 'dawn' ? 0.22 : light === 'golden_hour' ? 0.76 : 0.68);
  const sunY = light === 'midday' ? horizon * 0.25 : light === 'night' ? horizon * 0.22 : horizon * 0.82;
  const radius = Math.max(width, height) * (light === 'midday' ? 0.5 : 0.42);
  const glow = ctx.createRadialGradient(sunX, sunY, 0, sunX, sunY, radius);
  glow.addColorStop(0, `${look.glow}88`);
  glow.addColorStop(1, `${look.glow}00`);
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, width, height);
  if (light === 'night') {
    ctx.fillStyle = '#ffffff';
    for (let i = 0; i < 160; i += 1) {
      const x = hash(i, 1) * width;
      const y = hash(i, 2) * horizon * 0.85;
      ctx.globalAlpha = 0.25 + hash(i, 3) * 0.6;
      ctx.fillRect(x, y, hash(i, 4) > 0.9 ? 2 : 1, hash(i, 4) > 0.9 ? 2 : 1);
    }
    ctx.globalAlpha = 1;
  }
  ctx.fillStyle = look.sun;
  ctx.beginPath();
  ctx.arc(sunX, sunY, Math.min(width, height) * (light === 'night' ? 0.028 : 0.04), 0, Math.PI * 2);
  ctx.fill();
}

// Colour between far and near for layer t (0 far, 1 near).
function layerColour(look, t) {
  const a = parseInt(look.far.slice(1), 16);
  const b = parseInt(look.near.slice(1), 16);
  const mix = (shift) => Math.round(((a >> shift) & 255) * (1 - t) + ((b >> shift) & 255) * t);
  return `rgb(${mix(16)} ${mix(8)} ${mix(0)})`;
}

// A row of blocks along the horizon: heights from the hash, roofs shaped by `roof`.
function blocks(ctx, width, base, { seed, min, max, minW, maxW, colour, roof = 'flat', windows = null }) {
  let x = -10;
  let i = 0;
  while (x < width + 10) {
    const w = minW + hash(seed, i) * (maxW - minW);
    const h = min + hash(seed + 1, i) * (max - min);
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.moveTo(x, base);
    ctx.lineTo(x, base - h);
    if (roof === 'mansard') {
      ctx.lineTo(x + w * 0.12, base - h - w * 0.18);
      ctx.lineTo(x + w * 0.88, base - h - w * 0.18);
    } else if (roof === 'gable') {
      ctx.lineTo(x + w / 2, base - h - w * 0.45);
    }
    ctx.lineTo(x + w, base - h);
    ctx.lineTo(x + w, base);
    ctx.closePath();
    ctx.fill();
    if (windows) {
      ctx.fillStyle = windows;
      for (let row = 0; row * 14 + 10 < h - 6; row += 1) {
        for (let col = 0; col * 10 + 8 < w - 4; col += 1) {
          if (hash(seed + 7, i * 977 + row * 31 + col) > 0.72) ctx.fillRect(x + 5 + col * 10, base - h + 8 + row * 14, 4, 6);
        }
      }
    }
    x += w + hash(seed + 2, i) * 4;
    i += 1;
  }
}

function ground(ctx, width, height, base, colour) {
  ctx.fillStyle = colour;
  ctx.fillRect(0, base, width, height - base);
}

const SKYLINES = {
  paris(ctx, width, height, horizon, look, lit) {
    const s = height / 900;
    blocks(ctx, width, horizon, { seed: 11, min: 40 * s, max: 80 * s, minW: 40 * s, maxW: 90 * s, colour: layerColour(look, 0.35), roof: 'mansard' });
    // The tower: four curved legs narrowing to a spire.
    const cx = width * 0.63;
    const top = horizon - 430 * s;
    ctx.fillStyle = layerColour(look, 0.6);
    ctx.beginPath();
    ctx.moveTo(cx - 95 * s, horizon);
    ctx.quadraticCurveTo(cx - 30 * s, horizon - 160 * s, cx - 10 * s, top + 40 * s);
    ctx.lineTo(cx, top);
    ctx.lineTo(cx + 10 * s, top + 40 * s);
    ctx.quadraticCurveTo(cx + 30 * s, horizon - 160 * s, cx + 95 * s, horizon);
    ctx.lineTo(cx + 45 * s, horizon);
    ctx.quadraticCurveTo(cx, horizon - 90 * s, cx - 45 * s, horizon);
    ctx.closePath();
    ctx.fill();
    ctx.fillRect(cx - 52 * s, horizon - 150 * s, 104 * s, 8 * s);
    ctx.fillRect(cx - 30 * s, horizon - 270 * s, 60 * s, 6 * s);
    blocks(ctx, width, horizon + 40 * s, { seed: 12, min: 60 * s, max: 110 * s, minW: 60 * s, maxW: 120 * s, colour: look.near, roof: 'mansard', windows: lit ? look.lit : null });
    ground(ctx, width, height, horizon + 40 * s, look.near);
  },
  berlin(ctx, width, height, horizon, look, lit) {
    const s = height / 900;
    blocks(ctx, width, horizon, { seed: 21, min: 60 * s, max: 150 * s, minW: 50 * s, maxW: 110 * s, colour: layerColour(look, 0.35) });
    // The television tower: a needle with a sphere.
    const cx = width * 0.3;
    ctx.fillStyle = layerColour(look, 0.65);
    ctx.fillRect(cx - 9 * s, horizon - 360 * s, 18 * s, 360 * s);
    ctx.beginPath();
    ctx.arc(cx, horizon - 360 * s, 34 * s, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillRect(cx - 3 * s, horizon - 470 * s, 6 * s, 90 * s);
    blocks(ctx, width, horizon + 40 * s, { seed: 22, min: 70 * s, max: 140 * s, minW: 70 * s, maxW: 140 * s, colour: look.near, windows: lit ? look.lit : null });
    ground(ctx, width, height, horizon + 40 * s, look.near);
  },
  munich(ctx, width, height, horizon, look, lit) {
    const s = height / 900;
    blocks(ctx, width, horizon, { seed: 31, min: 40 * s, max: 90 * s, minW: 40 * s, maxW: 80 * s, colour: layerColour(look, 0.35), roof: 'gable' });
    // Two towers with onion domes.
    ctx.fillStyle = layerColour(look, 0.62);
    for (const dx of [-48, 48]) {
      const cx = width * 0.55 + dx * s;
      ctx.fillRect(cx - 26 * s, horizon - 300 * s, 52 * s, 300 * s);
      ctx.beginPath();
      ctx.ellipse(cx, horizon - 300 * s, 30 * s, 40 * s, 0, Math.PI, 0);
      ctx.fill();
      ctx.beginPath();
      ctx.arc(cx, horizon - 345 * s, 12 * s, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.fillRect(width * 0.55 - 40 * s, horizon - 200 * s, 80 * s, 200 * s);
    blocks(ctx, width, horizon + 40 * s, { seed: 32, min: 60 * s, max: 110 * s, minW: 60 * s, maxW: 110 * s, colour: look.near, roof: 'gable', windows: lit ? look.lit : null });
    ground(ctx, width, height, horizon + 40 * s, look.near);
  },
  arena(ctx, width, height, horizon, look, lit) {
    const s = height / 900;
    // A bowl with its roof ring and masts of lights.
    ctx.fillStyle = layerColour(look, 0.5);
    ctx.beginPath();
    ctx.ellipse(width * 0.5, horizon, width * 0.42, 170 * s, 0, Math.PI, 0);
    ctx.fill();
    ctx.fillStyle = look.near;
    ctx.beginPath();
    ctx.ellipse(width * 0.5, horizon + 20 * s, width * 0.36, 120 * s, 0, Math.PI, 0);
    ctx.fill();
    for (const fx of [0.14, 0.86]) {
      const x = width * fx;
      ctx.fillStyle = layerColour(look, 0.7);
      ctx.fillRect(x - 5 * s, horizon - 330 * s, 10 * s, 330 * s);
      ctx.fillRect(x - 40 * s, horizon - 340 * s, 80 * s, 26 * s);
      if (lit) {
        ctx.fillStyle = '#ff4fd8';
        ctx.globalAlpha = 0.55;
        ctx.beginPath();
        ctx.moveTo(x - 40 * s, horizon - 314 * s);
        ctx.lineTo(width * 0.5, horizon);
        ctx.lineTo(x + 40 * s, horizon - 314 * s);
        ctx.fill();
        ctx.globalAlpha = 1;
      }
    }
    ground(ctx, width, height, horizon + 20 * s, look.near);
  },
  lake(ctx, width, height, horizon, look) {
    const s = height / 900;
    // A low wooded shore and its reflection in still water.
    const shore = (base, seed, colour, mirrored) => {
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.moveTo(0, base);
      for (let x = 0, i = 0; x <= width + 20; x += 14 * s, i += 1) {
        const y = base - (30 + hash(seed, i) * 40) * s * (mirrored ? -0.6 : 1);
        ctx.lineTo(x, y);
      }
      ctx.lineTo(width, base);
      ctx.closePath();
      ctx.fill();
    };
    shore(horizon, 41, layerColour(look, 0.55), false);
    const water = ctx.createLinearGradient(0, horizon, 0, height);
    water.addColorStop(0, look.sky[3]);
    water.addColorStop(1, look.near);
    ctx.fillStyle = water;
    ctx.fillRect(0, horizon, width, height - horizon);
    ctx.globalAlpha = 0.45;
    shore(horizon, 41, layerColour(look, 0.55), true);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = `${look.glow}55`;
    for (let i = 0; i < 18; i += 1) {
      const y = horizon + (12 + hash(i, 42) * (height - horizon - 20));
      const x = hash(i, 43) * width;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x + (40 + hash(i, 44) * 120) * s, y);
      ctx.stroke();
    }
  },
  mountains(ctx, width, height, horizon, look) {
    const s = height / 900;
    // Three ridges, far to near, each lower and darker.
    [0.15, 0.45, 0.8].forEach((t, layer) => {
      const base = horizon + layer * 90 * s;
      const peak = (260 - layer * 70) * s;
      ctx.fillStyle = layerColour(look, t);
      ctx.beginPath();
      ctx.moveTo(0, height);
      // Peaks through the midpoints of the hashed heights, so the ridge rolls rather than zigzags.
      const step = (150 - layer * 30) * s;
      const top = (i) => base - (0.35 + 0.65 * hash(51 + layer, i)) * peak;
      ctx.lineTo(-step, top(0));
      for (let x = -step, i = 0; x <= width + step; x += step, i += 1) {
        ctx.quadraticCurveTo(x, top(i), x + step / 2, (top(i) + top(i + 1)) / 2);
      }
      ctx.lineTo(width, height);
      ctx.closePath();
      ctx.fill();
    });
  },
};
