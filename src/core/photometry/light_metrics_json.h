// The JSON form of the light-source metrics, shared by the command line and
// every other writer so the keys are spelled once.
#pragma once

#include <nlohmann/json.hpp>

#include "photometry/light_metrics.h"

namespace bl {

/// Keys X, Y, Z, x, y, u_prime, v_prime, cct_k, duv, cri_ra, cri_r (14
/// values), illuminance_lux, irradiance_w_m2, ppfd_umol_m2_s, peak_nm,
/// centroid_nm, dominant_nm, purity, complete and notes; absent quantities
/// are null.
nlohmann::json light_metrics_json(const LightMetrics& m);

}  // namespace bl
