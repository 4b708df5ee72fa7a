// What the route maker sees of the projects on this computer: each
// project folder's row in the route list, the check and time estimate
// before processing, and how far the local package stands before the route
// is finished. Nothing here writes a file but the bake runner's default
// configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/records.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/process_check.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The footage height that processing needs.
inline constexpr std::uint32_t PROCESS_NEEDED_LINES = 1440;

// Lets the page read one file; the refusal's text otherwise. The
// application passes its asset scope, the tests a double.
using AllowAsset = std::function<expected<void, std::string>(const std::filesystem::path&)>;

// The entries of `routes`, sorted by file name in byte order; a missing or
// unreadable folder has none, an entry that cannot be read is passed over.
std::vector<std::filesystem::path> list_route_projects(const std::filesystem::path& routes);

// The row of one entry of `<data>/routes`; none for an entry without its
// `<folder>/<folder>.recipe.json`. A recipe that does not read gives a row
// with `refused` set.
std::optional<RouteBakeStatus> describe_route_row(const std::filesystem::path& data,
                                                  const RouteEditorSettings& settings,
                                                  const std::filesystem::path& entry);

// Every project's row, by folder name in byte order.
std::vector<RouteBakeStatus> route_rows(const std::filesystem::path& data);

// Each row's still and footage allowed and given their addresses. A path
// that is refused keeps its address null and is logged; the other rows go on.
std::vector<RoutePictureUrls> route_picture_urls(std::vector<RouteBakeStatus> rows, const AllowAsset& allow);

// The footage process check of the recipe and the reading, with the bake's
// expected seconds from the bake runner configuration (written with the
// default first when there is none).
expected<footage::StopsEstimate, std::string> process_check(const std::filesystem::path& data,
                                                            const wire::Value& recipe, const wire::Value& reading);

// The package's freshness, the finish sections and the summary, its
// `still_url` not yet set. Reads only.
expected<FinishStateView, std::string> read_finish_state(const std::filesystem::path& data,
                                                         const std::filesystem::path& recipe);
// The summary's still allowed and its address set.
expected<void, std::string> allow_finish_still(FinishStateView& view, const AllowAsset& allow);

}  // namespace kestrun::client
