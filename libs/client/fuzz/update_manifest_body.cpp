/*
 * Checks the manifest parser against text built from its own result. The first parse gives a
 * release, manifest_of writes it as JSON once for each form, and same compares each second parse
 * with the first, so the input's own layout does not matter. Only a release that survives both
 * forms goes on to the version comparison.
 */
#include "update_manifest_body.hpp"

#include <string>
#include <string_view>

#include "kestrun/client/update/check.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::fuzzing {
namespace {

// Covers the five fields that manifest_of writes. A further field would have to be added in both
// places to be covered by the round trip.
bool same(const UpdateRelease& a, const UpdateRelease& b) {
  return a.version == b.version && a.signature == b.signature && a.url == b.url && a.notes == b.notes &&
         a.pub_date == b.pub_date;
}

// The release as a manifest of the top-level form, or with its package
// under the platform key the updater looks for first.
std::string manifest_of(const UpdateRelease& release, bool platforms) {
  wire::Value package = wire::Value::object();
  package.insert("url", wire::Value(release.url));
  package.insert("signature", wire::Value(release.signature));
  wire::Value manifest = wire::Value::object();
  manifest.insert("version", wire::Value(release.version));
  manifest.insert("notes", wire::Value(release.notes));
  manifest.insert("pub_date", wire::Value(release.pub_date));
  if (platforms) {
    wire::Value keyed = wire::Value::object();
    keyed.insert("linux-x86_64-appimage", std::move(package));
    manifest.insert("platforms", std::move(keyed));
  } else {
    // Both keys were inserted above, so find has a value to point to.
    for (const char* key : {"url", "signature"}) manifest.insert(key, *package.find(key));
  }
  return wire::to_json_text(manifest);
}

bool versions_compare_alike(std::string_view text) {
  const auto offered = parse_update_version(text);
  // Text that is no version passes, as there is nothing to compare.
  if (!offered) return true;
  const UpdateVersion running{0, 17, 1, "", ""};
  // Swapping the arguments must negate the result exactly: 1 one way needs -1 the other, and 2
  // against -1 would fail.
  return compare_update_versions(*offered, *offered) == 0 &&
         compare_update_versions(*offered, running) == -compare_update_versions(running, *offered);
}

}  // namespace

bool update_manifest_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto release = parse_update_manifest(text);
  if (!release) return !release.error().empty();
  for (bool platforms : {false, true}) {
    auto again = parse_update_manifest(manifest_of(*release, platforms));
    if (!again || !same(*again, *release)) return false;
  }
  return versions_compare_alike(release->version);
}

}  // namespace kestrun::client::fuzzing
