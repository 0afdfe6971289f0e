// The corrections the window applies now, each with the conditions it was
// taken under and what no longer matches the settings: the one list the
// corrections strip shows and the report prints.
#pragma once

#include <QString>
#include <vector>

namespace bl {

class AppManager;
class WindowState;

struct CorrectionInEffect {
  QString name;      ///< "暗背景 CH0 10 ms", "辐照定标 CH1 nir.irr", "平均 10 次"
  QString taken_at;  ///< "YYYY-MM-DD HH:MM:SS" where known
  QString details;   ///< the conditions in words ("CH0 BLV24A0417，10 ms，10 帧，制冷目标 -20 °C")
  QString stale;  ///< what no longer matches ("暗背景 CH0：10 ms，已改为 20 ms"); empty when it fits
};

/// In the order the pipeline applies them; empty without a manager.
std::vector<CorrectionInEffect> corrections_in_effect(const AppManager* manager, const WindowState& state);

}  // namespace bl
