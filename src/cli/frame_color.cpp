/*
 * Chooses one channel by its visible span and turns a std::exception from the metrics into fields
 * of the line, so an unusable frame does not throw into the caller.
 */
#include "frame_color.h"

#include "common/errors.h"
#include "photometry/light_metrics.h"
#include "photometry/light_metrics_json.h"

namespace blcli {

void add_frame_color(bl::Json& line, const bl::Frame& frame) {
  const bl::SpecChannel* best = nullptr;
  double span = 0.0;
  for (const bl::SpecChannel& ch : frame) {
    const double v = bl::visible_span_nm(ch.wl);
    // Strictly greater, starting from 0.0: a channel without visible span is not chosen, and on a
    // tie the earlier one stays.
    if (v > span) {
      span = v;
      best = &ch;
    }
  }
  try {
    if (!best) throw bl::InvalidArgument("帧中没有覆盖可见光（380–780 nm）的通道，无法计算光源参数");
    line["color"] = bl::light_metrics_json(bl::light_metrics(best->wl, best->intensities));
  } catch (const std::exception& e) {
    line["color"] = nullptr;
    line["color_error"] = e.what();
  }
}

}  // namespace blcli
