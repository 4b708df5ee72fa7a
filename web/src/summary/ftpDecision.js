// The rider's decision on the FTP a ramp test found, for the ride just finished: Use, Keep, Undo
// between them, and "kept" on leaving undecided. Settings and the command are handed in.

export function createFtpDecision({ store, send, rideId, startedAtUnixS, ftpW, valid, now = () => Math.floor(Date.now() / 1000) }) {
  let decision = null;
  let kept = null;
  let failure = null;
  let changed = () => {};

  function record(offer) {
    failure = null;
    if (rideId === null || rideId === undefined) return Promise.resolve();
    return Promise.resolve()
      .then(() => send('record_ftp_offer', { ride_id: rideId, offer }))
      .then(
        () => undefined,
        (error) => {
          failure = error;
          changed();
        },
      );
  }

  function use() {
    const s = store.settings;
    kept = { ftpW: s.ftpW, ftpFrom: s.ftpFrom ?? null, ftpSetByRider: s.ftpSetByRider };
    store.setFtpW(ftpW, 'test');
    store.setFtpFrom({ rideId, protocol: 'ramp', startedAtUnixS: startedAtUnixS ?? now() });
    decision = 'used';
    return record('used');
  }

  function keep() {
    decision = 'kept';
    return record('kept');
  }

  function putBack() {
    const back = kept ?? { ftpW: store.settings.ftpW, ftpFrom: null, ftpSetByRider: false };
    store.setFtpW(back.ftpW, back.ftpSetByRider ? 'rider' : null);
    store.setFtpFrom(back.ftpFrom);
    store.setFtpSetByRider(back.ftpSetByRider === true);
    decision = 'kept';
    return record('kept');
  }

  return {
    get decision() {
      return decision;
    },
    get failure() {
      return failure;
    },
    set onChange(hook) {
      changed = hook;
    },
    use,
    keep,
    undo: () => (decision === 'used' ? putBack() : decision === 'kept' ? use() : Promise.resolve()),
    // Leaving without a decision keeps the FTP the ride was ridden at; a failure is not shown.
    leave() {
      if (!valid || decision !== null || rideId === null || rideId === undefined) return;
      decision = 'kept';
      Promise.resolve()
        .then(() => send('record_ftp_offer', { ride_id: rideId, offer: 'kept' }))
        .catch(() => {});
    },
  };
}
