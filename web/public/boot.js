// The splash's one decision, made before any bundle runs: a returning rider sees the wordmark,
// a first launch keeps the splash black for onboarding's own welcome.
(function () {
  var boot = document.getElementById('boot');
  if (!boot) return;
  boot.setAttribute('data-at', String(performance.now()));
  try {
    var text = window.localStorage.getItem('kestrun:settings');
    if (text === null) return;
    var stored = JSON.parse(text);
    if (stored === null) return;
    if (typeof stored === 'object' && stored.setupDone === false) return;
    boot.classList.add('welcome');
  } catch (e) {
    // No storage, or text that does not parse: the app decides once it runs.
  }
})();
