// What a name form holds while it is shown: the field texts, the chosen country, the saving flag
// and the failure text, filled from the session until the rider's first edit.

import { prefillOf, saveRiderName } from './riderName.js';

export class NameDraft {
  given = $state('');
  family = $state('');
  country = $state(null);
  countryText = $state('');
  saving = $state(false);
  failure = $state(null);
  #edited = false;
  #countries;

  constructor(countries) {
    this.#countries = countries;
  }

  // Called whenever the session changes; the first edit stops it.
  refill(session) {
    const prefill = prefillOf(session);
    if (this.#edited) return;
    this.given = prefill.given;
    this.family = prefill.family;
    this.country = prefill.country;
    this.countryText = prefill.country === null ? '' : this.#countries.nameOf(prefill.country);
  }

  edit(changes) {
    this.#edited = true;
    Object.assign(this, changes);
  }

  typeCountry(text) {
    this.edit({ countryText: text, country: null });
  }

  pick(row) {
    this.edit({ country: row.code, countryText: row.name });
  }

  // The shared save step; answers the saved name, or null with the failure shown.
  async save(state, invoke) {
    this.saving = true;
    this.failure = null;
    const result = await saveRiderName(state, { given: this.given, family: this.family, country: this.country }, { invoke });
    this.saving = false;
    if (result.ok) return result.name;
    this.failure = result.text;
    return null;
  }
}
