// glTF 2.0 binaries from mesh builders: plain nodes, or a skin over the rider's skeleton in its
// rest pose. Nothing in the file depends on the clock.

import { Document, NodeIO } from '@gltf-transform/core';

const GENERATOR = 'Dovozudi content generator';

function primitiveOf(doc, buffer, b, material) {
  const acc = (type, array) => doc.createAccessor().setType(type).setArray(array).setBuffer(buffer);
  const prim = doc.createPrimitive()
    .setAttribute('POSITION', acc('VEC3', new Float32Array(b.positions)))
    .setAttribute('NORMAL', acc('VEC3', b.normals()))
    .setIndices(acc('SCALAR', b.vertexCount > 65535 ? new Uint32Array(b.indices) : new Uint16Array(b.indices)))
    .setMaterial(material);
  if (b.hasUv) prim.setAttribute('TEXCOORD_0', acc('VEC2', new Float32Array(b.uvs)));
  if (b.skinned) {
    prim.setAttribute('JOINTS_0', acc('VEC4', new Uint16Array(b.joints)));
    prim.setAttribute('WEIGHTS_0', acc('VEC4', new Float32Array(b.weights)));
  }
  for (const [k, n] of Object.entries(b.attrs)) prim.setAttribute(k, acc(n === 1 ? 'SCALAR' : `VEC${n}`, new Float32Array(b.custom[k])));
  return prim;
}

// model: { name, nodes: [{ name, translation?, mesh?: MeshBuilder, children?: [...] }],
//         skinned?: { skeleton, meshes: [MeshBuilder] } }
export async function glbOf(model) {
  const doc = new Document();
  doc.getRoot().getAsset().generator = GENERATOR;
  const buffer = doc.createBuffer();
  const material = doc.createMaterial('kit').setDoubleSided(false);
  const scene = doc.createScene(model.name);
  const root = doc.createNode(model.name);
  scene.addChild(root);
  const meshOf = (b) => doc.createMesh(b.name).addPrimitive(primitiveOf(doc, buffer, b, material));
  const build = (n) => {
    const node = doc.createNode(n.name);
    if (n.translation) node.setTranslation(n.translation);
    if (n.mesh) node.setMesh(meshOf(n.mesh));
    for (const c of n.children ?? []) node.addChild(build(c));
    return node;
  };
  for (const n of model.nodes ?? []) root.addChild(build(n));
  if (model.skinned) {
    const { skeleton, meshes } = model.skinned;
    const joints = [];
    const world = [];
    skeleton.joints.forEach((j) => {
      const node = doc.createNode(j.name).setTranslation(j.offset);
      const parent = j.parent === null ? -1 : skeleton.joints.findIndex((q) => q.name === j.parent);
      world.push(parent < 0 ? [...j.offset] : world[parent].map((v, k) => v + j.offset[k]));
      if (parent < 0) root.addChild(node);
      else joints[parent].addChild(node);
      joints.push(node);
    });
    // Rest pose has no rotations, so each inverse bind matrix is a translation back to the origin.
    const ibm = new Float32Array(16 * joints.length);
    world.forEach((w, i) => {
      ibm.set([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -w[0], -w[1], -w[2], 1], i * 16);
    });
    const skin = doc.createSkin(`${model.name}-skin`)
      .setInverseBindMatrices(doc.createAccessor().setType('MAT4').setArray(ibm).setBuffer(buffer))
      .setSkeleton(joints[0]);
    for (const j of joints) skin.addJoint(j);
    for (const b of meshes) root.addChild(doc.createNode(b.name).setMesh(meshOf(b)).setSkin(skin));
  }
  const io = new NodeIO();
  return io.writeBinary(doc);
}

// Rest-pose world positions of the skeleton's joints, by name.
export function restPositions(skeleton) {
  const out = {};
  for (const j of skeleton.joints) {
    const p = j.parent === null ? [0, 0, 0] : out[j.parent];
    out[j.name] = [p[0] + j.offset[0], p[1] + j.offset[1], p[2] + j.offset[2]];
  }
  return out;
}
