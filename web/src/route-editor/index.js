// The route editor's own chunk, loaded only for route makers.

export { default as RouteEditor } from './RouteEditor.svelte';
