// Legends and text labels placed where they hide no data: the legend goes to
// the corner of the axes with the fewest data points under it (outside the
// axes when every corner covers some), and labels that would overlap each
// other or the points are moved to a free side of their anchor.
#pragma once

#include <qcustomplot.h>

#include <QPointF>
#include <QRectF>
#include <vector>

namespace bl {

// Every drawn data point of the visible graphs and bars, in pixels; line
// graphs also contribute points along their segments, so a line crossing a
// rectangle between two samples counts as under it.
std::vector<QPointF> data_pixels(const QCustomPlot& plot);

// How many of `points` lie inside `rect`.
int points_under(const std::vector<QPointF>& points, const QRectF& rect);

// Where a text item is drawn, in pixels, for the current view.
QRectF text_rect(const QCPItemText& item);

// The legend's corners inside the axes, in the order tried on a tie.
inline constexpr Qt::Alignment LEGEND_CORNERS[] = {
    Qt::AlignTop | Qt::AlignRight, Qt::AlignTop | Qt::AlignLeft, Qt::AlignBottom | Qt::AlignRight,
    Qt::AlignBottom | Qt::AlignLeft};

enum class LegendFallback {
  FewestPoints,  // stay in the corner that hides the fewest
  OutsideAxes,   // leave the axes (right of them) when every corner hides some
};

// Shows the legend in the corner that hides the fewest data points. The
// plot's layout must be current (replotted once at its size). Returns true
// when the legend moved.
bool place_legend_clear_of_data(QCustomPlot* plot, LegendFallback fallback = LegendFallback::FewestPoints);

// Keeps the legend clear of data at every layout of the plot (a resize, new
// data): placed after each layout pass, and laid out again when it moved.
void keep_legend_clear_of_data(QCustomPlot* plot, LegendFallback fallback);

// Data points the shown legend hides now (0 when it is not shown).
int points_under_legend(const QCustomPlot& plot);
// The same for the points of these graphs alone (the live curves of a frame:
// the rest of the plot did not move since the legend was placed).
int points_under_legend(const QCustomPlot& plot, const std::vector<const QCPGraph*>& graphs);

// Keeps the text items marked with an anchor (the dynamic property
// "bl_anchor", a QPointF in plot coordinates) apart at every layout: each
// starts from its anchor and is separated as below.
void keep_labels_apart(QCustomPlot* plot);

// Moves the labels apart, in order: a label that overlaps one placed before
// it, a data point other than its own anchor, or the legend is tried on the
// other sides of its anchor and then further out, until it is free and
// inside the axes. Labels are positioned by plot coordinates.
void separate_labels(QCustomPlot* plot, const std::vector<QCPItemText*>& labels);

}  // namespace bl
