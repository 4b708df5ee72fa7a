// The committed SHA-256 of the ground's painted textures: a change of recipe shows here first.
export const DETAIL_DIGEST = '2c2e8bfe0466005562eb7a2deeea14dd0a48412916618f74dd039ba7f4bd9f88';
export const ROAD_GRAVEL_DIGEST = '82c0409a6e778d179c5d92f220a56de944323eb1eefdcc47eb4249afbe7528c5';
