import { describe, expect, it } from 'vitest';
import { translate } from '../../../src/core/locale.svelte.js';
import { buildCredits, creditTestId, filmedRoutesOf, safeHref, shortAddress } from '../../../src/settings/credits.js';

const list = (items) => new Intl.ListFormat('en-GB', { type: 'conjunction' }).format(items);
const build = (inputs) => buildCredits({ t: translate, list, ...inputs });
const headings = (articles) => articles.map((a) => a.heading);
const byHeading = (articles, heading) => articles.find((a) => a.heading === heading);

const attribution = (patch = {}) => ({
  osm: '© OpenStreetMap contributors',
  osm_url: 'https://www.openstreetmap.org/copyright',
  odbl_url: 'https://opendatacommons.org/licenses/odbl/1-0/',
  dem: 'Copernicus GLO-30',
  dem_liability: 'No liability is accepted.',
  credits: [],
  ...patch,
});
const world = (patch = {}) => ({
  attribution: attribution(patch.attribution),
  provenance: { buildings: true, ways: true, ...patch.provenance },
  kind: patch.kind ?? 'city',
  landmarks: patch.landmarks ?? [],
});
const filmed = (name, credits) => ({ id: `filmed/${name}`, name, filmed: true, credits });
const openData = { text: 'Landesamt', licence_url: 'https://www.govdata.de/dl-de/by-2-0', dataset_url: 'https://example.org/set' };

describe('buildCredits', () => {
  it.each([
    ['nothing loaded', {}, ['Data licences', 'Fonts', 'Flags', 'Riders and bikes']],
    ['nothing loaded, filmed routes credited', { filmedRoutes: [filmed('Isar', [openData])] }, ['Data licences', 'Filmed routes', 'Fonts', 'Flags', 'Riders and bikes']],
    ['filmed routes without credits', { filmedRoutes: [filmed('Isar', [])] }, ['Data licences', 'Fonts', 'Flags', 'Riders and bikes']],
    ['a city world', { world: world() }, ['Map data', 'Elevation', 'Route', 'Fonts', 'Flags', 'Riders and bikes']],
    ['an arena without provenance', { world: world({ kind: 'arena', provenance: { buildings: false, ways: false } }) }, ['Origin', 'Elevation', 'Route', 'Fonts', 'Flags', 'Riders and bikes']],
    ['another kind without provenance', { world: world({ provenance: { buildings: false, ways: false } }) }, ['Elevation', 'Route', 'Fonts', 'Flags', 'Riders and bikes']],
  ])('%s: %j', (_, inputs, expected) => {
    expect(headings(build(inputs))).toEqual(expected);
  });

  it('says the riders, bikes and kit looks are our own', () => {
    expect(byHeading(build({}), 'Riders and bikes').body).toEqual([
      "The rider, bike and pacer models, their textures and the kit designs are our own, made by the app's content generator.",
      "The kit items' names, colours and stories are ours too, written for Dovozudi.",
    ]);
  });

  it('says nothing is loaded before any world', () => {
    expect(build({})[0]).toEqual({ heading: 'Data licences', body: ['No world is loaded, so there is nothing to credit yet.'], links: [] });
  });

  it('names the map sections in order and links the attribution page by its short address', () => {
    const map = byHeading(build({ world: world({ provenance: { surfaces: true, terrain: true }, attribution: { world_licence: 'ODbL 1.0', osm_snapshot: '2025-05-01' } }) }), 'Map data');
    expect(map.body).toEqual([
      'building footprints, streets, land cover and the ground behind the quays:',
      '© OpenStreetMap contributors',
      'World files distributed with Dovozudi that contain OpenStreetMap-derived data are themselves licensed under the ODbL 1.0 and may be downloaded at the link below.',
      'Baked from the OpenStreetMap data of 2025-05-01.',
    ]);
    expect(map.links.map((l) => l.label)).toEqual(['openstreetmap.org/copyright', 'Open Database Licence', 'Download the world files']);
  });

  it('leaves out the world-files paragraph and link without a download address', () => {
    const map = byHeading(build({ world: world({ attribution: { world_licence: 'ODbL 1.0' } }), downloadAddress: '' }), 'Map data');
    expect(map.body.some((line) => line.startsWith('World files'))).toBe(false);
    expect(map.links.map((l) => l.label)).toEqual(['openstreetmap.org/copyright', 'Open Database Licence']);
  });

  it.each([
    ['surveyed', {}, ['The terrain of this world is built from a surveyed elevation model.', 'Copernicus GLO-30.', 'No liability is accepted.']],
    ['"NO COPERNICUS" without credits', { dem: '  NO COPERNICUS tiles here' }, ['The terrain of this world is generated, not surveyed. It credits no elevation model.']],
    [
      'generated with a regional provider',
      { dem: 'no copernicus', credits: [{ provides: 'elevation', source: 'LDBV', licence: 'CC BY 4.0', updated: '2024', url: 'https://x.test', short: 'LDBV' }] },
      ['LDBV (CC BY 4.0). Last updated 2024.'],
    ],
  ])('elevation, %s', (_, patch, body) => {
    expect(byHeading(build({ world: world({ attribution: patch }) }), 'Elevation').body).toEqual(body);
  });

  it('gives each building source an article and land cover one article with a link per credit', () => {
    const credits = [
      { provides: 'buildings', source: 'Berlin 3D', licence: 'dl-de/by-2-0', updated: '2023-02', url: 'https://b.test', short: 'B3D' },
      { provides: 'land_cover', source: 'ESA WorldCover', licence: 'CC BY 4.0', updated: '', url: 'https://esa.test', short: 'WorldCover' },
    ];
    const articles = build({ world: world({ attribution: { credits } }) });
    expect(byHeading(articles, 'Berlin 3D')).toEqual({
      heading: 'Berlin 3D',
      body: ['dl-de/by-2-0', 'Last updated 2023-02.'],
      links: [{ label: 'Berlin 3D', href: 'https://b.test' }],
    });
    expect(byHeading(articles, 'Land cover')).toEqual({
      heading: 'Land cover',
      body: ['ESA WorldCover', 'CC BY 4.0.'],
      links: [{ label: 'WorldCover', href: 'https://esa.test' }],
    });
    expect(byHeading(articles, 'Route').body).toHaveLength(2);
  });

  it('groups shared filmed credits into one line and each address into one link', () => {
    const other = { text: 'Stadtwerke', licence_url: openData.licence_url, dataset_url: '' };
    const [article] = build({ filmedRoutes: [filmed('Isar', [openData, other]), filmed('Loisach', [openData]), filmed('Isar', [openData])] }).filter(
      (a) => a.heading === 'Filmed routes',
    );
    expect(article.body).toEqual(['Landesamt: Isar and Loisach.', 'Stadtwerke: Isar.']);
    expect(article.links).toEqual([
      { label: 'Landesamt', href: 'https://example.org/set' },
      { label: 'Datenlizenz Deutschland – Namensnennung – Version 2.0', href: 'https://www.govdata.de/dl-de/by-2-0' },
    ]);
  });

  it('credits mural photographers once per group, largest group first', () => {
    const photo = (author, licence) => ({ author, licence, licence_url: `https://l.test/${licence}` });
    const muralPhotos = [
      { photos: [photo('Ana', 'CC BY-SA 4.0'), photo('Ben', 'CC BY 2.0')] },
      { photos: [photo('Ben', 'CC BY 2.0'), photo('Ana', 'CC BY 3.0')] },
      { photos: [photo('Cleo', 'CC0')] },
    ];
    const murals = byHeading(build({ world: world({ landmarks: [{ key: 'east-side-gallery' }] }), muralPhotos }), 'East Side Gallery murals');
    expect(murals.body.slice(1)).toEqual([
      'Photographs of 2 murals by Ben, Wikimedia Commons (CC BY 2.0), straightened and colour-corrected.',
      'Photographs of 1 murals by Ana, Wikimedia Commons (CC BY-SA 4.0), straightened and colour-corrected.',
      'Photographs of 1 murals by Ana, Wikimedia Commons (CC BY 3.0), straightened and colour-corrected.',
      'Photographs of 1 murals by Cleo, Wikimedia Commons (CC0), straightened and colour-corrected.',
    ]);
    expect(murals.links[0]).toEqual({ label: 'CC BY 2.0 (Ben)', href: 'https://l.test/CC BY 2.0' });
  });

  it('survives a world with missing and wrongly typed fields', () => {
    const articles = build({ world: { attribution: { credits: 'none', dem: 7 }, provenance: null, landmarks: {} }, filmedRoutes: 'x', muralPhotos: null });
    expect(headings(articles)).toEqual(['Elevation', 'Route', 'Fonts', 'Flags', 'Riders and bikes']);
  });
});

describe('credit helpers', () => {
  it.each([
    ['https://a.test/x', 'https://a.test/x'],
    ['http://a.test', 'http://a.test/'],
    ['javascript:alert(1)', null],
    ['data:text/html,hi', null],
    ['/relative', null],
    ['', null],
    [null, null],
  ])('safeHref(%j) is %j', (href, expected) => {
    expect(safeHref(href)).toBe(expected);
  });

  it('shortens an address and makes test ids of headings', () => {
    expect(shortAddress('https://www.openstreetmap.org/copyright/')).toBe('openstreetmap.org/copyright');
    expect(creditTestId('East Side  Gallery\tmurals')).toBe('credits-east-side-gallery-murals');
  });

  it('keeps the filmed entries of a route list', () => {
    expect(filmedRoutesOf([{ id: 'paris-seine' }, { id: 'filmed/isar', filmed: true }, null]).map((r) => r.id)).toEqual(['filmed/isar']);
    expect(filmedRoutesOf({ error: 1 })).toEqual([]);
  });
});
