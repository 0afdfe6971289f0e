// The Chinese text reports of the three line analyses, as the wizard and the
// CLI show them.
#pragma once

#include <string>

#include "analysis/line_analytics.h"

namespace bl {

std::string format_pca_report(const PCAResult& res, int target_index);
std::string format_cluster_report(const ClusterResult& res, int target_index);
std::string format_mlr_report(const MLRResult& res);

}  // namespace bl
