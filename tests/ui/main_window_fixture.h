// The main window's widget-test fixture: the real window, a real AppManager
// fed synthetic frames, scripted dialog answers, synthetic spectra and files.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <cmath>
#include <deque>

#include "library/library_services.h"
#include "library_manager.h"
#include "main_window.h"
#include "main_window_form.h"
#include "manager/app_manager.h"
#include "spectrum_row_widget.h"

using namespace bl;
using bl::test::form;

// Shared by the window tests that include this header; an inline namespace
// keeps the names unqualified without one private copy per test.
inline namespace main_window_fixture {

// Records every box and answers from queues; an unexpected question is
// answered like closing the box.
class ScriptedPrompter : public Prompter {
 public:
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  std::deque<QString> answers;
  std::deque<std::optional<QString>> texts;
  std::deque<std::optional<int>> ints;
  std::deque<QStringList> open_lists;
  std::deque<QString> open_paths;
  std::deque<QString> save_paths;
  FileStart last_start;  // where the last file dialog was asked to open

  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString question(QWidget*, const QString& t, const QString& x, const std::vector<Button>&, bool) override {
    boxes.push_back({"question", t, x});
    return pop(answers, QString());
  }
  std::optional<QString> get_text(QWidget*, const QString& t, const QString& l, const QString&) override {
    boxes.push_back({"text", t, l});
    return pop(texts, std::optional<QString>());
  }
  std::optional<int> get_int(QWidget*, const QString& t, const QString& l, int, int, int, int) override {
    boxes.push_back({"int", t, l});
    return pop(ints, std::optional<int>());
  }
  QStringList open_files(QWidget*, const QString& t, const QString&, const FileStart& start) override {
    boxes.push_back({"open_files", t, {}});
    last_start = start;
    return pop(open_lists, QStringList());
  }
  QString open_file(QWidget*, const QString& t, const QString&, const FileStart& start) override {
    boxes.push_back({"open_file", t, {}});
    last_start = start;
    return pop(open_paths, QString());
  }
  QString save_file(QWidget*, const QString& t, const QString&, const FileStart& start) override {
    boxes.push_back({"save_file", t, {}});
    last_start = start;
    return pop(save_paths, QString());
  }
  const Box* last(const QString& kind) const {
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it)
      if (it->kind == kind) return &*it;
    return nullptr;
  }

 private:
  template <class T>
  static T pop(std::deque<T>& q, T fallback) {
    // Moved into the (initialised) fallback: a fresh local here makes GCC 12
    // warn that an optional's string may be used uninitialised.
    if (!q.empty()) {
      fallback = std::move(q.front());
      q.pop_front();
    }
    return fallback;
  }
};

inline std::vector<double> axis(double lo, double hi, int n) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = lo + (hi - lo) * i / (n - 1);
  return v;
}

// A Gaussian line on a flat base; `tag` shifts the level so frames differ.
inline SpecChannel channel(int cid, double lo, double hi, int n, double tag = 0) {
  SpecChannel ch;
  ch.channel_id = cid;
  ch.wl = axis(lo, hi, n);
  ch.intensities.resize(n);
  const double c = (lo + hi) / 2, s = (hi - lo) / 20;
  for (int i = 0; i < n; ++i)
    ch.intensities[i] = 1000 + tag + 20000 * std::exp(-0.5 * std::pow((ch.wl[i] - c) / s, 2));
  return ch;
}

inline Frame two_channels(double tag = 0) {
  return {channel(0, 400, 1000, 256, tag), channel(1, 900, 1700, 64, tag)};
}

inline QString status(MainWindow& w) {
  return w.statusBar()->currentMessage();
}

inline QString current_tab(MainWindow& w) {
  QTabBar* tabs = w.findChild<QTabBar*>("tab_spectrum_view");
  return tabs->tabText(tabs->currentIndex());
}

inline QStringList labels(const MainWindow& w) {
  QStringList out;
  for (const auto& e : w.spectra()) out << QString::fromStdString(e.data.label);
  return out;
}

inline QStringList graph_names(MainWindow& w) {
  QStringList out;
  for (int i = 0; i < w.plot()->graphCount(); ++i) out << w.plot()->graph(i)->name();
  return out;
}

// A calibration file of constant factor over [lo, hi] nm.
inline QString write_irr(const QString& path, double lo, double hi) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return QString();
  QString args, vals;
  for (int i = 0; i <= 10; ++i) {
    args += QString("%1%2").arg(i ? "," : "").arg(lo + (hi - lo) * i / 10);
    vals += QString("%1%2").arg(i ? "," : "").arg(0.5);
  }
  f.write(QString("{\"Arguments\":[%1],\"Values\":[%2]}").arg(args, vals).toUtf8());
  return f.fileName();
}

// A wide drift-reference CSV: metadata rows (one serial per column) and one
// intensity column per frame.
inline QString write_series(const QString& path, const QStringList& serials) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return QString();
  QString text = "SerialNumber," + serials.join(",") + "\nTime";
  for (int k = 0; k < serials.size(); ++k) text += QString(",%1").arg(60.0 * k);
  text += "\n\nWavelength [nm]" + QString(",Counts").repeated(serials.size()) + "\n";
  for (int i = 0; i < 20; ++i) {
    text += QString::number(500 + i);
    for (int k = 0; k < serials.size(); ++k) text += QString(",%1").arg(1000 + 5 * k);
    text += "\n";
  }
  f.write(text.toUtf8());
  return f.fileName();
}

inline void wheel(QWidget* target, int steps) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent e(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &e);
}

inline bool has_text_item(MainWindow& w, const QString& text) {
  for (int i = 0; i < w.plot()->itemCount(); ++i)
    if (auto* t = qobject_cast<QCPItemText*>(w.plot()->item(i)); t && t->text() == text) return true;
  return false;
}

}  // namespace main_window_fixture

namespace bl::test {

class MainWindowFixture {
 protected:
  QTemporaryDir tmp_;
  QString old_cwd_;
  std::unique_ptr<AppManager> manager_;
  std::unique_ptr<MainWindow> win_;
  ScriptedPrompter* prompter_ = nullptr;

  MainWindow& make_window(bool with_manager = true) {
    win_.reset();
    manager_.reset();
    win_ = std::make_unique<MainWindow>();
    auto p = std::make_unique<ScriptedPrompter>();
    prompter_ = p.get();
    win_->set_prompter(std::move(p));
    if (with_manager) {
      manager_ = std::make_unique<AppManager>();
      win_->attach_manager(manager_.get());
    }
    win_->resize(1400, 900);
    win_->show();
    QApplication::setActiveWindow(win_.get());  // window-wide shortcuts need an active window
    return *win_;
  }

  // Continuous acquisition with one frame drawn, then stopped: the list holds
  // the frozen copy of that frame.
  void acquire_and_stop(MainWindow& w, const Frame& f) {
    form(w).btn_continuous->click();
    const int before = w.redraw_count();
    manager_->on_frame_received(f);
    QTRY_VERIFY(w.redraw_count() > before);  // the coalescing timer drew it
    form(w).btn_stop->click();
  }

  void start_fixture() {
    QVERIFY(tmp_.isValid());
    old_cwd_ = QDir::currentPath();
    QDir::setCurrent(tmp_.path());  // settings.json is written to the working directory
  }
  void finish_fixture() {
    win_.reset();
    manager_.reset();
    QDir::setCurrent(old_cwd_);
  }
  void close_window() {
    win_.reset();
    manager_.reset();
  }
};

}  // namespace bl::test
