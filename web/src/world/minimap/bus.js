// The channel between the world view and the minimap: it keeps what the view knows (the world,
// the map pictures, the look and the weather) and forwards each to the attached minimap, so that
// a minimap attached late starts with all of it.

export class MinimapBus {
  constructor() {
    this.world = null;
    this.pictures = null;
    this.look = null;
    this.weather = null;
    this.minimap = null;
  }

  setWorld(world) {
    this.world = world ?? null;
    this.minimap?.setWorld?.(this.world);
  }

  // pictures: { store, made } where `made` is the set of looks whose pictures are complete.
  setPictures(pictures) {
    this.pictures = pictures ?? null;
    this.minimap?.setPictures?.(this.pictures);
  }

  setLook(look) {
    this.look = look ?? null;
    this.minimap?.setLook?.(this.look);
  }

  setWeather(weather) {
    this.weather = weather ?? null;
    this.minimap?.setWeather?.(this.weather);
  }

  frame(pose) {
    this.minimap?.frame?.(pose);
  }

  draw(renderer) {
    this.minimap?.draw?.(renderer);
  }

  holdings() {
    return { world: this.world, pictures: this.pictures, look: this.look, weather: this.weather, attached: this.minimap !== null };
  }

  // Whether a minimap wants the pose each frame.
  get listening() {
    return this.minimap !== null;
  }

  attach(minimap) {
    this.minimap = minimap;
    minimap.setLook?.(this.look);
    minimap.setWeather?.(this.weather);
    minimap.setPictures?.(this.pictures);
    minimap.setWorld?.(this.world);
    return () => {
      if (this.minimap === minimap) this.minimap = null;
    };
  }
}
