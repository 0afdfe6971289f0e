// Averaging of the newest frames of one channel.
#include "spectrum_ops/spectrum_average.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/errors.h"
#include "spectrum_ops/frame_math.h"

namespace bl {

namespace {

// Rows of the newest n frames, oldest first, after the checks.
template <typename It>
void newest_rows(It begin, It end, int n, std::vector<const double*>& rows) {
  const auto count = static_cast<long long>(std::distance(begin, end));
  if (count == 0) throw InvalidArgument("帧缓冲为空，无法计算帧平均");
  const long long take = std::clamp<long long>(n, 1, count);
  It first = begin;
  std::advance(first, count - take);
  const std::size_t len = first->size();
  rows.clear();
  for (It it = first; it != end; ++it) {
    // Mixed lengths would read past a shorter frame.
    if (it->size() != len)
      throw InvalidArgument("帧长度不一致（" + std::to_string(it->size()) + " 与 " + std::to_string(len) +
                            "），无法计算帧平均");
    rows.push_back(it->data());
  }
}

void mean_of_rows(std::span<const double* const> rows, std::span<double> out) {
  column_means(rows, static_cast<double>(rows.size()), out);
}

template <typename It>
std::vector<double> mean_of_newest(It begin, It end, int n) {
  std::vector<const double*> rows;
  newest_rows(begin, end, n, rows);
  std::vector<double> sum(std::prev(end)->size());
  mean_of_rows(rows, sum);
  return sum;
}

}  // namespace

std::vector<double> frame_average(std::span<const std::vector<double>> frames, int n) {
  return mean_of_newest(frames.begin(), frames.end(), n);
}

std::vector<double> frame_average(const std::deque<std::vector<double>>& frames, int n) {
  return mean_of_newest(frames.begin(), frames.end(), n);
}

void frame_average_into(const std::deque<std::vector<double>>& frames, int n, std::span<double> out) {
  // The frame pipeline averages every frame; its row list is kept per thread.
  thread_local std::vector<const double*> rows;
  newest_rows(frames.begin(), frames.end(), n, rows);
  if (frames.back().size() != out.size())
    throw InvalidArgument("帧平均输出长度 " + std::to_string(out.size()) + " 与帧长度 " +
                          std::to_string(frames.back().size()) + " 不一致");
  mean_of_rows(rows, out);
}

}  // namespace bl
