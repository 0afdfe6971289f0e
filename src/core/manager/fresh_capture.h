// Darks, references and the silicon frame of a measurement setup: the mean of
// raw exposures that began after the user asked for them, for every connected
// channel. Shared by the setup wizard and `brightlane-cli setup`.
#pragma once

#include <functional>
#include <string>

#include "manager/frame_pipeline.h"

namespace bl {

class AppManager;

struct FreshCaptureOptions {
  int frames = 1;             // exposures averaged per channel
  bool as_dark = false;       // the result becomes the manager's dark spectra
  std::string what = "背景";  // named in the time-out message
  // Runs between checks (the GUI processes its events there); returning
  // true from `cancelled` abandons the capture (nothing is changed).
  std::function<void()> pump;
  std::function<bool()> cancelled;
};

/// How long a capture of `frames` exposures may take at the longest of the
/// commanded integration times, ms.
double fresh_capture_timeout_ms(double longest_integration_ms, int frames);

/// Takes the capture. With acquisition stopped it asks the driver for one
/// single exposure at a time, the next once every channel has delivered the
/// last; during continuous acquisition it takes the stream's exposures that
/// began after the call. Throws bl::Error with a Chinese message naming the
/// channels that did not deliver when the time runs out, and bl::Error
/// "已取消" when cancelled; the capture is then abandoned and no dark changes.
RawCapture capture_fresh(AppManager& manager, const FreshCaptureOptions& options);

}  // namespace bl
