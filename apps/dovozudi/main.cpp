// Process entry of the one executable: the desktop application, or the
// footage bake tool as "dovozudi footage-bake …".
#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/display_env.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/client/app/setup.hpp"
#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/footage_bake/driver.hpp"
#ifdef KESTRUN_HAS_WEB_FILES
#include "kestrun/client/app/web_files.hpp"
#endif

namespace {

using namespace kestrun;

// The returned reference stays valid until the process ends, which main needs because it passes
// the table's address into client::run. Without KESTRUN_HAS_WEB_FILES the static empty table fills
// that role.
const client::FileTable& front_end() {
#ifdef KESTRUN_HAS_WEB_FILES
  return client::web_files();
#else
  static const client::FileTable none{};
  return none;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Both entry points go to client_main along with the arguments, and the lambda's body runs only
  // if client_main calls it.
  return client::client_main(argc, argv,
                             {footage_bake::footage_bake_main, []() -> int {
                                // Runs before client::run, so that what it prepares is in place
                                // when the application starts.
                                client::prepare_display_environment();
                                client::run({&front_end(), client::setup, client::dispatch_command, client::page_reload_task});
                              }});
}
