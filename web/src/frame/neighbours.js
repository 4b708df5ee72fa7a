// The screens, rooms and overlays other parts of the page own, by name, handed to the table rooms
// look them up in. Until its owner lands each name maps to a labelled stand-in that shows the props
// it was handed and offers its callbacks as buttons; an owner replaces its entry with the real
// component.

import StillBackdrop from '../backdrop/StillBackdrop.svelte';
import Celebration from '../celebration/Celebration.svelte';
import DevicesScreen from '../devices/DevicesScreen.svelte';
import ShifterHelp from '../devices/ShifterHelp.svelte';
import FeedbackSheet from '../feedback/FeedbackSheet.svelte';
import GroupsRoom from '../groups/GroupsRoom.svelte';
import HubCards from '../hub/HubCards.svelte';
import ItemReveal from '../kit/ItemReveal.svelte';
import KitRoom from '../kit/KitRoom.svelte';
import Onboarding from '../account/Onboarding.svelte';
import RiderNameForm from '../account/RiderNameForm.svelte';
import RideScreen from '../ride/RideScreen.svelte';
import RideSummary from '../summary/RideSummary.svelte';
import CreditsList from '../settings/CreditsList.svelte';
import RiderRoom from '../rider/RiderRoom.svelte';
import RidesRoom from '../rides/RidesRoom.svelte';
import RoadsRoom from '../roads/RoadsRoom.svelte';
import RouteEditorLoader from './RouteEditorLoader.svelte';
import ProgressRoom from '../progress/ProgressRoom.svelte';
import { provideNeighbours } from '../core/neighbours.js';
import StandIn from './StandIn.svelte';
import WorkoutsRoom from '../workouts/WorkoutsRoom.svelte';

export const NEIGHBOUR_NAMES = Object.freeze([
  'RideView', 'RideSummaryScreen', 'DevicesRoom', 'ShifterHelp', 'Onboarding', 'RiderNameForm',
  'RidesRoom', 'KitRoom', 'RiderRoom', 'ProgressRoom', 'RoadsRoom', 'WorkoutsRoom', 'GroupsRoom',
  'StillBackdrop', 'MapPictureJob', 'RouteEditor', 'HubCards', 'ItemReveal', 'Celebration', 'CreditsView',
]);

export const neighbours = provideNeighbours({
  ...Object.fromEntries(NEIGHBOUR_NAMES.map((name) => [name, StandIn])),
  FeedbackSheet,
  // The devices screen is the room the hub's devices door leads to.
  DevicesRoom: DevicesScreen,
  ShifterHelp,
  Onboarding,
  RiderNameForm,
  WorkoutsRoom,
  RideView: RideScreen,
  RideSummaryScreen: RideSummary,
  RidesRoom,
  RiderRoom,
  RoadsRoom,
  ProgressRoom,
  GroupsRoom,
  // Its own chunk, fetched only for route makers.
  RouteEditor: RouteEditorLoader,
  StillBackdrop,
  HubCards,
  KitRoom,
  ItemReveal,
  Celebration,
  // The settings' licences row draws the credits itself; the name leads to the same view.
  CreditsView: CreditsList,
});
