/*
 * Starts the kestrun-services program, learns its addresses from the line it prints when ready,
 * and hands them to a program under test as environment variables. The constructor blocks until
 * that line comes; if it does not come in time, the child is stopped and its output goes into the
 * error. Later control requests are HTTP calls to the control port, and scripting and token
 * requests are built on them.
 */
#include "kestrun/testing/services_standin.hpp"

#include <httplib.h>

#include <map>
#include <stdexcept>

#include "kestrun/testing/paths.hpp"

namespace kestrun::testing {

namespace {

// Takes what follows the last colon, and stoi stops at the first character that is no digit:
// 8080/x gives 8080. A URL without a port makes stoi throw.
int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace

ServicesStandIn::ServicesStandIn(std::vector<std::string> extra_args, std::chrono::milliseconds ready_within)
    : state_("kestrun-services") {
  std::vector<std::string> argv = {(bin_dir() / "kestrun-services").string(), "--state",
                                   (state_ / "state").string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = ChildProcess::start(std::move(argv));
  auto line = child_->wait_for_line("ready directory=", ready_within);
  if (!line) {
    child_->stop();
    throw std::runtime_error("kestrun-services did not get ready:\n" + child_->output());
  }
  ready_line_ = *line;
  // "ready k=v k=v ... ca=PATH": the CA path ends the line.
  std::map<std::string, std::string> fields;
  // For "ready a=1 ca=/x y" start is 6; a gets 1, start moves to 10, and ca takes the rest, "/x
  // y", because a path may hold spaces.
  std::size_t start = line->find(' ') + 1;
  while (start < line->size()) {
    const std::size_t equals = line->find('=', start);
    const std::string key = line->substr(start, equals - start);
    const std::size_t space = key == "ca" ? std::string::npos : line->find(' ', equals);
    fields[key] = line->substr(equals + 1, space == std::string::npos ? std::string::npos : space - equals - 1);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // A key the line did not carry reads as an empty string here, without an error.
  directory_ = fields["directory"];
  signin_ = fields["signin"];
  tellbox_ = fields["tellbox"];
  footfall_ = fields["footfall"];
  control_ = fields["control"];
  pieces_ = fields["pieces"];
  video_ = fields["video"];
  updates_ = fields["updates"];
  video_root_ = state_ / "state" / "video";
  // The default root gives way to a --video-root among the extra arguments, the last one if there
  // are several. The bound of i + 1 leaves out a flag with no value after it.
  for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
    if (extra_args[i] == "--video-root") video_root_ = std::filesystem::absolute(extra_args[i + 1]);
  }
  ca_ = fields["ca"];
}

ServicesStandIn::~ServicesStandIn() {
  if (child_) child_->stop();
}

Environment ServicesStandIn::environment() const {
  Environment env = Environment::inherit();
  env.set("KESTRUN_DIRECTORY_URL", directory_)
      .set("KESTRUN_SIGNIN_URL", signin_)
      .set("KESTRUN_FEEDBACK_URL", tellbox_)
      .set("KESTRUN_FOOTFALL_URL", footfall_)
      .set("KESTRUN_VIDEO_HOST", video_)
      .set("KESTRUN_UPDATE_URL", update_endpoint())
      .set("KESTRUN_TEST_CA_FILE", ca_);
  return env;
}

std::string ServicesStandIn::update_endpoint() const {
  // The braces are literal, as no formatting is done here: whoever reads KESTRUN_UPDATE_URL gets
  // the placeholders unfilled.
  return updates_ + "/updates/latest.json?from={{current_version}}&target={{target}}&arch={{arch}}";
}

ControlAnswer ServicesStandIn::control(std::string_view method, std::string_view path,
                                       std::string_view json_body) const {
  httplib::Client client("127.0.0.1", port_of(control_));
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  const std::string target(path);
  // Any method other than GET and DELETE is sent as a POST, and only a POST carries json_body.
  httplib::Result result = method == "GET"      ? client.Get(target)
                           : method == "DELETE" ? client.Delete(target)
                                                : client.Post(target, std::string(json_body), "application/json");
  // A request that gets no response yields a value-initialized answer rather than an exception.
  if (!result) return {};
  return {result->status, result->body};
}

void ServicesStandIn::script(std::string_view rules_json) const {
  const ControlAnswer answer = control("POST", "/script", rules_json);
  if (answer.status != 200) throw std::runtime_error("the script was refused: " + answer.body);
}

std::string ServicesStandIn::tokens(std::string_view account) const {
  const ControlAnswer answer = control("POST", "/tokens", "{\"account\":\"" + std::string(account) + "\"}");
  if (answer.status != 200) throw std::runtime_error("no tokens: " + answer.body);
  return answer.body;
}

int ServicesStandIn::stop() {
  if (!child_) return -1;
  const int status = child_->stop();
  return status;
}

}  // namespace kestrun::testing
