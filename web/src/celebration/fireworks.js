// One celebration as a timeline: a rocket climbs for ROCKET_S, bursts into sparks that fall and
// fade, and everything is gone by SHOW_S. draw(ctx, t) paints the moment t seconds in.

export const ROCKET_S = 0.7;
export const SHOW_S = 1.9;
const SPARKS = 110;
const GRAVITY = 420;
const COLOURS = ['#ffb23e', '#ffd27f', '#ff7a59', '#7fd3e6', '#b6e07a', '#ffffff'];

export function makeShow({ width, height, random = Math.random, colours = COLOURS }) {
  const from = { x: width * (0.35 + random() * 0.3), y: height + 10 };
  const at = { x: from.x + (random() - 0.5) * width * 0.1, y: height * (0.28 + random() * 0.1) };
  const reach = Math.min(width, height) * 0.36;
  const sparks = Array.from({ length: SPARKS }, () => {
    const angle = random() * Math.PI * 2;
    const speed = reach * (0.55 + random() * 0.65);
    return { vx: Math.cos(angle) * speed, vy: Math.sin(angle) * speed, colour: colours[Math.floor(random() * colours.length)], size: 2 + random() * 3 };
  });

  // clear: false paints over what the canvas holds (one of several shows on it).
  function draw(ctx, t, { clear = true } = {}) {
    if (clear) ctx.clearRect(0, 0, width, height);
    if (t >= SHOW_S) return false;
    if (t < ROCKET_S) {
      const k = t / ROCKET_S;
      const eased = 1 - (1 - k) * (1 - k);
      const x = from.x + (at.x - from.x) * eased;
      const y = from.y + (at.y - from.y) * eased;
      ctx.fillStyle = '#ffe2a1';
      ctx.beginPath();
      ctx.arc(x, y, 3, 0, Math.PI * 2);
      ctx.fill();
      ctx.strokeStyle = 'rgb(255 210 127 / 45%)';
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x - (at.x - from.x) * 0.08, y + 40);
      ctx.stroke();
      return true;
    }
    const s = t - ROCKET_S;
    const life = SHOW_S - ROCKET_S;
    // Sparks slow as they spread (drag), fall, and fade out over the burst's life.
    const spread = 1 - Math.exp(-3 * s);
    ctx.globalAlpha = Math.max(0, 1 - s / life);
    for (const spark of sparks) {
      ctx.fillStyle = spark.colour;
      ctx.fillRect(at.x + spark.vx * spread, at.y + spark.vy * spread + 0.5 * GRAVITY * s * s * 0.4, spark.size, spark.size);
    }
    ctx.globalAlpha = 1;
    return true;
  }

  return { draw };
}

// The full celebration of a level gained: three rockets, in the accent colour, amber and green,
// 0.26 s apart, then a shower of bike parts from 0.7 s.
export const FULL_ROCKETS = Object.freeze([
  { after_s: 0, colours: ['#4fb3ff', '#a8dcff', '#ffffff'] },
  { after_s: 0.26, colours: ['#ffb23e', '#ffd27f', '#ffffff'] },
  { after_s: 0.52, colours: ['#3ddc84', '#a6f0c6', '#ffffff'] },
]);
export const SHOWER_AFTER_S = 0.7;
const SHOWER_S = 1.8;
const PARTS = ['wheel', 'cog', 'bolt', 'chain'];
export const FULL_SHOW_S = Math.max(FULL_ROCKETS.at(-1).after_s + SHOW_S, SHOWER_AFTER_S + SHOWER_S);

function drawPart(ctx, part, size) {
  ctx.beginPath();
  if (part === 'wheel') {
    ctx.lineWidth = 2;
    ctx.arc(0, 0, size, 0, Math.PI * 2);
    ctx.moveTo(-size, 0);
    ctx.lineTo(size, 0);
    ctx.moveTo(0, -size);
    ctx.lineTo(0, size);
    ctx.stroke();
  } else if (part === 'cog') {
    for (let i = 0; i < 8; i += 1) {
      const a = (i / 8) * Math.PI * 2;
      ctx.lineTo(Math.cos(a) * size, Math.sin(a) * size);
      ctx.lineTo(Math.cos(a + 0.2) * size * 0.7, Math.sin(a + 0.2) * size * 0.7);
    }
    ctx.closePath();
    ctx.fill();
  } else if (part === 'bolt') {
    ctx.fillRect(-size * 0.25, -size, size * 0.5, size * 2);
  } else {
    ctx.lineWidth = 2;
    ctx.ellipse(0, 0, size, size * 0.45, 0, 0, Math.PI * 2);
    ctx.stroke();
  }
}

export function makeFullShow({ width, height, random = Math.random }) {
  const rockets = FULL_ROCKETS.map(({ after_s, colours }) => ({ after_s, show: makeShow({ width, height, random, colours }) }));
  const parts = Array.from({ length: 36 }, () => ({
    part: PARTS[Math.floor(random() * PARTS.length)],
    x: random() * width,
    delay: random() * 0.5,
    speed: height * (0.45 + random() * 0.4),
    spin: (random() - 0.5) * 8,
    size: 6 + random() * 8,
    colour: ['#d9dee6', '#f5c542', '#4fb3ff', '#3ddc84'][Math.floor(random() * 4)],
  }));

  function draw(ctx, t) {
    ctx.clearRect(0, 0, width, height);
    if (t >= FULL_SHOW_S) return false;
    for (const { after_s, show } of rockets) {
      if (t >= after_s) show.draw(ctx, t - after_s, { clear: false });
    }
    const s = t - SHOWER_AFTER_S;
    if (s > 0) {
      for (const p of parts) {
        const k = s - p.delay;
        if (k <= 0 || k > SHOWER_S) continue;
        ctx.save();
        ctx.globalAlpha = Math.max(0, 1 - k / SHOWER_S);
        ctx.translate(p.x, -20 + p.speed * k);
        ctx.rotate(p.spin * k);
        ctx.fillStyle = p.colour;
        ctx.strokeStyle = p.colour;
        drawPart(ctx, p.part, p.size);
        ctx.restore();
      }
    }
    return true;
  }

  return { draw };
}
