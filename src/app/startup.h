// Process start-up: self-check, driver launch and the deferred core build.
#pragma once

namespace blapp {

inline constexpr const char* APP_NAME = "Brightlane-V1.95";
inline constexpr const char* APP_USER_MODEL_ID = "Tessmarin.Brightlane.V1.95";
inline constexpr int DEFERRED_INIT_MS = 50;

// Self-check without an application object or window: 0 on success, 1 on
// failure with "smoke_test_failed: {e}" on standard error.
int run_smoke_test();

// Normal start with the GUI; returns the process exit code.
int run_app(int argc, char** argv);

}  // namespace blapp
