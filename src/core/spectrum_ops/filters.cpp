// Gaussian, median and Savitzky-Golay kernels.
#include "spectrum_ops/filters.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"

namespace bl {

namespace {

// Index of the sample that stands at position i of the extended signal.
inline std::size_t extend_index(long long i, long long n, EdgeMode mode) {
  if (mode == EdgeMode::Nearest) return static_cast<std::size_t>(std::clamp(i, 0LL, n - 1));
  // Mirroring including the edge sample repeats with period 2n, which also
  // covers kernels longer than the signal.
  const long long period = 2 * n;
  long long m = i % period;
  if (m < 0) m += period;
  if (m >= n) m = period - 1 - m;
  return static_cast<std::size_t>(m);
}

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

double small_median(double* w, int k) {
  for (int i = 0; i < k; ++i)
    if (std::isnan(w[i])) return std::numeric_limits<double>::quiet_NaN();
  std::nth_element(w, w + k / 2, w + k);
  return w[k / 2];
}

}  // namespace

std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, EdgeMode mode,
                                      double truncate) {
  std::vector<double> out(x.begin(), x.end());
  if (x.empty() || !(sigma > 0.0) || !std::isfinite(sigma)) return out;
  const long long radius = static_cast<long long>(truncate * sigma + 0.5);
  if (radius <= 0) return out;
  const long long n = static_cast<long long>(x.size());

  std::vector<double> w(static_cast<std::size_t>(radius) + 1);
  const double c = -0.5 / (sigma * sigma);
  double sum = 0.0;
  for (long long k = 0; k <= radius; ++k) {
    w[static_cast<std::size_t>(k)] = std::exp(c * static_cast<double>(k * k));
    sum += (k == 0 ? 1.0 : 2.0) * w[static_cast<std::size_t>(k)];
  }
  for (double& v : w) v /= sum;

  // Pad once so the inner loop runs without index arithmetic.
  std::vector<double> padded(static_cast<std::size_t>(n + 2 * radius));
  for (long long i = -radius; i < n + radius; ++i)
    padded[static_cast<std::size_t>(i + radius)] = x[extend_index(i, n, mode)];

  // Blocks of eight outputs stay in registers while the taps are applied; every
  // output still sums its terms in scipy's order (centre, then offsets 1 ... r).
  using v2 = double __attribute__((vector_size(16)));
  const auto load = [](const double* q) {
    v2 v;
    std::memcpy(&v, q, sizeof v);
    return v;
  };
  const double* p = padded.data() + radius;
  double* o = out.data();
  const v2 w0 = {w[0], w[0]};
  long long i = 0;
  for (; i + 8 <= n; i += 8) {
    const double* c = p + i;
    v2 a0 = load(c) * w0, a1 = load(c + 2) * w0, a2 = load(c + 4) * w0, a3 = load(c + 6) * w0;
    for (long long k = 1; k <= radius; ++k) {
      const v2 wk = {w[static_cast<std::size_t>(k)], w[static_cast<std::size_t>(k)]};
      const double* r = c + k;
      const double* l = c - k;
      a0 += (load(r) + load(l)) * wk;
      a1 += (load(r + 2) + load(l + 2)) * wk;
      a2 += (load(r + 4) + load(l + 4)) * wk;
      a3 += (load(r + 6) + load(l + 6)) * wk;
    }
    std::memcpy(o + i, &a0, sizeof a0);
    std::memcpy(o + i + 2, &a1, sizeof a1);
    std::memcpy(o + i + 4, &a2, sizeof a2);
    std::memcpy(o + i + 6, &a3, sizeof a3);
  }
  for (; i < n; ++i) {
    const double* c = p + i;
    double acc = c[0] * w[0];
    for (long long k = 1; k <= radius; ++k) acc += (c[k] + c[-k]) * w[static_cast<std::size_t>(k)];
    o[i] = acc;
  }
  return out;
}

// Median of five with six comparisons (NaN-free input only): each step drops
// the smallest of four values, which can never be the median.
inline double median5(double a, double b, double c, double d, double e) {
  if (b < a) std::swap(a, b);
  if (d < c) std::swap(c, d);
  if (c < a) {
    std::swap(b, d);
    c = a;
  }
  a = e;
  if (b < a) std::swap(a, b);
  if (a < c) {
    std::swap(b, d);
    a = c;
  }
  return std::min(d, a);
}

std::vector<double> medfilt(std::span<const double> x, int kernel_size) {
  if (kernel_size <= 0 || kernel_size % 2 != 1)
    throw InvalidArgument("中值滤波窗口必须为正奇数（当前 " + std::to_string(kernel_size) + "）");
  const long long n = static_cast<long long>(x.size());
  const long long half = kernel_size / 2;
  std::vector<double> out(x.size());
  const bool has_nan = std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
  if (kernel_size == 5 && !has_nan && n >= 5) {
    // The display smoothing runs this on every frame: a fixed network is far
    // cheaper than a selection per sample.
    const double* v = x.data();
    auto at = [&](long long j) { return (j < 0 || j >= n) ? 0.0 : v[j]; };
    for (long long i = 0; i < 2; ++i) out[static_cast<std::size_t>(i)] = median5(at(i - 2), at(i - 1), at(i), at(i + 1), at(i + 2));
    for (long long i = 2; i < n - 2; ++i)
      out[static_cast<std::size_t>(i)] = median5(v[i - 2], v[i - 1], v[i], v[i + 1], v[i + 2]);
    for (long long i = n - 2; i < n; ++i) out[static_cast<std::size_t>(i)] = median5(at(i - 2), at(i - 1), at(i), at(i + 1), at(i + 2));
    return out;
  }
  std::vector<double> win(static_cast<std::size_t>(kernel_size));
  for (long long i = 0; i < n; ++i) {
    for (long long k = -half; k <= half; ++k) {
      const long long j = i + k;
      win[static_cast<std::size_t>(k + half)] = (j < 0 || j >= n) ? 0.0 : x[static_cast<std::size_t>(j)];
    }
    out[static_cast<std::size_t>(i)] = small_median(win.data(), kernel_size);
  }
  return out;
}

std::vector<double> savgol_filter(std::span<const double> x, int window_length, int polyorder,
                                  int deriv, double delta) {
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
    for (int j = 0; j < len; ++j) tail += f[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>(start + j)];
    out[static_cast<std::size_t>(n - half + i)] = tail;
  }
  return out;
}

}  // namespace bl
