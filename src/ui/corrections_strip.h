// The corrections strip at the foot of the main window, above the status
// bar: every correction in effect (dark, reference, irradiance files,
// stitching, smoothing, averaging, noise reducer, drift compensation) with its
// age, and a mark on each one whose conditions no longer match the settings
// ("暗背景：10 ms，已改为 20 ms"); the status bar says each new mismatch once.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <vector>

class QLabel;
class QTimer;

namespace bl {

class WindowContext;

class CorrectionsStrip : public QObject {
  Q_OBJECT

 public:
  static constexpr int AGE_REFRESH_MS = 30000;

  explicit CorrectionsStrip(WindowContext& ctx);
  void connect_manager();

  QLabel* label() const { return label_; }
  // The items shown, and the mismatches among them (for tests and the tooltip).
  const QStringList& items() const { return items_; }
  const QStringList& stale() const { return stale_; }

  void refresh();

 private:
  WindowContext& ctx_;
  QLabel* label_ = nullptr;
  QTimer* timer_ = nullptr;
  QStringList items_, stale_;
  QSet<QString> announced_;
};

}  // namespace bl
