// The page's entry: the kit catalogue, display size, safe areas and the context-menu rule, then
// the language, then the root component (with a first-launch graphics seed when nothing is stored
// yet).

import '@fontsource/barlow/400.css';
import '@fontsource/barlow/600.css';
import '@fontsource/barlow/700.css';
import '@fontsource/barlow-condensed/700.css';
import '@fontsource/barlow-condensed/800.css';
import './app.css';
import { mount } from 'svelte';
import App from './frame/App.svelte';
import { machineSignals } from './core/bridge.js';
import { isPhoneOrTablet } from './core/graphics.js';
import { setLanguage, storedLanguageChoice } from './core/locale.svelte.js';
import { applySafeAreaInsets } from './frame/safe-area.js';
import { hasStoredSettings, storedInterfaceSize } from './core/settings.svelte.js';
import { startKitCatalogue } from './kit/catalogue.js';
import {
  createDisplayController,
  firstLaunchGraphics,
  installContextMenuGuard,
  launch,
  setCurrentDisplay,
} from './core/setup.js';

// A broken catalogue throws here, its sentence on the console, and no screen is mounted.
startKitCatalogue();

const display = createDisplayController({
  size: storedInterfaceSize(),
  root: document.documentElement,
  matchMedia: (query) => window.matchMedia(query),
  target: window,
});

setCurrentDisplay(display);
applySafeAreaInsets(window, display.drawnLarger);
installContextMenuGuard(window);

await setLanguage(storedLanguageChoice());

const deviceMobile = isPhoneOrTablet(navigator);

await launch({
  hasStoredSettings: () => hasStoredSettings(),
  firstLaunch: () => firstLaunchGraphics({ askApp: machineSignals, deviceMobile }),
  mount(seed) {
    const app = mount(App, {
      target: document.getElementById('app'),
      props: seed === undefined ? {} : { firstLaunch: seed },
    });
    // The root reads the splash while it is created, so the splash goes only afterwards.
    document.getElementById('boot')?.remove();
    return app;
  },
});
