// Writing JCAMP-DX 5.01: one block per spectrum, a compound file (##BLOCKS=)
// for several.
#pragma once

#include <string>
#include <vector>

#include "spectrum_ops/spectrum_data.h"

namespace bl {

struct JcampWriteOptions {
  /// DIFDUP-compressed ordinates instead of plain AFFN numbers. Only equally
  /// spaced spectra without undefined samples are compressed; the others are
  /// written as (XY..XY) tables, which have no compressed form.
  bool compress = false;
};

/// The text save_jcamp writes (CR LF lines, UTF-8).
std::string format_jcamp(const std::vector<SpectrumData>& spectra, const JcampWriteOptions& options = {});

/// Writes the spectra as a JCAMP-DX file, replacing the target atomically.
/// Throws bl::Error when the list is empty, a spectrum has no points or its
/// lengths differ, or the write fails.
void save_jcamp(const std::string& path, const std::vector<SpectrumData>& spectra,
                const JcampWriteOptions& options = {});

}  // namespace bl
