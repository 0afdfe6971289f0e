// Settings of the VIS + NIR stitching, shared by the stitching itself, the
// source presets and the manager.
#pragma once

#include <string>

namespace bl {

struct StitchConfig {
  std::string source_type = "auto";  ///< "auto" or continuous, xenon, mercury, led, laser
  double smooth_strength = 1.2;      ///< values above 1.0 act as 1.0
  double overlap_min_nm = 980.0;     ///< overlap band searched for the junction
  double overlap_max_nm = 1100.0;
  double blend_width_nm = 40.0;    ///< cross-fade width centred on the junction
  double output_step_nm = 1.0;     ///< step of the output grid
  bool exclude_water_abs = true;   ///< avoid and bridge the 930–950 nm water band
  bool use_lamp_shape_ref = true;  ///< try methods C, B, D, A; false: method A only
};

}  // namespace bl
