// The dense linear algebra of the line analytics, over plain column-major
// arrays. The source is built twice on x86-64 — for the baseline instruction
// set and with AVX2 and FMA — and each call takes the widest build the CPU
// runs (the kernels' SimdLevelCap applies), so the batch analyses use the
// machine's full width while the program still starts on any x86-64 CPU.
// The two builds round differently (FMA), by far less than 1e-9 relative.
#pragma once

namespace bl::dense {

/// Minimum-norm least-squares solution x (cols values) of A x ≈ y, A (rows ×
/// cols, column-major) and y (rows values): a QR factorisation of the tall one
/// of A and Aᵀ, then the SVD of its triangular factor; singular values at or
/// below eps × max(rows, cols) × the largest count as zero. With u and s
/// given, also the left singular vectors of A (rows × min(rows, cols),
/// column-major) and its singular values (min(rows, cols), descending).
void min_norm_lstsq(const double* a, long rows, long cols, const double* y, double* x, double* u = nullptr,
                    double* s = nullptr);

/// min_norm_lstsq with the tall one of A and Aᵀ already made: `tall` holds
/// Aᵀ when rows < cols and A otherwise (max(rows, cols) × min(rows, cols),
/// column-major) and is overwritten by its factorisation, which saves a copy
/// of the whole system for a caller that builds it anyway.
void min_norm_lstsq_tall(double* tall, long rows, long cols, const double* y, double* x, double* u = nullptr,
                         double* s = nullptr);

/// The lower triangle of X Xᵀ (transpose false) or Xᵀ X (transpose true) of X
/// (rows × cols, column-major) into gram (column-major, rows² or cols²
/// values); the strict upper triangle is zero.
void gram_lower(const double* x, long rows, long cols, bool transpose, double* gram);

/// The name of the build the calls run now: "avx2+fma" or "baseline".
const char* kernel_build();

}  // namespace bl::dense
