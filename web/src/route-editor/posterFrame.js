// A still frame of a route's footage: the action that shows a part's picture at 0.1 s in a muted
// <video>, for the video card and the routes page's cards of routes without a still picture.

import { createMp4Fragmenter } from '../filmed/mp4boxDeps.js';
import { partSources } from './partFeed.js';

// The part at 0.1 s, fed by ranges where the engine refuses a plain source on the asset scheme, as
// the trim page's players are. A fed element shows its first frame unsought: WebKitGTK failed one
// sought while its first segment was pushed.
export function posterFrame(node, url) {
  let source = null;
  const seek = () => {
    if (source?.feed || Math.abs(node.currentTime - 0.1) < 0.01) return;
    node.currentTime = 0.1;
  };
  const attach = partSources({ createFragmenter: createMp4Fragmenter });
  source = attach(node, url, () => {});
  node.addEventListener('loadedmetadata', seek);
  return {
    update(next) {
      source.close();
      source = attach(node, next, () => {});
    },
    destroy() {
      node.removeEventListener('loadedmetadata', seek);
      source.close();
    },
  };
}
