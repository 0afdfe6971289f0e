// What the Raman window tests share: scripted answers to the window's boxes,
// the form's widgets by name, and synthetic Raman-bench frames.
#pragma once

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include "manager/spec_channel.h"
#include "plot_widget.h"
#include "prompter.h"
#include "raman_window.h"

namespace bl::test {

// Records every box; questions and text inputs are answered from queues, an
// unscripted one as if the box had been closed.
class RecordingPrompter : public Prompter {
 public:
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  std::deque<QString> answers;
  std::deque<std::optional<QString>> texts;

  void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void critical(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"critical", t, x});
  }
  QString question(QWidget*, const QString& t, const QString& x, const std::vector<Button>& buttons,
                   bool) override {
    boxes.push_back({"question", t, x});
    last_buttons = buttons;
    if (answers.empty()) return {};
    QString a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<QString> get_text(QWidget*, const QString& t, const QString& l, const QString&) override {
    boxes.push_back({"text", t, l});
    if (texts.empty() || !texts.front()) {
      if (!texts.empty()) texts.pop_front();
      return std::nullopt;
    }
    const QString a = *texts.front();
    texts.pop_front();
    return a;
  }
  std::vector<Button> last_buttons;

  // "kind|title|text" of the newest box, empty when none.
  QString last() const {
    if (boxes.empty()) return {};
    const Box& b = boxes.back();
    return b.kind + "|" + b.title + "|" + b.text;
  }
};

// A widget of the window's form by object name; fails the test when missing.
template <class T>
T* child(QWidget* win, const char* name) {
  T* w = win->findChild<T*>(name);
  if (!w) qFatal("widget %s not found", name);
  return w;
}
inline QPushButton* button(QWidget* win, const char* name) {
  return child<QPushButton>(win, name);
}
inline QString label_text(QWidget* win, const char* name) {
  return child<QLabel>(win, name)->text();
}
inline QString page(QWidget* win) {
  return child<QStackedWidget>(win, "stack_wizard")->currentWidget()->objectName();
}

// Graph names of a plot, in drawing order.
inline QStringList graph_names(const QCustomPlot* p) {
  QStringList out;
  for (int i = 0; i < p->graphCount(); ++i) out << p->graph(i)->name();
  return out;
}

inline int dashed_line_count(QCustomPlot* p) {
  int n = 0;
  for (int i = 0; i < p->itemCount(); ++i)
    if (auto* l = qobject_cast<QCPItemStraightLine*>(p->item(i)); l && l->pen().style() == Qt::DashLine) ++n;
  return n;
}

inline QStringList text_items(QCustomPlot* p) {
  QStringList out;
  for (int i = 0; i < p->itemCount(); ++i)
    if (auto* t = qobject_cast<QCPItemText*>(p->item(i))) out << t->text();
  return out;
}

// The Raman bench's reported axis: 526–680 nm over 2048 pixels.
inline std::vector<double> bench_axis(int n = 2048) {
  std::vector<double> wl(n);
  for (int i = 0; i < n; ++i) wl[i] = 526.0 + 154.0 * i / (n - 1);
  return wl;
}

inline double shift_of(double nm, double laser = 532.0) {
  return (1.0 / laser - 1.0 / nm) * 1e7;
}

// Dark level with a fixed ripple (never exactly flat, as real noise).
inline double dark_level(int i) {
  return 1000.0 + 4.0 * std::sin(i * 1.7) + 3.0 * std::cos(i * 0.37);
}

struct Line {
  double shift_cm, fwhm_cm, counts;
};

// One channel over the bench axis: dark + Lorentzian lines at the given
// shifts (532 nm laser) + `level`.
inline SpecChannel bench_channel(const std::vector<Line>& lines, double level = 0.0) {
  SpecChannel ch;
  ch.channel_id = 0;
  ch.wl = bench_axis();
  ch.intensities.resize(ch.wl.size());
  for (size_t i = 0; i < ch.wl.size(); ++i) {
    const double s = shift_of(ch.wl[i]);
    double v = dark_level(int(i)) + level;
    for (const Line& l : lines) {
      const double g = l.fwhm_cm / 2, d = s - l.shift_cm;
      v += l.counts * g * g / (d * d + g * g);
    }
    ch.intensities[i] = v;
  }
  return ch;
}

inline FramePtr frame_of(SpecChannel ch) {
  return std::make_shared<const Frame>(Frame{std::move(ch)});
}

// Silicon read 3 cm⁻¹ low, a graphene-like and a graphite-like spectrum.
inline FramePtr dark_frame() {
  return frame_of(bench_channel({}));
}
inline FramePtr silicon_frame(double found_at = 517.0) {
  return frame_of(bench_channel({{found_at, 4.0, 3000}}));
}
inline FramePtr graphene_frame(double scale = 1.0) {
  return frame_of(bench_channel({{1582, 14, 1000 * scale}, {2676, 30, 2500 * scale}}, 50));
}
inline FramePtr graphite_frame() {
  return frame_of(bench_channel({{1350, 40, 100}, {1580, 16, 2400}, {2690, 50, 300}, {2722, 34, 600}}, 80));
}

}  // namespace bl::test
