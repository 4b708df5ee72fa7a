/*
 * Copies power best reports field by field into the views shown for them, one view per report and
 * in the same order.
 */
#include "kestrun/client/store/your_rides.hpp"

namespace kestrun::client {

PowerBestView power_best_view(const PowerBestReport& report) {
  PowerBestView view;
  view.duration_s = report.duration_s;
  // Without a best, power_w and start_t_s keep the view's defaults, while the earlier record and
  // the outcome are still filled in.
  if (report.best) {
    view.power_w = report.best->power_w;
    view.start_t_s = report.best->start_t_s;
  }
  view.record_before_w = report.record_before_w;
  view.outcome = report.outcome;
  return view;
}

std::vector<PowerBestView> power_best_views(const std::vector<PowerBestReport>& reports) {
  std::vector<PowerBestView> views;
  views.reserve(reports.size());
  for (const PowerBestReport& report : reports) views.push_back(power_best_view(report));
  return views;
}

}  // namespace kestrun::client
