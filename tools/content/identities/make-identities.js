#!/usr/bin/env node
// Writes identities.json, the models and data providers a bake may use, from the table below.
// The checkpoint digests are placeholders of ours, not digests of real checkpoint files: each is
// the lower-case SHA-256 of "placeholder checkpoint of " followed by the model's name. A bake
// that is to agree with an external tool on its heavy key carries that tool's document instead.
// Deterministic: two runs write the same bytes.
//   node tools/content/identities/make-identities.js [out-dir]   (default: libs/footage/data)

import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const placeholder = (name) => createHash('sha256').update(`placeholder checkpoint of ${name}`).digest('hex');

// kind, name, licence, version, whether it has a checkpoint.
const MODELS = [
  ['depth', 'da3mono-large', 'Apache-2.0', 'f465978e618db8cc79c83b8bbf24964857db1875', true],
  ['depth', 'vda-small', 'Apache-2.0', '4f5ae23172ba60fd7bc11ef671cca678842c7072', true],
  ['road_users', 'rf-detr-seg-small', 'Apache-2.0', 'rfdetr 1.11.2', true],
  ['privacy', 'egoblur-face-gen1', 'Apache-2.0', 'EgoBlur Gen1, 2023-08-17', true],
  ['privacy', 'egoblur-plate-gen1', 'Apache-2.0', 'EgoBlur Gen1, 2023-08-17', true],
  ['privacy', 'egoblur-face-gen2', 'Apache-2.0', 'EgoBlur Gen2, 2025-11-15', true],
  ['privacy', 'egoblur-plate-gen2', 'Apache-2.0', 'EgoBlur Gen2, 2025-11-23', true],
  ['features', 'sift', 'BSD-3-Clause', 'pycolmap 4.2.1', false],
  ['matcher', 'colmap-sequential', 'BSD-3-Clause', 'pycolmap 4.2.1', false],
  ['mapper', 'colmap-incremental', 'BSD-3-Clause', 'pycolmap 4.2.1', false],
  ['mapper', 'colmap-global', 'BSD-3-Clause', 'pycolmap 4.2.1', false],
];

const PROVIDERS = {
  survey: { brandenburg: 1, sachsen: 1, 'sachsen-anhalt': 1 },
  map: { openstreetmap: 1 },
};

const models = {};
for (const [kind, name, licence, version, checkpoint] of MODELS) {
  models[kind] ??= {};
  models[kind][name] = { licence, version, checkpoint_sha256: checkpoint ? placeholder(name) : null };
}

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, '..', '..', '..', 'libs', 'footage', 'data');
writeFileSync(join(out, 'identities.json'), `${JSON.stringify({ models, providers: PROVIDERS }, null, 2)}\n`);
