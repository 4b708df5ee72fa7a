/*
 * Converts upload and finish records to JSON and, for upload parts, back again.
 */
#include "kestrun/client/route_editor/records.hpp"

namespace kestrun::client {

expected<std::string, std::string> PartState::serialize(const PartState& state) {
  return wire::to_checked_json_text(state, wire::Layout::file);
}

// One part that does not parse refuses the whole text, so a caller never gets a shortened list.
expected<std::vector<PartState>, std::string> PartState::deserialize_vec(std::string_view text) {
  auto parts = wire::from_json_text<std::vector<PartState>>(text);
  if (!parts) return unexpected(parts.error().text());
  return std::move(*parts);
}

wire::Value UploadFile::serialize(const UploadFile& file) { return wire::to_value(file); }

// Unlike UploadFile's plain value, this is checked text and can fail.
expected<std::string, std::string> FinishStateView::serialize(FinishStateView view) {
  return wire::to_checked_json_text(view);
}

}  // namespace kestrun::client
