// The pages of the route flow after the list, by name. Each takes the open route and the page's
// callbacks; a page that is not built yet shows its name plainly.

import FinishPage from './finish/FinishPage.svelte';
import PlainPage from './PlainPage.svelte';

export const PAGE_VIEWS = Object.freeze({
  video: PlainPage,
  trim: PlainPage,
  check: PlainPage,
  processing: PlainPage,
  finish: FinishPage,
});
