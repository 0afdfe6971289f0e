// Report texts. Numbers are written like printf's %.Ng / %.Nf in the C
// locale, whatever the user's locale.
#include "analysis/line_analytics_report.h"

#include <charconv>
#include <cmath>

#include "numerics/number_text.h"

namespace bl {
namespace {

// printf "%.{digits}g": `digits` significant digits, trailing zeros dropped,
// exponent form for very large or small magnitudes.
std::string format_g(double v, int digits) {
  // Handled before conversion so that a NaN reads "nan" whatever its sign bit.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Ample for the 4 and 6 digits requested here: a long case such as "-1.23457e-308" takes 13
  // characters.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  // std::to_chars writes no terminating null, so the string is built from the range up to r.ptr.
  return {buf, r.ptr};
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";
  return format_fixed(v, decimals);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // The break goes between lines only: the report ends without one, and an empty entry shows as a
  // blank line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

const char* const kTargetMark = "  ← 当前选中";

}  // namespace

// Ratios are shares from 0 to 1 and are printed as percentages, so 0.8731 becomes "87.31%".
// Components are numbered from 1 in both sections.
std::string format_pca_report(const PCAResult& res, int target_index) {
  std::vector<std::string> lines{"【主成分分析 PCA】", ""};
  for (size_t i = 0; i < res.explained_variance_ratio.size(); ++i)
    lines.push_back("  PC" + std::to_string(i + 1) +
                    " 方差贡献率: " + fixed(res.explained_variance_ratio[i] * 100.0, 2) + "%");
  lines.push_back("");
  lines.push_back("各谱线主成分得分：");
  for (Eigen::Index r = 0; r < res.scores.rows(); ++r) {
    std::string line =
        "  " +
        (static_cast<size_t>(r) < res.sample_labels.size() ? res.sample_labels[static_cast<size_t>(r)]
                                                           : std::string()) +
        ": ";
    for (Eigen::Index c = 0; c < res.scores.cols(); ++c) {
      if (c) line += ", ";
      line += "PC" + std::to_string(c + 1) + "=" + format_g(res.scores(r, c), 4);
    }
    // target_index is a row of the score matrix, not a position in the original sample list, which
    // may have lost samples on the way. An index matching no row, such as -1, marks nothing.
    if (r == target_index) line += kTargetMark;
    lines.push_back(line);
  }
  return join_lines(lines);
}

std::string format_cluster_report(const ClusterResult& res, int target_index) {
  std::vector<std::string> lines{"【聚类分析】", ""};
  lines.push_back("聚类数: " + std::to_string(res.centroids.rows()));
  // Clusters count from 0 in the result and from 1 in the text, here and in the list below, so
  // label 0 reads "簇 1".
  lines.push_back("当前谱线所属簇: " + std::to_string(res.target_cluster + 1));
  lines.push_back("");
  for (size_t i = 0; i < res.labels.size(); ++i) {
    // A missing label leaves the name blank, so the sample's cluster is still listed.
    const std::string name = i < res.sample_labels.size() ? res.sample_labels[i] : std::string();
    lines.push_back("  " + name + ": 簇 " + std::to_string(res.labels[i] + 1) +
                    (static_cast<int>(i) == target_index ? kTargetMark : ""));
  }
  return join_lines(lines);
}

std::string format_mlr_report(const MLRResult& res) {
  std::vector<std::string> lines{"【多元线性回归 MLR】", ""};
  lines.push_back("训练集 R²: " + fixed(res.r2_train, 4));
  // Training R² of an underdetermined fit is always 1; the cross-validated
  // figures say how well the model predicts a spectrum it has not seen.
  lines.push_back("留一交叉验证 Q²: " +
                  (std::isnan(res.q2) ? std::string("无法计算（训练谱线不足）") : fixed(res.q2, 4)));
  lines.push_back("留一交叉验证 RMSECV: " +
                  (std::isnan(res.rmsecv) ? std::string("无法计算") : format_g(res.rmsecv, 6)));
  lines.push_back("待分析谱线预测性质值: " + format_g(res.y_pred_target, 6));
  lines.push_back("");
  lines.push_back("训练集拟合：");
  for (size_t i = 0; i < res.y_train.size(); ++i) {
    const std::string name = i < res.train_names.size() ? res.train_names[i] : std::string();
    // A training sample without a fitted value shows "nan" and is not read past the end of the
    // vector.
    const double fit = i < res.y_pred_train.size() ? res.y_pred_train[i] : std::nan("");
    lines.push_back("  " + name + ": 实测=" + format_g(res.y_train[i], 6) + ", 拟合=" + format_g(fit, 6));
  }
  return join_lines(lines);
}

}  // namespace bl
