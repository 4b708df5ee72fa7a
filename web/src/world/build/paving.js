// Paving textures: two RGBA layers per paving style, a surface and a kerbstone, painted from the
// style's id alone (seeded generators, value noise), so any side at any size paints the same bytes.

export const SURFACE_SALT = 1871;
export const KERBSTONE_SALT = 4242;
export const DEFAULT_GRIT = 0.04;

// FNV-1a over the UTF-16 code units of `text`, starting from the offset basis xor `salt`.
export function fnv1a_utf16(text, salt = 0) {
  let h = (2166136261 ^ salt) >>> 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

// A mulberry32-style generator: values in [0, 1).
export function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const smooth = (t) => t * t * (3 - 2 * t);
const clamp01 = (t) => Math.min(1, Math.max(0, t));
const smoothstep = (t) => smooth(clamp01(t));
const wrap = (v, n) => ((v % n) + n) % n;

// An n × n value-noise grid over one period, sampled with wrap and smoothstep.
function valueNoise(random, n, period) {
  const cells = new Float64Array(n * n);
  for (let i = 0; i < cells.length; i++) cells[i] = random() - 0.5;
  return (x, y) => {
    const fx = (x / period) * n;
    const fy = (y / period) * n;
    const x0 = Math.floor(fx);
    const y0 = Math.floor(fy);
    const tx = smooth(fx - x0);
    const ty = smooth(fy - y0);
    const i0 = wrap(x0, n);
    const i1 = i0 + 1 === n ? 0 : i0 + 1;
    const j0 = wrap(y0, n) * n;
    const j1 = j0 + n === n * n ? 0 : j0 + n;
    const top = cells[j0 + i0] + (cells[j0 + i1] - cells[j0 + i0]) * tx;
    const bottom = cells[j1 + i0] + (cells[j1 + i1] - cells[j1 + i0]) * tx;
    return top + (bottom - top) * ty;
  };
}

const cellsOf = (period, size) => Math.max(1, Math.round(period / size));

function jointOf(edge, look) {
  const bevel = look.bevel_m > 0 ? look.bevel_m : 1e-6;
  return smoothstep((edge - (look.joint_m ?? 0)) / bevel);
}

const shadedJoint = (joint, look) => (look.joint_shade ?? 1) + (1 - (look.joint_shade ?? 1)) * joint;

// Every ordered list of course lengths (in steps) that sums to exactly `total`; capped, as long
// lists of short courses would otherwise grow without bound.
function compositions(total, lengths, cap = 512) {
  const out = [];
  const walk = (left, acc) => {
    if (out.length >= cap) return;
    if (left === 0) {
      out.push(acc.slice());
      return;
    }
    for (const length of lengths) {
      if (length > 0 && length <= left) {
        acc.push(length);
        walk(left - length, acc);
        acc.pop();
      }
    }
  };
  walk(total, []);
  return out;
}

// Finds the segment of a row (boundaries from 0 to `period`, shifted by `offset`) holding `x`.
function segmentAt(bounds, offset, period, x) {
  const local = wrap(x - offset, period);
  let k = 0;
  while (k < bounds.length - 2 && local >= bounds[k + 1]) k++;
  return { k, edge: Math.min(local - bounds[k], bounds[k + 1] - local) };
}

// The painter of a style's surface: (x, y) in metres → { shade, joint, colour }.
function surfacePainter(id, style, look) {
  const random = generator(fnv1a_utf16(id, SURFACE_SALT));
  const period = style.period_m;
  const fine = valueNoise(random, cellsOf(period, 0.014), period);
  const coarse = valueNoise(random, cellsOf(period, 0.6), period);
  const bond = style.bond ?? { kind: 'plain' };
  const variation = look.variation ?? 0;
  const colour = look.colour;

  if (bond.kind === 'plain') {
    const grit = look.grit ?? DEFAULT_GRIT;
    const chips = look.chips;
    let chipAt = null;
    if (chips && chips.size_m > 0) {
      const n = cellsOf(period, chips.size_m);
      const cells = [];
      for (let i = 0; i < n * n; i++) {
        if (random() < chips.share) cells.push({ cx: 0.3 + 0.4 * random(), cz: 0.3 + 0.4 * random(), tone: 0.75 + 0.5 * random() });
        else cells.push(null);
      }
      chipAt = (x, y) => {
        const fx = (x / period) * n;
        const fy = (y / period) * n;
        const cell = cells[wrap(Math.floor(fy), n) * n + wrap(Math.floor(fx), n)];
        if (!cell) return null;
        return Math.hypot(fx - Math.floor(fx) - cell.cx, fy - Math.floor(fy) - cell.cz) <= 0.42 ? cell : null;
      };
    }
    return (x, y) => {
      const chip = chipAt?.(x, y);
      if (chip) return { shade: chip.tone, joint: 1, colour: chips.colour };
      return { shade: 1 + coarse(x, y) * variation + fine(x, y) * grit, joint: 1, colour };
    };
  }

  if (bond.kind === 'diagonal') {
    const angle = ((bond.angle_deg ?? 45) * Math.PI) / 180;
    const cos = Math.cos(angle);
    const sin = Math.sin(angle);
    const d = Math.max(1, Math.round((period * Math.max(Math.abs(cos), Math.abs(sin))) / bond.slab_m));
    const slab = (period * Math.max(Math.abs(cos), Math.abs(sin))) / d;
    const slabs = Array.from({ length: d * d }, () => ({ shade: 1 + (random() - 0.5) * variation, phase: random() * Math.PI * 2 }));
    return (x, y) => {
      const u = (x * cos + y * sin) / slab;
      const v = (-x * sin + y * cos) / slab;
      const iu = Math.floor(u);
      const iv = Math.floor(v);
      const s = slabs[wrap(iv, d) * d + wrap(iu, d)];
      const edge = Math.min(u - iu, 1 - (u - iu), v - iv, 1 - (v - iv)) * slab;
      const joint = jointOf(edge, look);
      const shade = (s.shade + 0.025 * Math.sin(9.1 * u + s.phase) * Math.sin(7.3 * v + 1.7 * s.phase) + 0.05 * fine(x, y)) * shadedJoint(joint, look);
      return { shade, joint, colour };
    };
  }

  if (bond.kind === 'mosaic') {
    const stone = bond.stone_m;
    const rows = cellsOf(period, stone);
    const rowH = period / rows;
    const warpN = cellsOf(period, 1.5 * stone);
    const warpX = valueNoise(random, warpN, period);
    const warpY = valueNoise(random, warpN, period);
    const rowList = [];
    for (let r = 0; r < rows; r++) {
      const lengths = [];
      let sum = 0;
      while (sum < period) {
        const length = stone * (0.65 + 0.7 * random());
        lengths.push(length);
        sum += length;
      }
      const scale = period / sum;
      const bounds = [0];
      for (const length of lengths) bounds.push(bounds[bounds.length - 1] + length * scale);
      bounds[bounds.length - 1] = period;
      const offset = random() * period;
      const shades = lengths.map(() => 1 + (random() - 0.5) * variation);
      rowList.push({ bounds, offset, shades });
    }
    return (x, y) => {
      const wx = x + warpX(x, y) * 0.5 * stone;
      const wy = y + warpY(x, y) * 0.5 * stone;
      const ry = wrap(wy, period) / rowH;
      const r = Math.min(rows - 1, Math.floor(ry));
      const row = rowList[r];
      const { k, edge } = segmentAt(row.bounds, row.offset, period, wx);
      const joint = jointOf(Math.min(edge, (ry - r) * rowH, (r + 1 - ry) * rowH), look);
      return { shade: (row.shades[k] + 0.06 * fine(x, y)) * shadedJoint(joint, look), joint, colour };
    };
  }

  // Coursed rows.
  const rowM = bond.row_m;
  const rows = cellsOf(period, rowM);
  const rowH = period / rows;
  const shift = wrap(style.kerbstone?.width_m ?? 0, rowM);
  const step = bond.offset_step_m > 0 ? bond.offset_step_m : period;
  const steps = Math.max(1, Math.round(period / step));
  const lengths = [...new Set((bond.lengths_m ?? []).map((l) => Math.round(l / step)))].filter((l) => l > 0);
  let options = compositions(steps, lengths);
  if (options.length === 0) options = [[steps]];
  const rowList = [];
  for (let r = 0; r < rows; r++) {
    const courses = options[Math.min(options.length - 1, Math.floor(random() * options.length))];
    const offset = Math.floor(random() * steps) * (period / steps);
    const bounds = [0];
    for (const c of courses) bounds.push(bounds[bounds.length - 1] + (c * period) / steps);
    bounds[bounds.length - 1] = period;
    const stones = courses.map(() => ({ shade: 1 + (random() - 0.5) * variation, phase: random() * Math.PI * 2 }));
    rowList.push({ bounds, offset, stones });
  }
  return (x, y) => {
    const ry = wrap(y - shift, period) / rowH;
    const r = Math.min(rows - 1, Math.floor(ry));
    const row = rowList[r];
    const { k, edge } = segmentAt(row.bounds, row.offset, period, x);
    const joint = jointOf(Math.min(edge, (ry - r) * rowH, (r + 1 - ry) * rowH), look);
    const s = row.stones[k];
    const shade = (s.shade + 0.025 * Math.sin(3.1 * x + s.phase) * Math.sin(4.3 * y + 1.7 * s.phase) + 0.05 * fine(x, y)) * shadedJoint(joint, look);
    return { shade, joint, colour };
  };
}

// The painter of a style's kerbstone: stones along x, the kerb's profile across y.
function kerbstonePainter(id, style, look) {
  const random = generator(fnv1a_utf16(id, KERBSTONE_SALT));
  const period = style.period_m;
  const fine = valueNoise(random, cellsOf(period, 0.008), period);
  const coarse = valueNoise(random, cellsOf(period, 0.45), period);
  const kerb = style.kerbstone ?? { width_m: period, length_m: period, chamfer_m: 0.01 };
  const n = cellsOf(period, kerb.length_m);
  const length = period / n;
  const shades = Array.from({ length: n }, () => 1 + (random() - 0.5) * 0.06);
  const farLook = { joint_m: Math.min(look.joint_m ?? 0, 0.002), bevel_m: Math.min(look.bevel_m ?? 0, 0.006) };
  const colour = look.kerbstone_colour ?? look.colour;
  return (x, y) => {
    const along = wrap(x, period);
    const k = Math.min(n - 1, Math.floor(along / length));
    const alongJoint = jointOf(Math.min(along - k * length, (k + 1) * length - along), look);
    const e = wrap(y, kerb.width_m);
    const farJoint = jointOf(kerb.width_m - e, farLook);
    const profile =
      kerb.round_m > 0
        ? 0.45 + 0.55 * Math.sqrt(Math.max(0, 1 - (1 - Math.min(1, e / kerb.round_m)) ** 2))
        : 0.45 + 0.55 * Math.min(1, kerb.chamfer_m > 0 ? e / kerb.chamfer_m : 1);
    const joint = Math.min(alongJoint, farJoint, profile);
    const shade = shades[k] * (1 + 0.12 * fine(x, y) + 0.05 * coarse(x, y)) * (0.7 + 0.3 * joint);
    return { shade, joint, colour };
  };
}

const byte = (v) => Math.min(255, Math.max(0, Math.round(v * 255)));

function paintLayer(data, layer, size, period, painter) {
  let p = layer * size * size * 4;
  for (let row = 0; row < size; row++) {
    const y = ((row + 0.5) * period) / size;
    for (let col = 0; col < size; col++) {
      const { shade, joint, colour } = painter(((col + 0.5) * period) / size, y);
      data[p++] = byte(colour[0] * shade);
      data[p++] = byte(colour[1] * shade);
      data[p++] = byte(colour[2] * shade);
      data[p++] = byte(joint);
    }
  }
}

// The look of an id: the pack's own, then the built-in one, then the default.
export function paving_look(provider, pack, id) {
  const own = (table) => (table && Object.hasOwn(table, id) ? table[id] : undefined);
  return own(pack?.pavings) ?? own(provider.paving_looks?.builtin) ?? provider.paving_looks?.default;
}

// The paving-textures delivery for `ids`, or undefined when the vernacular pack is unknown.
export function paint_paving_textures(provider, ids, vernacular, size) {
  const pack = provider.vernacular_pack(vernacular);
  if (!pack) return undefined;
  if (!Number.isInteger(size) || size < 1) throw new Error(`paving textures need a whole number of pixels, not ${size}`);
  const catalogue = provider.PavingCatalogue;
  const list = ids ?? [];
  const data = new Uint8Array(size * size * 4 * 2 * list.length);
  const layerOf = {};
  const periods = {};
  const looks = {};
  list.forEach((id, i) => {
    const known = catalogue.style(id);
    const styleId = known ? id : catalogue.default_id;
    const style = known ?? catalogue.style(styleId);
    if (!style) throw new Error(`the paving catalogue has no default paving ${styleId}`);
    const look = paving_look(provider, pack, styleId);
    paintLayer(data, 2 * i, size, style.period_m, surfacePainter(styleId, style, look));
    paintLayer(data, 2 * i + 1, size, style.period_m, kerbstonePainter(styleId, style, look));
    // A world's ids are its own words: "constructor" is an id like any other.
    if (!Object.hasOwn(layerOf, id)) {
      layerOf[id] = 2 * i;
      periods[id] = style.period_m;
      looks[id] = look;
    }
  });
  return { size, depth: 2 * list.length, data, layerOf, periods, looks };
}
