/*
 * Flattens a metrics record into one JSON object in which an absent optional becomes null, so a
 * reader finds the same keys whatever could be computed.
 */
#include "photometry/light_metrics_json.h"

namespace bl {
namespace {

// Null keeps an absent quantity apart from a computed 0.0.
nlohmann::json opt(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json light_metrics_json(const LightMetrics& m) {
  nlohmann::json j = nlohmann::json::object();
  j["X"] = m.X;
  j["Y"] = m.Y;
  j["Z"] = m.Z;
  j["x"] = m.x;
  j["y"] = m.y;
  j["u_prime"] = m.u_prime;
  j["v_prime"] = m.v_prime;
  j["cct_k"] = opt(m.cct_k);
  j["duv"] = opt(m.duv);
  j["cri_ra"] = opt(m.cri_ra);
  // Zero-based in the output: R9 is element 8.
  j["cri_r"] = m.cri_r ? nlohmann::json(*m.cri_r) : nlohmann::json(nullptr);
  j["illuminance_lux"] = opt(m.illuminance_lux);
  j["irradiance_w_m2"] = opt(m.irradiance_w_m2);
  j["ppfd_umol_m2_s"] = opt(m.ppfd_umol_m2_s);
  j["peak_nm"] = m.peak_nm;
  j["centroid_nm"] = m.centroid_nm;
  j["dominant_nm"] = opt(m.dominant_nm);
  j["purity"] = m.purity;
  j["complete"] = m.complete;
  j["notes"] = m.notes;
  return j;
}

}  // namespace bl
