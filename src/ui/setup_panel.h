// Measurement set-up around the setup wizard: the raw state the wizard
// works in, applying its results per mode or restoring what was there when
// it is cancelled, Raman activation, cancelling background subtraction, the
// restart of a measurement and the closing of spectrum tabs.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "manager/app_manager.h"
#include "spectrum_tabs.h"
#include "window_state.h"

namespace bl {

class WindowContext;
class WizardDialog;

class SetupPanel : public QObject {
  Q_OBJECT

 public:
  // Runs the wizard modally and returns its result code; tests script it.
  using WizardRunner = std::function<int(WizardDialog&)>;

  explicit SetupPanel(WindowContext& ctx);

  void set_wizard_runner(WizardRunner runner) { runner_ = std::move(runner); }

  void _open_wizard();
  void _activate_raman_from_wizard(const WizardDialog& wizard);
  void _cancel_background();
  void _restart_session();
  void _on_spectrum_tab_close(int index);

  // Stops acquisition (the end-of-acquisition handling runs) and waits until
  // the driver's stream has gone quiet, so the next requested frame cannot
  // be a leftover of it. True when acquisition was running.
  bool stop_and_settle();

  static SpectrumTab tab_for_mode(const QString& mode_label);

 private:
  struct Saved {
    AlgoFlags flags;
    std::map<int, std::vector<double>> darks;
    std::map<int, CorrectionConditions> dark_conditions;
    ReferenceMap refs;
    std::map<int, CorrectionConditions> ref_conditions;
  };
  void apply_wizard(const WizardDialog& wizard);
  void restore(const Saved& saved);
  void resend_smoothing();
  void resume_acquisition();

  WindowContext& ctx_;
  WizardRunner runner_;
};

}  // namespace bl
