// Texts and meanings of the spectrum tab roles.
#include "spectrum_tabs.h"

namespace bl {

// Answers what a tab role stands for: its visible text, the manager switches it sets, its
// transform letter and its measurement type. The functions hold no state and depend on the role
// alone.
QString spectrum_tab_text(SpectrumTab role) {
  switch (role) {
    case SpectrumTab::Raw:
      return "原始谱线";
    case SpectrumTab::Background:
      return "扣背景谱";
    case SpectrumTab::Irradiance:
      return "辐照谱";
    case SpectrumTab::Transmittance:
      return "透过率谱";
    case SpectrumTab::Reflectance:
      return "反射率谱";
    case SpectrumTab::Absorbance:
      return "吸收度谱";
    case SpectrumTab::Raman:
      return "拉曼谱";
    case SpectrumTab::Processed:
      return "处理谱";
  }
  // Reached only by a value that is none of the enumerators, which a cast from an int can produce.
  return "处理谱";
}

// nullopt makes SpectrumViewPanel::_on_spectrum_tab_changed leave the manager flags alone and take
// the view from transform_view(), so a Reflectance tab works on whatever was switched before.
std::optional<PipelineSwitches> pipeline_switches(SpectrumTab role) {
  switch (role) {
    case SpectrumTab::Raw:
      return PipelineSwitches{false, false, false, "raw"};
    case SpectrumTab::Background:
      return PipelineSwitches{true, false, false, "smooth"};
    case SpectrumTab::Irradiance:
      return PipelineSwitches{true, true, true, "raw"};
    default:
      return std::nullopt;
  }
}

QString transform_view(SpectrumTab role) {
  switch (role) {
    case SpectrumTab::Reflectance:
      return "R";
    case SpectrumTab::Transmittance:
      return "T";
    case SpectrumTab::Absorbance:
      return "A";
    default:
      return "raw";
  }
}

QString measurement_type(SpectrumTab role) {
  switch (role) {
    case SpectrumTab::Background:
      return "Background";
    case SpectrumTab::Transmittance:
      return "Transmittance";
    case SpectrumTab::Reflectance:
      return "Reflectance";
    case SpectrumTab::Absorbance:
      return "Absorbance";
    case SpectrumTab::Irradiance:
      return "Irradiance";
    case SpectrumTab::Raman:
      return "Raman";
    default:
      // Raw and Processed both end here.
      return "Origin";
  }
}

}  // namespace bl
