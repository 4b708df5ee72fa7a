// What the tree tests share: the terrain is the streamer's to draw, so pictures of trees stand
// them on a plain copy of the world's tiles of one spacing (4 m unless given) within `reach`
// metres of the origin. Run in the page, as page.evaluate(groundStandIn, [reach, spacing]).
export function groundStandIn([reach, spacing = 4]) {
  const { three: THREE, scene } = window.__rig;
  const positions = [];
  const indices = [];
  for (const tile of scene.world.terrain) {
    const { cells: c, spacing_m: s, tile_x: tx, tile_z: tz, heights } = tile;
    if (s !== spacing || Math.hypot((tx + 0.5) * c * s, (tz + 0.5) * c * s) > reach) continue;
    const base = positions.length / 3;
    for (let r = 0; r <= c; r++) for (let k = 0; k <= c; k++) positions.push((tx * c + k) * s, heights[r * (c + 1) + k], (tz * c + r) * s);
    for (let r = 0; r < c; r++) {
      for (let k = 0; k < c; k++) {
        const a = base + r * (c + 1) + k;
        indices.push(a, a + c + 1, a + 1, a + 1, a + c + 1, a + c + 2);
      }
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  geometry.setIndex(indices);
  geometry.computeVertexNormals();
  const ground = new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ color: 0x6f8f48, roughness: 1 }));
  ground.name = 'test-ground';
  ground.receiveShadow = true;
  scene.add('terrain', ground);
}
