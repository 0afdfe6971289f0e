/*
 * Copies analysis results into JSON objects, one function for each kind of record. The key strings
 * are the output format, so renaming one changes what readers of the JSON must look for. The
 * functions share no state and can be called in any order.
 */
#include "analysis_json.h"

namespace blcli {

bl::Json peak_json(const bl::PeakResult& p) {
  bl::Json j = bl::Json::object();
  j["wl_nm"] = p.wl_nm;
  j["intensity"] = p.intensity;
  j["snr"] = p.snr;
  j["prominence"] = p.prominence;
  j["peak_index"] = p.peak_index;
  // Without a range the key is still written, with null, so the set of keys stays the same.
  j["wl_range"] = p.wl_range ? bl::Json::array({p.wl_range->first, p.wl_range->second}) : bl::Json();
  j["is_realtime"] = p.is_realtime;
  return j;
}

bl::Json peak_lines_json(const std::vector<bl::PeakLine>& lines) {
  // Starting from an array makes an empty list come out as [] and not null.
  bl::Json out = bl::Json::array();
  for (const bl::PeakLine& l : lines) {
    bl::Json j = bl::Json::object();
    j["percentage"] = l.percentage;
    j["intensity_value"] = l.intensity_value;
    j["wl_intersects"] = l.wl_intersects;
    out.push_back(std::move(j));
  }
  return out;
}

bl::Json band_width_json(const bl::BandWidthResult& bw) {
  bl::Json j = bl::Json::object();
  j["percentage"] = bw.percentage;
  j["intensity_value"] = bw.intensity_value;
  j["wl_lower"] = bw.wl_lower;
  j["wl_upper"] = bw.wl_upper;
  j["delta_wl"] = bw.delta_wl;
  j["all_intersects"] = bw.all_intersects;
  j["peak_center_wl"] = bw.peak_center_wl;
  return j;
}

bl::Json integration_json(const bl::BandIntegrationResult& r) {
  bl::Json j = bl::Json::object();
  j["wl_start"] = r.wl_start;
  j["wl_end"] = r.wl_end;
  j["integral"] = r.integral;
  j["unit"] = r.unit;
  j["data_type"] = r.data_type;
  j["point_count"] = r.point_count;
  j["method"] = r.method;
  return j;
}

}  // namespace blcli
