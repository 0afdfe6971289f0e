// Savitzky-Golay smoothing and differentiation with scipy.signal's edge rule
// (the polynomial of the first / last full window).
#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "numerics/errors.h"
#include "numerics/filters.h"

namespace bl {

namespace {

// Least-squares polynomial weights that evaluate the deriv-th derivative at
// position pos of a window of length len (applied by a dot product with the
// window's samples, oldest first).
std::vector<double> savgol_dot_coeffs(int len, int polyorder, int deriv, double delta, double pos) {
  std::vector<double> out(static_cast<std::size_t>(len), 0.0);
  if (deriv > polyorder) return out;
  Eigen::MatrixXd a(polyorder + 1, len);
  for (int j = 0; j < len; ++j) {
    const double t = j - pos;
    double p = 1.0;
    for (int k = 0; k <= polyorder; ++k) {
      a(k, j) = p;
      p *= t;
    }
  }
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(polyorder + 1);
  double fact = 1.0;
  for (int k = 2; k <= deriv; ++k) fact *= k;
  rhs(deriv) = fact / std::pow(delta, deriv);
  // Minimum-norm solution of the under-determined system A c = rhs.
  const Eigen::VectorXd c = a.completeOrthogonalDecomposition().solve(rhs);
  for (int j = 0; j < len; ++j) out[static_cast<std::size_t>(j)] = c(j);
  return out;
}

}  // namespace

std::vector<double> savgol_filter(std::span<const double> x, int window_length, int polyorder, int deriv,
                                  double delta) {
  const long long n = static_cast<long long>(x.size());
  if (window_length < 1 || polyorder < 0 || deriv < 0)
    throw InvalidArgument("Savitzky-Golay 参数无效（窗口 " + std::to_string(window_length) + "，阶数 " +
                          std::to_string(polyorder) + "）");
  if (polyorder >= window_length)
    throw InvalidArgument("Savitzky-Golay 多项式阶数 " + std::to_string(polyorder) + " 必须小于窗口长度 " +
                          std::to_string(window_length));
  if (window_length > n)
    throw InvalidArgument("Savitzky-Golay 窗口长度 " + std::to_string(window_length) + " 超过数据点数 " +
                          std::to_string(n));

  const int len = window_length;
  const int half = len / 2;
  const double centre = (len % 2 == 0) ? half - 0.5 : half;
  std::vector<double> out(x.size(), 0.0);

  const std::vector<double> d = savgol_dot_coeffs(len, polyorder, deriv, delta, centre);
  // An even window sits one sample further right, as scipy's convolution
  // places even kernels.
  const int lead = (len - 1) / 2;
  for (long long i = half; i <= n - 1 - half; ++i) {
    const double* s = x.data() + (i - lead);
    double acc = 0.0;
    for (int j = 0; j < len; ++j) acc += d[static_cast<std::size_t>(j)] * s[j];
    out[static_cast<std::size_t>(i)] = acc;
  }
  // Edges: evaluate the polynomial fitted to the first / last full window.
  for (int i = 0; i < half; ++i) {
    const std::vector<double> e = savgol_dot_coeffs(len, polyorder, deriv, delta, i);
    double head = 0.0;
    for (int j = 0; j < len; ++j) head += e[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>(j)];
    out[static_cast<std::size_t>(i)] = head;
    const std::vector<double> f = savgol_dot_coeffs(len, polyorder, deriv, delta, len - half + i);
    const long long start = n - len;
    double tail = 0.0;
    for (int j = 0; j < len; ++j)
      tail += f[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>(start + j)];
    out[static_cast<std::size_t>(n - half + i)] = tail;
  }
  return out;
}

}  // namespace bl
