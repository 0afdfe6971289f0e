// Irradiance calibration files for the simulated devices.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim_device.h"

namespace bl::driver {

// Calibration table of a device: K(λ) such that (counts − dark) ÷ ms × K gives
// μW/cm²/nm, on a 1 nm grid over [from_nm, to_nm], with descriptive keys.
nlohmann::ordered_json make_irr(const DeviceSpec& spec, double from_nm, double to_nm);

// File name the application can match to the channel by its model token.
std::string irr_file_name(const DeviceSpec& spec);

// Writes the VIS and NIR files into `dir` (created when missing). Returns an
// empty string on success, else the failure text.
std::string write_irr_files(const std::string& dir);

}  // namespace bl::driver
