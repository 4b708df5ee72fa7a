// Every command the page may call, with the argument keys it must send: null for no argument
// object, [] for an empty one, { bytes, headers } for a raw-bytes body with its request headers.

const none = null;
const empty = [];

export const COMMANDS = Object.freeze({
  // Ride session
  start_ride: [
    'route_id', 'difficulty', 'trainer_id', 'rider_name', 'rider_mass_kg', 'bike_mass_kg', 'cda', 'ftp_w',
    'ftp_set_by_rider', 'kit', 'gears', 'pacer_id', 'workout_id', 'join_friend',
  ],
  ride_go: none,
  finish_ride: none,
  shift: ['direction'],
  ride_on: ['target'],
  workout_control: ['control'],
  record_ftp_offer: ['ride_id', 'offer'],
  list_routes: none,
  group_board: none,
  load_world: ['route_id'],
  list_rides: none,
  save_tcx: ['ride_id'],
  log_frame_stats: ['line'],
  machine_signals: none,
  take_page_lost: none,

  // Devices
  held_devices: none,
  connect_trainer: ['id'],
  unpair_trainer: none,
  pair_heart_rate_monitor: ['id'],
  unpair_heart_rate_monitor: none,
  pair_shifter: ['id'],
  unpair_shifter: none,
  start_device_search: ['kind'],
  stop_device_search: none,
  export_device_report: ['trainer_id'],
  haptic: ['kind'],

  // Workouts
  list_workouts: none,
  list_road_workouts: none,
  import_workout: ['xml'],
  remove_workout: ['workout_id'],

  // Ride history
  list_your_rides: none,
  ride_report: ['ride_id', 'uid'],
  delete_ride_everywhere: ['uid'],
  import_ride: ['path'],

  // Account, sign-in, social and the directory
  identity_status: none,
  begin_sign_in: none,
  cancel_sign_in: none,
  end_sign_in: none,
  open_session: none,
  open_download: none,
  save_rider_name: ['given_name', 'family_name', 'country'],
  leaderboard: ['query'],
  send_feedback: ['kind', 'text', 'screen', 'road', 'trainer'],
  strava_status: none,
  connect_strava: none,
  disconnect_strava: none,
  garmin_status: none,
  connect_garmin: none,
  disconnect_garmin: none,

  // Training, goals and usage reports
  ride_progress: ['ride_id'],
  plan_state: none,
  answer_ftp_update: ['id', 'answer'],
  ftp_pending: none,
  todays_ride: ['adjust'],
  todays_ride_cached: none,
  set_goal: ['goal', 'none', 'availability'],
  goal_state: none,
  answer_felt_effort: ['ride_id', 'felt'],
  reconcile_rider_numbers: ['machine'],
  set_rider_numbers: ['ftp_w', 'rider_kg', 'source', 'set_at'],
  begin_footfall: ['client'],
  report_footfall: ['report'],
  footfall_sharing: none,
  set_footfall_sharing: ['on'],

  // Progression
  progress_status: none,
  ride_earned: none,
  items_status: none,
  purchase_item: ['item_id'],
  mark_revealed: ['item_id'],

  // Worlds, filmed routes and map pictures
  load_filmed_route: ['route_id'],
  load_server_filmed_route: ['route_id'],
  load_filmed_still: ['route_id'],
  map_pictures_missing: ['route_id', 'capture_version', 'look', 'tiles'],
  map_picture_get: ['route_id', 'capture_version', 'look', 'ix', 'iz'],
  map_picture_put: { bytes: true, headers: ['route-id', 'capture-version', 'look', 'ix', 'iz'] },

  // Updater
  update_state: none,
  check_for_update: none,
  restart_to_update: none,

  // Route making
  route_editor_available: none,
  read_video: ['path'],
  find_video: ['path', 'chosen'],
  video_parts: ['path'],
  hash_route: ['path'],
  new_route: ['path'],
  process_check: ['recipe', 'reading'],
  finish_state: ['path'],
  submit_route: ['path'],
  your_routes: empty,
  upload_route_footage: ['path'],
  footage_upload_progress: ['path'],
  server_routes: empty,
  server_route: ['route_id', 'path'],
  server_route_action: ['route_id', 'action', 'path'],
  update_server_route: ['path'],
  update_route: ['path'],
  load_recipe: ['path'],
  save_recipe: ['path', 'recipe'],
  edit_recipe: ['recipe', 'edit'],
  draft_recipe: ['reading'],
  route_step: ['path'],
  track_report: ['path'],
  start_preview: ['path', 'speed_kmh'],
  set_preview_speed: ['speed_kmh'],
  stop_preview: empty,
  seek_preview: ['distance_m'],
  route_preview: ['path', 'recipe'],
  set_preview_check: ['on'],
  profile_range: ['path', 'recipe', 'from_m', 'to_m'],
  bake_state: ['path'],
  start_bake: ['path'],
  restart_bake: ['path'],
  stop_bake: ['path'],
  bake_log: ['path'],

  // The shell's file-open dialog
  'dialog.open': ['options'],
});
