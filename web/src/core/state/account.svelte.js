// Who rides: the session, the roads this account may ride, the sign-in identity, the welcome back
// and the items the rider owns.

export class Account {
  session = $state(null);
  liveRoadIds = $state(null);
  identity = $state({ state: 'local' });
  welcomeBack = $state(null);
  lastWelcomeId = 0;
  itemsStatus = $state(null);
}
