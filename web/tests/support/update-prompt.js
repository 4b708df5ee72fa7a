// Download shares and what the gate's note ends with for each: read by the unit test of
// downloadDone and by the page test that renders the note.
export const DOWNLOAD_SHARES = [
  [{ received: 52_428_800, total: 104_857_600 }, ' 50%'],
  [{ received: 104_857_599, total: 104_857_600 }, ' 99%'],
  [{ received: 29, total: 100 }, ' 29%'],
  [{ received: 0, total: 100 }, ' 0%'],
  [{ received: 250, total: null }, ''],
  [{ received: 250, total: 0 }, ''],
  [{ received: 250 }, ''],
  [{ received: 250, total: '1000' }, ''],
];
