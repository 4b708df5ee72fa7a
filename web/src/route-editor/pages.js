// The pages of the route flow after the list, by name. Each takes the open route and the page's
// callbacks.

import CheckPage from './CheckPage.svelte';
import FinishPage from './finish/FinishPage.svelte';
import ProcessingPage from './ProcessingPage.svelte';
import TrimPage from './TrimPage.svelte';
import VideoPage from './VideoPage.svelte';

export const PAGE_VIEWS = Object.freeze({
  video: VideoPage,
  trim: TrimPage,
  check: CheckPage,
  processing: ProcessingPage,
  finish: FinishPage,
});
