// The screens, rooms and overlays other parts of the page own, by name. Until its owner lands each
// name maps to a labelled stand-in that shows the props it was handed and offers its callbacks as
// buttons; an owner replaces its entry with the real component.

import FeedbackSheet from '../feedback/FeedbackSheet.svelte';
import RideScreen from '../ride/RideScreen.svelte';
import StandIn from './StandIn.svelte';

export const NEIGHBOUR_NAMES = Object.freeze([
  'RideView', 'RideSummaryScreen', 'DevicesRoom', 'ShifterHelp', 'Onboarding', 'RiderNameForm',
  'RidesRoom', 'KitRoom', 'RiderRoom', 'ProgressRoom', 'RoadsRoom', 'WorkoutsRoom', 'GroupsRoom',
  'StillBackdrop', 'MapPictureJob', 'RouteEditor', 'HubCards', 'ItemReveal', 'Celebration', 'CreditsView',
]);

export const neighbours = {
  ...Object.fromEntries(NEIGHBOUR_NAMES.map((name) => [name, StandIn])),
  FeedbackSheet,
  RideView: RideScreen,
};
