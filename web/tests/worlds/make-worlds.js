#!/usr/bin/env node
// Writes the fixture worlds into a folder and checks each against digests.json:
//   node web/tests/worlds/make-worlds.js <dir>            write, then fail naming any file that differs
//   node web/tests/worlds/make-worlds.js <dir> --digests  write, and record the new digests
// The same descriptions give the same bytes on every run; a digest that moves means a description
// changed, and the change is recorded on purpose or not at all.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeWorld } from '../ksw/writer.js';
import * as arena from './tw-arena.js';
import * as gallery from './tw-gallery.js';
import * as landmarks from './tw-landmarks.js';
import * as place from './tw-place.js';
import * as street from './tw-street.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIGESTS_PATH = path.join(here, 'digests.json');

export const FIXTURES = Object.freeze({ 'tw-place': place, 'tw-arena': arena, 'tw-gallery': gallery, 'tw-landmarks': landmarks, 'tw-street': street });

// Every fixture file's name and bytes; `describe` may be swapped per fixture (the tests change one).
export function worldFiles(describe = {}) {
  const files = {};
  for (const [name, fixture] of Object.entries(FIXTURES)) files[`${name}.ksw`] = writeWorld((describe[name] ?? fixture.describe)());
  // Broken files: too short for a header, and nothing at all.
  files['broken-4-bytes.ksw'] = new TextEncoder().encode('KSW1');
  files['broken-empty.ksw'] = new Uint8Array(0);
  return files;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function readDigests(file = DIGESTS_PATH) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// One sentence per file whose digest is not the recorded one, or that either side lacks.
export function digestMismatches(files, digests) {
  const out = [];
  for (const [name, bytes] of Object.entries(files)) {
    const actual = sha256(bytes);
    if (!(name in digests)) out.push(`${name} has no digest in digests.json (it is ${actual})`);
    else if (digests[name] !== actual) out.push(`${name} is ${actual}, but digests.json records ${digests[name]}: its description changed`);
  }
  for (const name of Object.keys(digests)) if (!(name in files)) out.push(`digests.json records ${name}, which no fixture writes`);
  return out;
}

export function makeWorlds(args) {
  const record = args.includes('--digests');
  const rest = args.filter((a) => a !== '--digests');
  if (rest.length !== 1) return { status: 2, message: 'usage: make-worlds.js <dir> [--digests]' };
  const dir = rest[0];
  const files = worldFiles();
  try {
    fs.mkdirSync(dir, { recursive: true });
    for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  } catch (err) {
    return { status: 1, message: `could not write the fixture worlds into ${dir}: ${err.message}` };
  }
  if (record) {
    const digests = Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, sha256(bytes)]));
    fs.writeFileSync(DIGESTS_PATH, `${JSON.stringify(digests, null, 2)}\n`);
    return { status: 0, message: `wrote ${Object.keys(files).length} worlds into ${dir} and recorded their digests` };
  }
  const wrong = digestMismatches(files, readDigests());
  if (wrong.length > 0) return { status: 1, message: wrong.join('\n') };
  return { status: 0, message: `wrote ${Object.keys(files).length} worlds into ${dir}` };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { status, message } = makeWorlds(process.argv.slice(2));
  (status === 0 ? process.stdout : process.stderr).write(`${message}\n`);
  process.exit(status);
}
