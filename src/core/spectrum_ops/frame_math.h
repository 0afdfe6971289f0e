// Per-pixel arithmetic of the frame pipeline (dark subtraction, frame sums,
// the noise gate), vectorised for the CPU's widest instruction set. Each
// operation does exactly the plain loop's arithmetic, pixel by pixel, so its
// results are those of the plain loop, bit for bit.
#pragma once

#include <span>

namespace bl {

/// out[i] = a[i] - b[i]. The three spans have one length (not checked; callers
/// check). out may be a or b.
void subtract_into(std::span<const double> a, std::span<const double> b, std::span<double> out);

/// out[i] = 0 + rows[0][i] + rows[1][i] + ..., added in row order. Every row
/// holds at least out.size() values (not checked; callers check).
void column_sums(std::span<const double* const> rows, std::span<double> out);
/// column_sums with every sum divided by divisor in the same pass.
void column_means(std::span<const double* const> rows, double divisor, std::span<double> out);
/// column_sums with every sum multiplied by factor in the same pass.
void column_sums_times(std::span<const double* const> rows, double factor, std::span<double> out);

/// The noise reducer's soft gate, in place: v becomes v / (1 + t / v^4) with
/// t = (k * max(sigma, 1e-12))^4, and 0 where v^4 is 0. sigma holds at least
/// v.size() values.
void soft_gate(std::span<double> v, std::span<const double> sigma, double k);

}  // namespace bl
