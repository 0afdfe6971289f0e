// Plot tools: zoom, pan, scroll zoom, wavelength cursors, the band tool,
// Y max, the maximum marker, reset view, the plot context menu and the
// percentage peak lines of list entries.
#include <QMenu>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/band_integrator.h"
#include "analysis/coord_query.h"
#include "analysis/peak_lines.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "ui_main.h"

namespace bl {

namespace {

// Fixed notation without an exponent, so the digits after the point keep their count: fmt(532.1,
// 2) gives "532.10".
QString fmt(double v, int decimals) { return QString::number(v, 'f', decimals); }

}  // namespace

// Takes the plot items down before the list that holds their pointers is emptied. It does not
// redraw, so the tools that call it follow with their own draw or mode change. Colours are picked
// by list size, so the next cursor starts again at the first colour.
void MainWindow::_clear_all_cursors() {
  _cursor_handler_connected = false;
  for (auto& c : _cursor_lines) {
    plot()->remove_item_safe(c.line);
    plot()->remove_item_safe(c.label);
  }
  _cursor_lines.clear();
}

// Switches the span selector off as well as removing the regions, so a tool that wants to go on
// selecting bands must activate it again afterwards, as _tool_fwhm does.
void MainWindow::_clear_all_fwhm() {
  plot()->set_span_selector_active(false);
  _span_selector_created = false;
  for (auto& r : _fwhm_regions) {
    plot()->remove_item_safe(r.span);
    plot()->remove_item_safe(r.left);
    plot()->remove_item_safe(r.right);
    plot()->remove_item_safe(r.label);
  }
  _fwhm_regions.clear();
}

// Safe to call with no marker set, as the graph pointer is tested first. The marker is a graph and
// its label a plot item, hence the two different ways of removal. The source goes back to -1, the
// value that stands for "no list entry", so a caller that places a new marker must set
// _max_marker_src after this call.
void MainWindow::_clear_max_marker() {
  if (_max_marker) plot()->removeGraph(_max_marker);
  plot()->remove_item_safe(_max_marker_label);
  _max_marker = nullptr;
  _max_marker_label = nullptr;
  _max_marker_text.clear();
  _max_marker_src = -1;
}

namespace {

void ensure_pan(PlotWidget* p) { p->set_nav_mode(PlotWidget::NavMode::Pan); }

}  // namespace

void MainWindow::_tool_zoom() {
  _clear_all_cursors();
  _clear_all_fwhm();
  _active_tool = "zoom";
  plot()->set_nav_mode(PlotWidget::NavMode::Zoom);
  plot()->draw_idle();
}

void MainWindow::_tool_pan() {
  _clear_all_cursors();
  _clear_all_fwhm();
  _active_tool = "pan";
  ensure_pan(plot());
  plot()->draw_idle();
}

// Scales both axes about the data point under the mouse, which therefore stays where it is on
// screen. With x limits 400 to 800, the mouse at 500 and one step up, f is 0.8 and the new limits
// are 500 - 100 * 0.8 = 420 and 500 + 300 * 0.8 = 740. Only the sign of steps_up matters; a larger
// count does not zoom further.
void MainWindow::_on_scroll_zoom(QPointF pixel, int steps_up) {
  PlotWidget* p = plot();
  if (!p->inside_axes(pixel)) return;
  const auto d = p->pixel_to_data(pixel);
  if (!d) return;
  // 1.25 is the inverse of 0.8, so a step in followed by a step out at the same point restores the
  // limits.
  const double f = steps_up > 0 ? 0.8 : 1.25;
  const double cx = d->x(), cy = d->y();
  const QCPRange xr = p->xlim(), yr = p->ylim();
  const QCPRange nx(cx - (cx - xr.lower) * f, cx + (xr.upper - cx) * f);
  const QCPRange ny(cy - (cy - yr.lower) * f, cy + (yr.upper - cy) * f);
  p->set_limits(nx, ny);
  // The new limits are recorded as the locked view, the same state that _apply_reset_spectrum_view
  // fills and _tool_ymax releases.
  _user_zoomed = true;
  _locked_xlim = nx;
  _locked_ylim = ny;
  p->draw_idle();
}

// ---------------------------------------------------------------- cursors

void MainWindow::_tool_wavelength() {
  // A second press acts as "off" once at least one cursor has been placed: the cursors go and pan
  // becomes the active tool. With no cursor placed yet, the press just arms the tool again.
  if (_active_tool == "wavelength" && !_cursor_lines.empty()) {
    _clear_all_cursors();
    _active_tool = "pan";
    ui_->btn_tool_pan->setChecked(true);
    ensure_pan(plot());
    plot()->draw_idle();
    return;
  }
  _clear_all_fwhm();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  _active_tool = "wavelength";
  _cursor_handler_connected = true;
}

// Reads the live spectrum and the visible list entries at x and freezes the result as the cursor's
// text. A curve whose lookup throws is left out of the label while the others are still shown. The
// text is stored with the cursor, so draw_cursor needs no further lookup and the numbers do not
// follow later frames.
void MainWindow::_on_cursor_click(double x) {
  const QString color = display::CURSOR_COLORS[_cursor_lines.size() % 10];
  const bool irr = _is_irradiance_mode();
  const QString unit = irr ? " µW/cm²/nm" : "";
  std::vector<std::pair<QString, double>> values;
  if (_live_wl && _live_int && _live_visible && !_live_wl->empty()) {
    try {
      values.emplace_back("实时", query_y_from_x(*_live_wl, *_live_int, x));
    } catch (...) {
    }
  }
  for (const ListEntry& e : _spectra) {
    if (!e.data.visible) continue;
    try {
      values.emplace_back(QString::fromStdString(e.data.label),
                          query_y_from_x(e.data.wavelengths, e.data.intensities, x));
    } catch (...) {
    }
  }
  QStringList lines{fmt(x, 2) + "nm"};
  // A single value needs no curve name and gets a generic one; several are told apart by their
  // labels. With no value at all, the label holds just the wavelength.
  if (values.size() == 1) {
    lines << QString("%1=%2%3").arg(irr ? "辐照" : "Y", fmt(values[0].second, 4), unit);
  } else {
    for (const auto& [name, y] : values) lines << QString("%1=%2%3").arg(name, fmt(y, 4), unit);
  }
  Cursor c;
  c.x = x;
  c.text = lines.join("\n");
  c.color = color;
  _cursor_lines.push_back(c);
  // The cursor must be in the list before it is drawn, because draw_cursor stores the item
  // pointers in the list element, not in the local copy.
  draw_cursor(static_cast<int>(_cursor_lines.size()) - 1);
  plot()->draw_idle();
}

// Creates the line and label for a stored cursor and overwrites its item pointers, so items from
// an earlier drawing must already be off the plot. The index is not checked; the caller must pass
// a valid one.
void MainWindow::draw_cursor(int index) {
  Cursor& c = _cursor_lines[index];
  PlotWidget* p = plot();
  const QColor col(c.color);
  c.line = p->add_vline(c.x, col, 1.0, 0.9, Qt::DashLine);
  AnnotationStyle st;
  st.color = col;
  st.edge = col;
  st.alpha = 0.8;
  st.margin_pt = 1;
  st.align = Qt::AlignHCenter | Qt::AlignTop;
  // The label hangs by its top edge from 98 % of the upper y limit, for example at 980 when the
  // view ends at 1000. The position is worked out from the limits at the time of drawing.
  c.label = p->add_annotation(c.x, 0.98 * p->ylim().upper, 0, 0, c.text, st);
  c.label->setTextAlignment(Qt::AlignHCenter);
  p->set_draggable(c.label);
}

// An index outside the list yields an empty string.
QString MainWindow::cursor_label_text(int index) const {
  if (index < 0 || index >= static_cast<int>(_cursor_lines.size())) return {};
  return _cursor_lines[index].text;
}

// ---------------------------------------------------------------- band tool

void MainWindow::_tool_fwhm() {
  // As with the wavelength tool, a second press removes the regions and returns to pan, provided
  // there is at least one region; otherwise it arms the selector again.
  if (_active_tool == "fwhm" && !_fwhm_regions.empty()) {
    _clear_all_fwhm();
    _active_tool = "pan";
    ui_->btn_tool_pan->setChecked(true);
    ensure_pan(plot());
    plot()->draw_idle();
    return;
  }
  _clear_all_cursors();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  _active_tool = "fwhm";
  _span_selector_created = true;
  plot()->set_span_selector_active(true);
}

// Turns a selected band into a stored region: it picks a label height, integrates the visible
// irradiance curves over the band, builds the text, then draws. The negated comparison rejects an
// empty or reversed span and also NaN limits, for which any comparison is false.
void MainWindow::_on_span_selected(double lo, double hi) {
  if (!(lo < hi)) return;
  if (static_cast<int>(_fwhm_regions.size()) >= display::MAX_FWHM_REGIONS) {
    set_status("最多同时显示 4 个 FWHM 区域");
    return;
  }
  const double width = hi - lo;
  const double centre = (lo + hi) / 2;
  double label_y;
  // The label goes 5 % above the highest live sample inside the band, so a peak of 2000 puts it at
  // 2100. Without live data it goes to 85 % of the view's height, which is 850 for a view from 0
  // to 1000.
  if (_live_int && !_live_int->empty()) {
    double best = -std::numeric_limits<double>::infinity();
    if (_live_wl) {
      for (size_t i = 0; i < _live_wl->size() && i < _live_int->size(); ++i)
        if ((*_live_wl)[i] >= lo && (*_live_wl)[i] <= hi) best = std::max(best, (*_live_int)[i]);
    }
    // best is still minus infinity when no live sample lies in the band, as with a span narrower
    // than the sample spacing; the maximum of the whole frame then stands in.
    if (!std::isfinite(best)) best = *std::max_element(_live_int->begin(), _live_int->end());
    label_y = 1.05 * best;
  } else {
    const QCPRange yr = plot()->ylim();
    label_y = yr.lower + 0.85 * (yr.upper - yr.lower);
  }
  std::vector<std::pair<QString, double>> integrals;
  // Outside irradiance mode the list stays empty, and the label shows width and range alone. List
  // entries must also carry the irradiance type themselves, since entries of different types can
  // share the list. A curve whose integration throws is skipped.
  if (_is_irradiance_mode()) {
    if (_live_wl && _live_int && _live_visible && !_live_int->empty()) {
      try {
        integrals.emplace_back("实时", integrate_band(*_live_wl, *_live_int, lo, hi, "irradiance").integral);
      } catch (...) {
      }
    }
    for (const ListEntry& e : _spectra) {
      if (!e.data.visible || e.data.data_type != "irradiance") continue;
      try {
        integrals.emplace_back(QString::fromStdString(e.data.label),
                               integrate_band(e.data.wavelengths, e.data.intensities, lo, hi, "irradiance").integral);
      } catch (...) {
      }
    }
  }
  QStringList lines{QString("宽度 = %1 nm").arg(fmt(width, 2)), QString("%1 ~ %2 nm").arg(fmt(lo, 2), fmt(hi, 2))};
  if (integrals.size() == 1) {
    lines << QString("总辐照 = %1 µW/cm²").arg(fmt(integrals[0].second, 2));
  } else {
    for (const auto& [name, v] : integrals) lines << QString("%1：%2 µW/cm²").arg(name, fmt(v, 2));
  }
  FwhmRegion r;
  r.color = display::FWHM_COLORS[_fwhm_regions.size() % 4];
  r.text = lines.join("\n");
  r.wl_min = lo;
  r.wl_max = hi;
  r.label_y = label_y;
  r.centre = centre;
  // Stored first, so that draw_fwhm_region can keep the item pointers in the list element. The
  // size taken for the status text below already counts the new region.
  _fwhm_regions.push_back(r);
  draw_fwhm_region(static_cast<int>(_fwhm_regions.size()) - 1);
  plot()->draw_idle();
  QString status = QString("FWHM #%1：范围 %2–%3 nm  宽度 %4 nm")
                       .arg(_fwhm_regions.size())
                       .arg(fmt(lo, 2), fmt(hi, 2), fmt(width, 3));
  if (integrals.size() == 1) {
    status += QString("  总辐照 %1 µW/cm²").arg(fmt(integrals[0].second, 3));
  } else if (integrals.size() > 1) {
    QStringList parts;
    for (const auto& [name, v] : integrals) parts << QString("%1 %2").arg(name, fmt(v, 3));
    status += "  辐照度: " + parts.join("  ") + " µW/cm²";
  }
  set_status(status);
}

// Draws a stored region and records its four items for later removal, so any earlier items must be
// gone by then. The height is adjusted in a local copy: r.label_y keeps its original value, and a
// later drawing in a taller view can use it again. The index must be valid.
void MainWindow::draw_fwhm_region(int index) {
  FwhmRegion& r = _fwhm_regions[index];
  PlotWidget* p = plot();
  const QColor col(r.color);
  r.span = p->add_vspan(r.wl_min, r.wl_max, col, 0.12, Qt::DashLine, 0.8);
  r.left = p->add_vline(r.wl_min, col, 0.8, 0.7);
  r.right = p->add_vline(r.wl_max, col, 0.8, 0.7);
  AnnotationStyle st;
  st.color = col;
  st.edge = col;
  st.size_pt = 9;
  st.alpha = 0.7;
  st.align = Qt::AlignHCenter | Qt::AlignBottom;
  // Above the top of the view the label would be cut off; it then hangs from
  // the top edge instead.
  double y = r.label_y;
  if (y > p->ylim().upper) {
    y = p->ylim().upper;
    st.align = Qt::AlignHCenter | Qt::AlignTop;
  }
  r.label = p->add_annotation(r.centre, y, 0, 0, r.text, st);
  r.label->setTextAlignment(Qt::AlignHCenter);
  p->set_draggable(r.label);
}

QString MainWindow::fwhm_label_text(int index) const {
  if (index < 0 || index >= static_cast<int>(_fwhm_regions.size())) return {};
  return _fwhm_regions[index].text;
}

// An index outside the list is ignored. Items come off the plot before the erase, since the
// element holds the pointers to them; r must not be used once the erase has run. Regions behind
// the removed one move down by one index.
void MainWindow::_remove_fwhm_region(int index) {
  if (index < 0 || index >= static_cast<int>(_fwhm_regions.size())) return;
  FwhmRegion& r = _fwhm_regions[index];
  plot()->remove_item_safe(r.span);
  plot()->remove_item_safe(r.left);
  plot()->remove_item_safe(r.right);
  plot()->remove_item_safe(r.label);
  _fwhm_regions.erase(_fwhm_regions.begin() + index);
  plot()->draw_idle();
  set_status(QString("已删除 FWHM 区域（剩余 %1 个）").arg(_fwhm_regions.size()));
}

// ---------------------------------------------------------------- Y max, max marker

void MainWindow::_tool_ymax() {
  _user_zoomed = false;
  _locked_xlim.reset();
  _locked_ylim.reset();
  PlotWidget* p = plot();
  if (p->graphCount() == 0) return;
  try {
    const QCPRange xr = p->xlim();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int g = 0; g < p->graphCount(); ++g) {
      const auto data = p->graph(g)->data();
      // Graphs of one or two points are not taken for spectra; this keeps the single-point maximum
      // marker out of the range.
      if (data->size() <= 2) continue;
      for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
        if (it->key < xr.lower || it->key > xr.upper || !std::isfinite(it->value)) continue;
        lo = std::min(lo, it->value);
        hi = std::max(hi, it->value);
      }
    }
    // lo is still infinite when no finite point lies within the x limits; the y axis is then left
    // alone.
    if (!std::isfinite(lo)) return;
    // Values from 100 to 1100 give a margin of 50 and limits of 50 to 1150. A flat curve has no
    // height to take 5 % of, so it gets 1 on either side to avoid an empty range.
    const double margin = hi > lo ? 0.05 * (hi - lo) : 1.0;
    p->set_limits(xr, QCPRange(lo - margin, hi + margin));
    p->draw_idle();
  } catch (const std::exception& e) {
    set_status(QString("Y 轴适配失败：%1").arg(QString::fromUtf8(e.what())));
  }
}

// Marks the highest sample of one curve. The choice runs in this order: the current list row, even
// if that entry is hidden; the sole visible entry; the live spectrum when no entry is visible.
// With several visible entries and no current row the choice is ambiguous, so the user is asked to
// select one and an earlier marker stays.
void MainWindow::_tool_max() {
  const std::vector<double>* xs = nullptr;
  const std::vector<double>* ys = nullptr;
  QString name;
  int src = -1;
  const int row = ui_->list_spectra->currentRow();
  std::vector<int> vis;
  for (size_t i = 0; i < _spectra.size(); ++i)
    if (_spectra[i].data.visible) vis.push_back(static_cast<int>(i));
  // Keeps pointers into _spectra rather than copies, so the list must not change before the
  // maximum has been read.
  auto take = [&](int i) {
    xs = &_spectra[i].data.wavelengths;
    ys = &_spectra[i].data.intensities;
    name = QString::fromStdString(_spectra[i].data.label);
    src = i;
  };
  if (row >= 0 && row < static_cast<int>(_spectra.size())) {
    take(row);
  } else if (vis.size() == 1) {
    take(vis.front());
  } else if (vis.empty() && _live_visible && _live_wl && _live_int && !_live_int->empty()) {
    xs = &*_live_wl;
    ys = &*_live_int;
    name = "实时谱线";
    src = -1;
  }
  if (!xs || ys->empty() || xs->empty()) {
    set_status("请先在谱线管理中选择一条谱线（或仅显示一条谱线）");
    return;
  }
  // The strict comparison keeps the first of several equal maxima. Only indexes present in both
  // vectors are searched.
  size_t best = 0;
  const size_t n = std::min(xs->size(), ys->size());
  for (size_t i = 1; i < n; ++i)
    if ((*ys)[i] > (*ys)[best]) best = i;
  const double x = (*xs)[best], y = (*ys)[best];
  const QString unit = _is_irradiance_mode() ? "µW/cm²/nm" : "";
  _clear_max_marker();
  PlotWidget* p = plot();
  _max_marker = p->add_marker(x, y, QCPScatterStyle::ssStar, 14, QColor("#FFD700"), QColor("#1E1E1E"), 0.8);
  _max_marker_text = QString("%1\n%2\n@ %3 nm")
                         .arg(name, QString("最大值=%1 %2").arg(fmt(y, 4), unit).trimmed(), fmt(x, 2));
  AnnotationStyle st;
  st.color = QColor("#FFD700");
  st.edge = st.color;
  st.size_pt = 9;
  _max_marker_label = p->add_annotation(x, y, 10, 14, _max_marker_text, st);
  // Set after _clear_max_marker, which resets it to -1. _prompt_peak_line_pct reads it to put the
  // peak line on the marked entry; -1 means the marker sits on the live spectrum.
  _max_marker_src = src;
  p->draw_idle();
  set_status(QString("%1 最大值：%2 %3").arg(name, fmt(y, 4), unit).trimmed() + QString("  @ %1 nm").arg(fmt(x, 2)));
}

QString MainWindow::max_marker_text() const { return _max_marker_text; }

// ---------------------------------------------------------------- reset

void MainWindow::_tool_reset() {
  _clear_all_cursors();
  _clear_all_fwhm();
  plot()->set_nav_mode(PlotWidget::NavMode::None);
  plot()->draw_idle();
  _active_tool = "pan";
  ui_->btn_tool_pan->setChecked(true);
  _apply_reset_spectrum_view();
  ensure_pan(plot());
}

namespace {

// Smallest and largest value with NaN skipped. An empty or all-NaN vector leaves the starting
// infinities in place and yields nullopt, as does a vector containing an infinite value, so
// callers get finite limits or none.
std::optional<std::pair<double, double>> span_of(const std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double x : v) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

}  // namespace

// Tries its sources in order and returns the first usable range, widened by a margin; nullopt
// tells _apply_reset_spectrum_view to fall back to home(). Raman mode takes the live axis, then a
// visible Raman entry. Otherwise the order is the pipe client's channel axes, its overall axis,
// the live axis, then visible entries that are not Raman.
std::optional<QCPRange> MainWindow::_compute_reset_xlim() const {
  if (is_raman_active()) {
    std::optional<std::pair<double, double>> s;
    if (_live_wl) s = span_of(*_live_wl);
    if (!s) {
      for (const ListEntry& e : _spectra)
        if (e.data.visible && e.data.data_type == "raman_shift" && !e.data.wavelengths.empty()) {
          s = span_of(e.data.wavelengths);
          break;
        }
    }
    if (!s) return std::nullopt;
    return QCPRange(s->first - display::RESET_X_MARGIN_RAMAN_CM1, s->second + display::RESET_X_MARGIN_RAMAN_CM1);
  }
  const double m = display::RESET_X_MARGIN_NM;
  if (auto pc = pipe_client()) {
    try {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      // The channels are merged into one range: axes of 200 to 500 and 480 to 900 give 200 to 900
      // before the margin.
      for (const auto& [cid, axis] : pc->channel_axes()) {
        if (axis.empty()) continue;
        if (auto s = span_of(axis)) {
          lo = std::min(lo, s->first);
          hi = std::max(hi, s->second);
        }
      }
      // No channel supplied a usable axis, so the client's single wavelength axis is tried. If
      // this fails too, or a call throws, the search goes on with the live axis below.
      if (!std::isfinite(lo)) {
        if (auto s = span_of(pc->wavelengths())) {
          lo = s->first;
          hi = s->second;
        }
      }
      if (std::isfinite(lo) && std::isfinite(hi)) return QCPRange(lo - m, hi + m);
    } catch (...) {
    }
  }
  if (_live_wl) {
    // An axis that ends at 200 or below is not accepted here, and the search moves on to the list
    // entries, which must pass the same test.
    if (auto s = span_of(*_live_wl); s && s->second > 200) return QCPRange(s->first - m, s->second + m);
  }
  for (const ListEntry& e : _spectra) {
    if (!e.data.visible || e.data.wavelengths.empty() || e.data.data_type == "raman_shift") continue;
    if (auto s = span_of(e.data.wavelengths); s && s->second > 200) return QCPRange(s->first - m, s->second + m);
  }
  return std::nullopt;
}

// Chooses the range by the text of the y label, so these comparisons must be kept in step with
// what _get_ylabel returns. Count, transmittance and reflectance get fixed ranges; irradiance and
// absorbance are fitted to the data; an unmatched label gets the same range as Count.
QCPRange MainWindow::_compute_reset_ylim() const {
  const QString yl = _get_ylabel();
  const double full = display::SPECTROMETER_ADC_FULLSCALE + display::RESET_Y_OVER_ADC;
  // Gathers finite values from the live frame, the live channels and the visible entries. Dropping
  // NaN and infinities here keeps them out of the limits, but the result can be empty, so it must
  // be tested before its extremes are dereferenced.
  auto collect = [this] {
    std::vector<double> v;
    auto add = [&v](const std::vector<double>& a) {
      for (double x : a)
        if (std::isfinite(x)) v.push_back(x);
    };
    if (_live_int) add(*_live_int);
    if (_live_channels)
      for (const SpecChannel& ch : *_live_channels) add(ch.intensities);
    for (const ListEntry& e : _spectra)
      if (e.data.visible) add(e.data.intensities);
    return v;
  };
  if (yl == "Count") return QCPRange(0, full);
  if (yl == "µW·cm⁻²·nm⁻¹") {
    const auto v = collect();
    if (v.empty()) return QCPRange(0, 1);
    const double m = *std::max_element(v.begin(), v.end());
    // Leaves 12 % plus 1 above the maximum: a peak of 100 gives an upper limit of 113. The added 1
    // keeps the range open when the maximum is 0.
    return QCPRange(0, std::max(1.12 * m + 1, m + 1));
  }
  if (yl.contains("透过率") || yl.contains("反射率")) return QCPRange(0, 105);
  if (yl.contains("吸收度")) {
    const auto v = collect();
    if (v.empty()) return QCPRange(0, 1);
    const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
    // Absorbance can go below zero, so both ends are padded: values from 0.1 to 1.1 give 0.02 to
    // 1.18. Equal values get 0.5 on either side.
    const double pad = *mx > *mn ? 0.08 * (*mx - *mn) : 0.5;
    return QCPRange(*mn - pad, *mx + pad);
  }
  return QCPRange(0, full);
}

// Both limits are computed before any state changes. With an x range they are stored as the locked
// view; without one the lock is dropped and the plot goes home, and the computed y range is not
// used. The replot comes last so that it runs with the new lock state.
void MainWindow::_apply_reset_spectrum_view() {
  const auto xl = _compute_reset_xlim();
  const QCPRange yl = _compute_reset_ylim();
  if (!xl) {
    _user_zoomed = false;
    _locked_xlim.reset();
    _locked_ylim.reset();
    plot()->home();
  } else {
    _user_zoomed = true;
    _locked_xlim = *xl;
    _locked_ylim = yl;
  }
  _replot_current_view();
}

// ---------------------------------------------------------------- context menu, peak lines

QStringList MainWindow::plot_context_menu_entries(const QPoint& pos) const {
  QStringList out;
  const auto d = plot()->pixel_to_data(pos);
  bool hit = false;
  if (d)
    for (const auto& r : _fwhm_regions)
      if (d->x() >= r.wl_min && d->x() <= r.wl_max) hit = true;
  if (hit) out << "删除此FWHM区域" << "-";
  out << "画峰值线...";
  if (_peak_line_pct > 0) out << "清除峰值线";
  out << "-" << "单次采集" << "连续采集" << "停止采集" << "-" << "Y轴最大" << "恢复谱线视图";
  return out;
}

// Where regions overlap, the delete entry applies to the first in the list that contains the
// clicked position, which is the oldest.
void MainWindow::_show_plot_context_menu(const QPoint& pos) {
  int hit = -1;
  if (const auto d = plot()->pixel_to_data(pos)) {
    for (size_t i = 0; i < _fwhm_regions.size(); ++i)
      if (d->x() >= _fwhm_regions[i].wl_min && d->x() <= _fwhm_regions[i].wl_max) {
        hit = static_cast<int>(i);
        break;
      }
  }
  QMenu menu(this);
  if (hit >= 0) {
    menu.addAction("删除此FWHM区域", this, [this, hit] { _remove_fwhm_region(hit); });
    menu.addSeparator();
  }
  menu.addAction("画峰值线...", this, [this] { _prompt_peak_line_pct(); });
  if (_peak_line_pct > 0) menu.addAction("清除峰值线", this, [this] { _clear_peak_line(); });
  menu.addSeparator();
  // Acquisition entries click the real buttons and copy their enabled state, so the menu follows
  // the same path and the same restrictions as the tool bar.
  menu.addAction("单次采集", ui_->btn_single, &QPushButton::click)->setEnabled(ui_->btn_single->isEnabled());
  menu.addAction("连续采集", ui_->btn_continuous, &QPushButton::click)->setEnabled(ui_->btn_continuous->isEnabled());
  menu.addAction("停止采集", ui_->btn_stop, &QPushButton::click)->setEnabled(ui_->btn_stop->isEnabled());
  menu.addSeparator();
  menu.addAction("Y轴最大", this, [this] { _tool_ymax(); });
  menu.addAction("恢复谱线视图", this, [this] { _tool_reset(); });
  menu.exec(plot()->mapToGlobal(pos));
}

void MainWindow::_prompt_peak_line_pct() {
  const int initial = _peak_line_pct > 0 ? static_cast<int>(_peak_line_pct) : 50;
  auto v = prompter().get_int(this, "画峰值线", "输入峰值百分比（10~60%）：", initial, 10, 60, 5);
  if (!v) return;
  // Only the 5 % steps are offered; a typed value snaps to the nearest one.
  const int val = std::clamp(10 + 5 * static_cast<int>(std::lround((*v - 10) / 5.0)), 10, 60);
  _peak_line_pct = val;
  // A maximum marker on a list entry takes precedence over the current row. The row may be -1 when
  // none is current; _draw_peak_line_for_spectrum then uses the first visible entry.
  _peak_line_spectrum_idx = (_max_marker && _max_marker_src >= 0) ? _max_marker_src : ui_->list_spectra->currentRow();
  set_status(QString("已启用 %1% 峰值线").arg(val));
  _replot_current_view();
}

// A percentage of 0 means "no peak line"; the context menu tests it the same way. No pointers to
// the drawn items are kept, so the view is replotted instead of removing them singly.
void MainWindow::_clear_peak_line() {
  _peak_line_pct = 0.0;
  set_status("已清除峰值线");
  _replot_current_view();
}

// Draws the percentage line, its crossings and a summary for one of the visible entries, given as
// indexes into _spectra. The chosen entry is used while it is among them, otherwise the first.
void MainWindow::_draw_peak_line_for_spectrum(const std::vector<int>& visible) {
  if (visible.empty()) return;
  try {
    int target = visible.front();
    if (std::find(visible.begin(), visible.end(), _peak_line_spectrum_idx) != visible.end())
      target = _peak_line_spectrum_idx;
    const SpectrumData& d = _spectra[target].data;
    const auto& x = d.wavelengths;
    const auto& y = d.intensities;
    if (x.size() < 2 || x.size() != y.size()) return;
    const PeakResult peak = find_peak_realtime(x, y, x.front(), x.back());
    // Written as a negation so that a NaN peak is rejected along with zero and negative ones.
    if (!(peak.intensity > 0)) return;
    const double pct = _peak_line_pct;
    const std::vector<double> pcts{pct};
    const auto lines = calc_peak_lines(x, y, peak, pcts);
    // Tested before anything is drawn, so a curve without crossings does not get a stray
    // horizontal line.
    if (lines.empty() || lines.front().wl_intersects.empty()) return;
    const PeakLine& line = lines.front();
    PlotWidget* p = plot();
    const QColor orange("#FFA500");
    p->add_hline(line.intensity_value, orange, 0.8, 0.8, Qt::DashLine);
    AnnotationStyle small;
    small.color = orange;
    small.edge = orange;
    small.margin_pt = 1.5;
    small.align = Qt::AlignHCenter | Qt::AlignBottom;
    for (double wx : line.wl_intersects) {
      p->add_vline(wx, orange, 0.6, 0.6, Qt::DotLine);
      p->add_annotation(wx, line.intensity_value, 0, 6, fmt(wx, 2) + "nm", small);
    }
    QString text = QString("%1%线 (%2)  [%3]")
                       .arg(fmt(pct, 0), fmt(line.intensity_value, 2), QString::fromStdString(d.label));
    // A width needs a crossing on both sides, so a single one gets no Δλ line. If the width
    // calculation throws, the inner catch keeps the rest of the text, which the outer one would
    // lose.
    if (line.wl_intersects.size() >= 2) {
      try {
        const auto bw = calc_band_width_at_percentage(x, y, peak, pct);
        text += QString("\nΔλ=%1nm [%2~%3]").arg(fmt(bw.delta_wl, 2), fmt(bw.wl_lower, 1), fmt(bw.wl_upper, 1));
      } catch (...) {
      }
    }
    AnnotationStyle st;
    st.color = orange;
    st.edge = orange;
    st.align = Qt::AlignLeft | Qt::AlignTop;
    p->add_annotation(line.wl_intersects.front(), line.intensity_value, 10, -18, text, st);
  } catch (...) {
    // Drawing aid only; a failure leaves the plot without the line.
  }
}

}  // namespace bl
