// The tune playing now, as the settings show it.

export class Music {
  playingTune = $state(null);
}
