// The application's restart: the AppImage file, perhaps replaced since the
// start, run again in this process's place.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrun/webshell/app.hpp"

namespace kestrun::webshell {

namespace {

// A fresh start holds none of this process's files or sockets (a listening
// port among them), whether or not they were opened close-on-exec.
void close_on_exec_from(int first) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const int fd = std::atoi(name.c_str());
    if (fd >= first) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

std::string AppHandle::restart() const {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage == nullptr || *appimage == '\0') return "restarting: APPIMAGE is not set";

  // The arguments as the kernel kept them, the first one the AppImage.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    arguments.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (arguments.empty()) arguments.emplace_back();
  arguments[0] = appimage;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  close_on_exec_from(3);
  ::execv(appimage, argv.data());
  return "restarting " + std::string(appimage) + ": " + std::strerror(errno);
}

}  // namespace kestrun::webshell
