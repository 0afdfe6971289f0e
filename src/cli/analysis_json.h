// The analysis records as JSON, with the records' own field names, shared by
// the peaks, integrate and analyze subcommands.
#pragma once

#include <vector>

#include "analysis/band_integrator.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"
#include "common/json.h"

namespace blcli {

bl::Json peak_json(const bl::PeakResult& p);
bl::Json peak_lines_json(const std::vector<bl::PeakLine>& lines);
bl::Json band_width_json(const bl::BandWidthResult& bw);
bl::Json integration_json(const bl::BandIntegrationResult& r);

}  // namespace blcli
