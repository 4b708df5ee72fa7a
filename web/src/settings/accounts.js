// The connected accounts' row lines: what a status says, and the sentence for a failed link.

export function accountNote(service, status, t) {
  if (service === 'strava') {
    if (status?.connected === true) {
      const name = status.athlete_name;
      return typeof name === 'string' && name !== ''
        ? t('settings.accounts.connected_as', { name })
        : t('settings.accounts.connected_to_strava');
    }
    return t('settings.accounts.your_outdoor_rides_arrive_here');
  }
  return status?.connected === true ? t('settings.accounts.connected_to_garmin') : t('settings.accounts.your_garmin_rides_arrive_here');
}

export function linkFailureNote(service, code, t) {
  if (code === 'sign_in') return t(`settings.accounts.sign_in_again_${service}`);
  if (code === 'unreachable') return t('settings.accounts.your_account_could_not_be');
  return t(`settings.accounts.could_not_connect_${service}`);
}
