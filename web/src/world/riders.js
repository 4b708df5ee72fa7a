// The riders in the world: the rider's own avatar under the scene's rider root, and one
// `rider-<id>` avatar per other rider in the "riders" group, placed on the road by distance and
// lane, leaning and yawing each by its own state, posed, and drawn near or far. Built-in pacers
// ride as robots in their slot's colour; the rider's chosen pacer wears the aura.

import * as THREE from 'three';
import { createAvatar, createRiderAvatar } from '../avatar/avatar.js';
import { createPacerAura } from '../avatar/pacerAura.js';
import { jerseyColourPalette, noKitPalette, robotPalette } from '../avatar/palettes.js';
import { choiceFromNumbers, paletteFor } from '../kit/catalogue.js';
import { ease, laneOffset, riderLean, roadPitch } from './follow.js';
import { roadPointAt } from './roadPoint.js';

export const PACER_COLOURS = Object.freeze(['#ffa31a', '#ff2bd6', '#b8ff2a']);

const same = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
const finite = (n) => typeof n === 'number' && Number.isFinite(n);

// The palette of a kit given as a choice or as nine numbers; a broken one is the default kit.
export function kitPalette(kit, log = console) {
  try {
    if (Array.isArray(kit) || (kit && typeof kit === 'object' && Object.values(kit).every((v) => typeof v === 'number'))) return paletteFor(choiceFromNumbers(kit, undefined, log));
    return paletteFor(kit ?? {});
  } catch (err) {
    log.warn?.(`a rider's kit could not be read (${err?.message ?? err}); the default kit is drawn`);
    return paletteFor({});
  }
}

// Places an avatar's holder at the road point of `d` moved sideways by `offset`, facing the road.
function standOnRoad(holder, world, d, offset, loops, contacts) {
  const p = roadPointAt(world, d, loops);
  if (p === null) return null;
  holder.position.set(p.x - p.hz * offset, p.y, p.z + p.hx * offset);
  holder.rotation.set(-roadPitch(world, d, loops, contacts), Math.atan2(p.hx, p.hz), 0, 'YXZ');
  return p;
}

const contactsOf = (avatar) => {
  const m = avatar?.bikeMeasurements;
  return m && finite(m.front_contact_m) && finite(m.rear_contact_m) ? { front: m.front_contact_m, rear: m.rear_contact_m } : undefined;
};

export class RiderField {
  // host: { world, loops, length, group(name), camera, log }; selfRoot: the scene's rider root.
  constructor(host, selfRoot) {
    this.host = host;
    this.selfRoot = selfRoot;
    this.bundle = null;
    this.loader = null;
    this.self = null;
    this.selfKit = {};
    this.pacerId = null;
    this.roster = [];
    this.seenPacers = [];
    this.robot = null;
    this.robotAsked = false;
    this.richBody = null;
    this.richBike = false;
    this.others = new Map();
    this.aura = null;
    this.auraOn = null;
    this.gone = false;
  }

  get group() {
    return this.host.group('riders');
  }

  get log() {
    return this.host.log ?? console;
  }

  // The shared avatar bundle is ready (its base, and the loader of further models): the own
  // avatar can be drawn, and every rider.
  attach(bundle, loader) {
    if (this.gone) return;
    this.bundle = bundle;
    this.loader = loader;
    this.self = createAvatar({ bundle, palette: kitPalette(this.selfKit, this.log), name: 'self' });
    this.selfRoot.add(this.self.root);
    this.loadSelfBike();
    if (this.roster.length > 0) this.loadRobot();
  }

  setSelfKit(kit) {
    this.selfKit = kit ?? {};
    if (!this.self) return;
    this.self.setKit(kitPalette(this.selfKit, this.log)).catch((err) => this.log.warn?.(err?.message ?? String(err)));
    this.loadSelfBike();
  }

  loadSelfBike() {
    const model = kitPalette(this.selfKit, this.log).bike ?? 'race';
    this.loader?.loadBike(model, this.richBike).then((bike) => !this.gone && this.self?.setBike(bike), () => this.log.warn?.('the rich bike did not load'));
  }

  // The rich bike with building detail "rich"; its failure is logged and the plain bike stays.
  setRichBikeModel(on) {
    this.richBike = on === true;
    this.loadSelfBike();
  }

  setRichBody(body) {
    this.richBody = body ?? null;
  }

  setPacer(id) {
    this.pacerId = id ?? null;
  }

  setPacerRoster(ids) {
    this.roster = Array.isArray(ids) ? ids.map(String) : [];
    if (this.roster.length > 0) this.loadRobot();
  }

  // The robot's near and far bodies, once; the pacers already drawn are made again on them.
  loadRobot() {
    if (this.robotAsked || !this.loader) return;
    this.robotAsked = true;
    this.loader.loadRobot().then(
      (robot) => this.setRobotBodyModel(robot),
      (err) => {
        this.log.warn?.(err?.message ?? String(err));
        this.log.warn?.('the pacer robot did not load');
      },
    );
  }

  setRobotBodyModel(robot) {
    if (this.gone) return;
    this.robot = robot ?? null;
    for (const [id, entry] of [...this.others]) if (this.isRosterPacer(id) && !entry.robot) this.drop(id);
  }

  isRosterPacer(id) {
    return this.roster.includes(String(id));
  }

  // A pacer's slot: its place in the roster, else the order in which pacers were first seen.
  pacerColour(id) {
    let slot = this.roster.indexOf(String(id));
    if (slot < 0) {
      if (!this.seenPacers.includes(String(id))) this.seenPacers.push(String(id));
      slot = this.seenPacers.indexOf(String(id));
    }
    return PACER_COLOURS[slot % PACER_COLOURS.length];
  }

  paletteOf(rider, robot) {
    if (robot) return robotPalette('dark', this.pacerColour(rider.id));
    if (rider.kit !== undefined && rider.kit !== null) return kitPalette(rider.kit, this.log);
    if (typeof rider.jersey_colour === 'string') {
      try {
        return jerseyColourPalette(rider.jersey_colour);
      } catch {
        // A colour we cannot read is no colour.
      }
    }
    return noKitPalette();
  }

  make(rider) {
    const robot = this.isRosterPacer(rider.id) && this.robot !== null;
    const avatar = createRiderAvatar(String(rider.id), {
      bundle: this.bundle,
      palette: this.paletteOf(rider, robot),
      robot: robot ? this.robot : null,
      role: same(rider.id, this.pacerId) ? 'pacer' : 'rider',
    });
    const holder = new THREE.Group();
    holder.name = `holder-${rider.id}`;
    holder.add(avatar.root);
    this.group.add(holder);
    const entry = { avatar, holder, lean: 0, yaw: 0, robot, kitKey: JSON.stringify(rider.kit ?? null), role: same(rider.id, this.pacerId) ? 'pacer' : 'rider' };
    this.others.set(String(rider.id), entry);
    return entry;
  }

  drop(id) {
    const entry = this.others.get(id);
    if (!entry) return;
    if (this.auraOn === id) this.removeAura();
    entry.holder.parent?.remove(entry.holder);
    entry.avatar.dispose();
    this.others.delete(id);
  }

  removeAura() {
    this.aura?.remove();
    this.aura = null;
    this.auraOn = null;
  }

  // The own avatar: placed by the scene (holder = the rider root), posed here. Answers its crank angle.
  poseSelf(rider, dt, cameraM, lean, yaw) {
    if (!this.self) return null;
    this.self.lean = lean;
    this.self.yaw = yaw;
    this.self.pose(finite(rider.cadence_rpm) ? rider.cadence_rpm : 0, dt, rider.distance_m ?? 0, this.inputsOf(rider, cameraM));
    return this.self.crankAngle;
  }

  inputsOf(rider, cameraM) {
    return { speed_ms: finite(rider.speed_ms) ? rider.speed_ms : 0, power_w: rider.power_w ?? 0, gradient: rider.gradient ?? 0, ftp_w: rider.ftp_w ?? null, zone: rider.zone ?? null, camera_m: cameraM };
  }

  get selfContacts() {
    return contactsOf(this.self);
  }

  // Every rider of the frame but the followed one; t: seconds since mount.
  placeOthers(riders, followedId, dt, t) {
    if (!this.bundle) return;
    const { world, loops, length } = this.host;
    const here = new Set();
    const camera = this.host.camera.position;
    for (const rider of riders) {
      if (same(rider.id, followedId)) continue;
      const id = String(rider.id);
      here.add(id);
      let entry = this.others.get(id) ?? this.make(rider);
      const wantRobot = this.isRosterPacer(id) && this.robot !== null;
      if (entry.robot !== wantRobot) {
        this.drop(id);
        entry = this.make(rider);
      }
      const key = JSON.stringify(rider.kit ?? null);
      if (!entry.robot && key !== entry.kitKey) {
        entry.kitKey = key;
        entry.avatar.setKit(this.paletteOf(rider, false)).catch((err) => this.log.warn?.(err?.message ?? String(err)));
      }
      const role = same(id, this.pacerId) ? 'pacer' : 'rider';
      if (role !== entry.role) {
        entry.role = role;
        entry.avatar.setStencilRole(role);
      }
      const d = finite(rider.distance_m) ? rider.distance_m : 0;
      const p = roadPointAt(world, d, loops);
      if (p !== null) {
        const offset = Math.min(p.leeway_right_m, Math.max(-p.leeway_left_m, laneOffset(rider.lane, p.leeway_left_m + p.leeway_right_m)));
        standOnRoad(entry.holder, world, d, offset, loops, contactsOf(entry.avatar));
        entry.lean = riderLean(world, entry.lean, { distance: d, speed: rider.speed_ms, dt, loops, length, maxRollRateDegS: this.host.maxRollRateDegS });
        entry.yaw = ease(entry.yaw, finite(rider.yaw_rad) ? rider.yaw_rad : 0, dt);
        entry.avatar.lean = entry.lean;
        entry.avatar.yaw = entry.yaw;
      }
      const cameraM = p === null ? undefined : camera.distanceTo(entry.holder.position);
      entry.avatar.pose(finite(rider.cadence_rpm) ? rider.cadence_rpm : 0, dt, d, this.inputsOf(rider, cameraM));
    }
    for (const id of [...this.others.keys()]) if (!here.has(id)) this.drop(id);
    this.updateAura(t);
  }

  updateAura(t) {
    const id = this.pacerId === null ? null : String(this.pacerId);
    const entry = id === null ? undefined : this.others.get(id);
    if (!entry) {
      if (this.aura) this.removeAura();
      return;
    }
    if (this.auraOn !== id || this.aura === null) {
      this.removeAura();
      this.aura = createPacerAura(entry.avatar);
      this.auraOn = id;
    }
    this.aura.update(t);
  }

  // The avatar of a rider by id, for checks and diagnostics.
  avatarOf(id) {
    return this.others.get(String(id))?.avatar ?? null;
  }

  dispose() {
    this.gone = true;
    this.removeAura();
    for (const id of [...this.others.keys()]) this.drop(id);
    if (this.self) {
      this.self.root.parent?.remove(this.self.root);
      this.self.dispose();
      this.self = null;
    }
  }
}

