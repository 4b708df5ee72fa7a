// Who made what the rider sees: the credits of the last loaded world, the filmed routes' footage
// sources, the fonts and the flag icons, built as articles of heading, paragraphs and links.

// The base of the directory's world downloads.
export const WORLD_DOWNLOADS_URL = 'https://directory.dovozudi.com/v1/worlds/';

const BARLOW_HOME = 'https://github.com/jpt/barlow';
const OFL_HOME = 'https://openfontlicense.org/';
const FLAG_ICONS_HOME = 'https://github.com/lipis/flag-icons';
const MIT_HOME = 'https://opensource.org/license/mit';

const DL_DE_BY_2 = 'https://www.govdata.de/dl-de/by-2-0';
const ODBL_1 = 'https://opendatacommons.org/licenses/odbl/1-0/';

const PROVENANCE_SECTIONS = [
  [(p) => p.buildings, 'credits.section.building_footprints'],
  [(p) => p.ways || p.road_geometry, 'credits.section.streets'],
  [(p) => p.surfaces, 'credits.section.land_cover'],
  [(p) => p.road_attributes, 'credits.section.road_attributes'],
  [(p) => p.props, 'credits.section.where_trees_and_walls_stand'],
  [(p) => p.terrain, 'credits.section.the_ground_behind_the_quays'],
];

const text = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
const listOf = (value) => (Array.isArray(value) ? value : []);
const withStop = (value) => {
  const s = text(value).trim();
  return s === '' || s.endsWith('.') ? s : `${s}.`;
};

// Only http and https addresses become links; anything else is shown as its text.
export function safeHref(href) {
  if (typeof href !== 'string') return null;
  try {
    const url = new URL(href.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

// An address as a reader would say it: host without "www." and the path, no trailing slash.
export function shortAddress(href) {
  try {
    const url = new URL(text(href).trim());
    const host = url.host.replace(/^www\./, '');
    return `${host}${url.pathname}`.replace(/\/+$/, '');
  } catch {
    return text(href);
  }
}

export function creditTestId(heading) {
  return `credits-${text(heading).toLowerCase().replace(/\s+/g, '-')}`;
}

const article = (heading, body = [], links = []) => ({ heading, body, links });
const link = (label, href) => ({ label: text(label), href: text(href) });

function surveyed(dem) {
  return !text(dem).trim().toLowerCase().startsWith('no copernicus');
}

function worldArticles(world, { t, list, downloadAddress, muralPhotos }) {
  if (world === null || typeof world !== 'object') {
    return [article(t('credits.heading.data_licences'), [t('credits.nothing_loaded')])];
  }
  const attribution = world.attribution ?? {};
  const provenance = world.provenance ?? {};
  const credits = listOf(attribution.credits);
  const providing = (what) => credits.filter((credit) => credit?.provides === what);
  const out = [];

  const sections = PROVENANCE_SECTIONS.filter(([present]) => present(provenance) === true).map(([, key]) => t(key));
  if (sections.length > 0) {
    const body = [t('credits.osm.from', { sections: list(sections) }), text(attribution.osm)];
    const licensed = text(attribution.world_licence) !== '' && text(downloadAddress) !== '';
    if (licensed) body.push(t('credits.world_files_licence', { licence: text(attribution.world_licence) }));
    if (text(attribution.osm_snapshot) !== '') body.push(t('credits.baked_from', { snapshot: text(attribution.osm_snapshot) }));
    const links = [
      link(shortAddress(attribution.osm_url), attribution.osm_url),
      link(t('credits.link.open_database_licence'), attribution.odbl_url),
    ];
    if (licensed) links.push(link(t('credits.link.download_the_world_files'), downloadAddress));
    out.push(article(t('credits.heading.map_data'), body, links));
  } else if (world.kind === 'arena') {
    out.push(article(t('credits.heading.origin'), [text(attribution.osm)]));
  }

  const elevation = providing('elevation');
  const isSurveyed = surveyed(attribution.dem);
  const heights = [];
  if (isSurveyed) heights.push(t('credits.terrain_surveyed'), withStop(attribution.dem), text(attribution.dem_liability));
  for (const credit of elevation) {
    heights.push(t('credits.regional_provider', { source: text(credit.source), licence: text(credit.licence), updated: text(credit.updated) }));
  }
  if (!isSurveyed && elevation.length === 0) heights.push(t('credits.terrain_generated'));
  out.push(article(t('credits.heading.elevation'), heights));

  for (const credit of providing('buildings')) {
    out.push(
      article(text(credit.source), [text(credit.licence), t('credits.last_updated', { date: text(credit.updated) })], [
        link(credit.source, credit.url),
      ]),
    );
  }

  const cover = providing('land_cover');
  if (cover.length > 0) {
    out.push(
      article(
        t('credits.heading.land_cover'),
        cover.flatMap((credit) => [text(credit.source), withStop(credit.licence)]),
        cover.map((credit) => link(credit.short, credit.url)),
      ),
    );
  }

  if (listOf(world.landmarks).some((landmark) => landmark?.key === 'east-side-gallery')) {
    const groups = muralGroups(muralPhotos);
    out.push(
      article(
        t('credits.heading.east_side_gallery_murals'),
        [
          t('credits.murals_body'),
          ...groups.map((g) => t('credits.murals_by', { murals: g.count, author: g.author, licence: g.licence })),
        ],
        groups.map((g) => link(`${g.licence} (${g.author})`, g.licence_url)),
      ),
    );
  }

  const route = [t('credits.route_body')];
  if (provenance.buildings === true) route.push(t('credits.footprints_real'));
  out.push(article(t('credits.heading.route'), route));
  return out;
}

// Photos grouped by photographer and licence, largest group first, ties in first-seen order.
export function muralGroups(murals) {
  const groups = new Map();
  for (const mural of listOf(murals)) {
    for (const photo of listOf(mural?.photos)) {
      const author = text(photo?.author);
      const licence = text(photo?.licence);
      const key = JSON.stringify([author, licence]);
      if (!groups.has(key)) groups.set(key, { author, licence, licence_url: text(photo?.licence_url), count: 0 });
      groups.get(key).count += 1;
    }
  }
  return [...groups.values()].sort((a, b) => b.count - a.count);
}

function filmedArticle(routes, { t, list }) {
  const groups = new Map();
  for (const route of listOf(routes)) {
    for (const credit of listOf(route?.credits)) {
      const triple = [text(credit?.text), text(credit?.licence_url), text(credit?.dataset_url)];
      const key = JSON.stringify(triple);
      if (!groups.has(key)) groups.set(key, { text: triple[0], licence_url: triple[1], dataset_url: triple[2], routes: [] });
      const names = groups.get(key).routes;
      const name = text(route?.name);
      if (!names.includes(name)) names.push(name);
    }
  }
  if (groups.size === 0) return [];
  const known = new Map([
    [DL_DE_BY_2, 'Datenlizenz Deutschland – Namensnennung – Version 2.0'],
    [ODBL_1, t('credits.link.open_database_licence')],
  ]);
  const links = new Map();
  const add = (href, label) => {
    if (href !== '' && !links.has(href)) links.set(href, label);
  };
  for (const g of groups.values()) add(g.dataset_url, g.text);
  for (const g of groups.values()) add(g.licence_url, known.get(g.licence_url) ?? g.licence_url);
  return [
    article(
      t('credits.heading.filmed_routes'),
      [...groups.values()].map((g) => t('credits.filmed_source', { source: g.text, routes: list(g.routes) })),
      [...links].map(([href, label]) => link(label, href)),
    ),
  ];
}

function fixedArticles(t) {
  return [
    article(t('credits.heading.fonts'), [t('credits.fonts_body'), t('credits.fonts_licence')], [
      link(t('credits.link.the_barlow_project'), BARLOW_HOME),
      link('SIL Open Font License 1.1', OFL_HOME),
    ]),
    article(t('credits.heading.flags'), [t('credits.flags_body'), t('credits.flags_licence')], [
      link('flag-icons', FLAG_ICONS_HOME),
      link(t('credits.link.the_mit_licence'), MIT_HOME),
    ]),
    article(t('credits.heading.riders'), [t('credits.riders_body'), t('credits.kit_looks_body')], []),
  ];
}

// The whole list: world articles, filmed routes, fonts, flags, riders and bikes.
export function buildCredits({
  world = null,
  filmedRoutes = [],
  downloadAddress = WORLD_DOWNLOADS_URL,
  muralPhotos = [],
  t,
  list,
}) {
  const context = { t, list, downloadAddress, muralPhotos };
  return [...worldArticles(world, context), ...filmedArticle(filmedRoutes, context), ...fixedArticles(t)];
}

// The filmed entries of a route list.
export function filmedRoutesOf(routes) {
  return listOf(routes).filter((route) => route?.filmed === true || (typeof route?.id === 'string' && route.id.startsWith('filmed/')));
}
