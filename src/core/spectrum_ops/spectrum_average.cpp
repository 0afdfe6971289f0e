// Averaging of the newest frames of one channel.
#include "spectrum_ops/spectrum_average.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "spectrum_ops/frame_math.h"

namespace bl {

namespace {

template <typename It>
std::vector<double> mean_of_newest(It begin, It end, int n) {
  const auto count = static_cast<long long>(std::distance(begin, end));
  if (count == 0) throw InvalidArgument("帧缓冲为空，无法计算帧平均");
  const long long take = std::clamp<long long>(n, 1, count);
  It first = begin;
  std::advance(first, count - take);
  const std::size_t len = first->size();
  std::vector<const double*> rows;
  rows.reserve(static_cast<std::size_t>(take));
  for (It it = first; it != end; ++it) {
    // Mixed lengths would read past a shorter frame.
    if (it->size() != len)
      throw InvalidArgument("帧长度不一致（" + std::to_string(it->size()) + " 与 " + std::to_string(len) +
                            "），无法计算帧平均");
    rows.push_back(it->data());
  }
  std::vector<double> sum(len);
  column_sums(rows, sum);
  const double inv = static_cast<double>(take);
  for (double& v : sum) v /= inv;
  return sum;
}

}  // namespace

std::vector<double> frame_average(std::span<const std::vector<double>> frames, int n) {
  return mean_of_newest(frames.begin(), frames.end(), n);
}

std::vector<double> frame_average(const std::deque<std::vector<double>>& frames, int n) {
  return mean_of_newest(frames.begin(), frames.end(), n);
}

}  // namespace bl
