// The front end built into this executable: the table that embed-web
// generates from web/dist. Only the executable links it (kestrun_web_files).
#pragma once

#include "kestrun/client/app/embedded.hpp"

namespace kestrun::client {

const FileTable& web_files();

}  // namespace kestrun::client
