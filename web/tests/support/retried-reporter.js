// A vitest reporter beside the default one: writes the checks that passed only when run again
// (the default reporter marks them "retry x1") to test-results/retried-<stage>.txt, one a line as
// "<file> > <describe> > … > <check>", the file relative to web/; an empty file when none did.
// The file is emptied when the run starts, so that one left by an earlier run is never read as this one's.
// Each such check's first failed attempt is printed to the log with what it said.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export default class RetriedReporter {
  constructor({ stage }) {
    if (!/^[a-z0-9-]+$/.test(stage ?? '')) throw new Error(`the retried-checks reporter needs a stage name such as "renderer", not ${stage}`);
    this.file = path.join(webDir, 'test-results', `retried-${stage}.txt`);
    this.lines = [];
  }

  onTestRunStart() {
    this.lines = [];
    this.write();
  }

  onTestCaseResult(testCase) {
    if (testCase.result().state === 'passed' && testCase.diagnostic()?.retryCount > 0) {
      const line = `${path.relative(webDir, testCase.module.moduleId)} > ${testCase.fullName}`;
      this.lines.push(line);
      // The default reporter shows only the pass: what the failed attempt said goes to the log.
      const said = (testCase.result().errors ?? testCase.task?.result?.errors ?? []).map((error) => error?.message ?? String(error));
      process.stderr.write(`passed on its retry: ${line}\n${said.length ? said.map((m) => `  first attempt: ${m.split('\n').slice(0, 6).join('\n  ')}\n`).join('') : '  (the first attempt left no error)\n'}`);
    }
  }

  onTestRunEnd() {
    this.write();
  }

  write() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    fs.writeFileSync(this.file, [...this.lines].sort().map((line) => `${line}\n`).join(''));
  }
}
