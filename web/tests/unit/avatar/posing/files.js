// The shipped posing files, read from the repository for the posing tests and bench.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { readPosingBundle } from '../../../../src/avatar/posing/readers.js';

const data = fileURLToPath(new URL('../../../../src/avatar/posing/data/', import.meta.url));
export const bikesDir = fileURLToPath(new URL('../../../../../tools/content/bikes/', import.meta.url));
export const MODELS = ['race', 'aero', 'classic', 'gravel'];

export function shippedTexts() {
  const read = (name) => readFileSync(data + name, 'utf8');
  return {
    poses: read('poses.json'),
    stopRules: read('stop-rules.json'),
    avatar: read('avatar.json'),
    skeleton: read('skeleton.json'),
    hands: read('hands.json'),
    bikes: Object.fromEntries(MODELS.map((m) => [m, readFileSync(`${bikesDir}bike-${m}.json`, 'utf8')])),
  };
}

export const bundle = () => readPosingBundle(shippedTexts());
