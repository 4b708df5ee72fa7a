#!/usr/bin/env node
// Writes a world file from a JSON description (see writer.js), for fixtures outside the front end:
//   node web/tests/ksw/make.js world.json out.ksw

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeWorld } from './writer.js';

export function make(args) {
  if (args.length !== 2) return { status: 2, message: 'usage: make.js world.json out.ksw' };
  const [descriptionPath, outPath] = args;
  let text;
  try {
    text = fs.readFileSync(descriptionPath, 'utf8');
  } catch (err) {
    return { status: 1, message: `could not read ${descriptionPath}: ${err.message}` };
  }
  let desc;
  try {
    desc = JSON.parse(text);
  } catch (err) {
    return { status: 1, message: `${descriptionPath} is not JSON: ${err.message}` };
  }
  if (desc === null || typeof desc !== 'object' || Array.isArray(desc)) {
    return { status: 1, message: `${descriptionPath} must hold a JSON object describing the world` };
  }
  let bytes;
  try {
    bytes = writeWorld(desc);
  } catch (err) {
    return { status: 1, message: `${descriptionPath} does not describe a world: ${err.message}` };
  }
  // Written beside the target and renamed, so a failed write never leaves half a file.
  const temporary = `${outPath}.tmp`;
  try {
    fs.writeFileSync(temporary, bytes);
    fs.renameSync(temporary, outPath);
  } catch (err) {
    fs.rmSync(temporary, { force: true });
    return { status: 1, message: `could not write ${outPath}: ${err.message}` };
  }
  return { status: 0, message: `wrote ${outPath} (${bytes.length} bytes)` };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { status, message } = make(process.argv.slice(2));
  (status === 0 ? process.stdout : process.stderr).write(`${message}\n`);
  process.exit(status);
}
