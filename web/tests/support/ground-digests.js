// The committed SHA-256 of the ground's painted textures: a change of recipe shows here first.
export const DETAIL_DIGEST = '2ce4a577be4c7fe71fa19fb4176fbbaa3306046ce1cec760cd925df06756d958';
export const ROAD_GRAVEL_DIGEST = '82c0409a6e778d179c5d92f220a56de944323eb1eefdcc47eb4249afbe7528c5';
