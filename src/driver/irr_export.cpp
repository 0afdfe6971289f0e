// Irradiance calibration files for the simulated devices.
#include "irr_export.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cmath>
#include <cstdio>

namespace bl::driver {

namespace {

// Six significant digits are far below the noise and keep the files small.
double round_sig(double v, int digits) {
  if (v == 0.0 || !std::isfinite(v)) return v;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return std::strtod(buf, nullptr);
}

}  // namespace

nlohmann::ordered_json make_irr(const DeviceSpec& spec, double from_nm, double to_nm) {
  // The device's gain depends only on the spec, not on the source or the seed.
  const SimDevice dev(spec, SourceKind::Dark, RamanSample::Silicon, 0);
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  nlohmann::ordered_json vals = nlohmann::ordered_json::array();
  const int steps = int(std::lround(to_nm - from_nm));
  for (int i = 0; i <= steps; ++i) {
    const double nm = from_nm + i;
    const double k = 1.0 / (dev.gain() * detector_response(spec.detector, nm));
    args.push_back(nm);
    vals.push_back(round_sig(k, 6));
  }
  nlohmann::ordered_json j;
  j["Model"] = spec.model;
  j["SerialNumber"] = spec.serial;
  j["Unit"] = "μW/cm²/nm per count/ms";
  j["Description"] =
      "Irradiance calibration of the simulated spectrometer: irradiance = K × (counts − dark) ÷ "
      "integration time in ms";
  j["Lamp"] = "Halogen 3000 K, 12 μW/cm²/nm at its maximum (simulated)";
  j["Arguments"] = std::move(args);
  j["Values"] = std::move(vals);
  return j;
}

std::string irr_file_name(const DeviceSpec& spec) {
  return spec.model + "_" + spec.serial + ".irr";
}

std::string write_irr_files(const std::string& dir) {
  QDir d(QString::fromStdString(dir));
  if (!d.mkpath(".")) return "cannot create directory " + dir;
  struct Item {
    DeviceSpec spec;
    double from, to;
  };
  // Ranges where the lamp gives the calibration enough signal.
  const Item items[] = {{vis_device_spec(), 350.0, 1100.0}, {nir_device_spec(), 900.0, 1700.0}};
  for (const auto& it : items) {
    const std::string text = make_irr(it.spec, it.from, it.to).dump(1) + "\n";
    QSaveFile f(d.filePath(QString::fromStdString(irr_file_name(it.spec))));
    if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
        !f.commit())
      return "cannot write " + f.fileName().toStdString() + ": " + f.errorString().toStdString();
  }
  return {};
}

}  // namespace bl::driver
