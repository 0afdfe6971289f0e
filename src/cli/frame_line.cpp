#include "frame_line.h"

#include "frame_color.h"
#include "numerics/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace blcli {

namespace {

void append_int(std::string& out, long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

bool same_axis(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

void FrameLineWriter::format(long long seq, const bl::Frame& frame, std::string& out) {
  out.clear();
  out += "{\"seq\":";
  append_int(out, seq);
  out += ",\"channels\":[";
  for (size_t c = 0; c < frame.size(); ++c) {
    const bl::SpecChannel& ch = frame[c];
    if (c) out += ',';
    out += "{\"channel_id\":";
    append_int(out, ch.channel_id);
    if (ch.seq > 0) {
      out += ",\"seq\":";
      append_int(out, ch.seq);
    }
    out += ",\"integration_ms\":";
    bl::append_json_number(out, ch.integration_ms);
    out += ",\"timestamp\":";
    bl::append_json_number(out, ch.timestamp);
    // An axis rarely changes during a run: its text is made once and
    // reused while the values stay the same. An empty axis counts as new
    // each time (--axes once writes it in every line).
    Axis& axis = axes_[ch.channel_id];
    const bool changed = axis.values.empty() || !same_axis(axis.values, ch.wl);
    if (changed) {
      axis.values = ch.wl;
      axis.text.clear();
      bl::append_json_array(axis.text, ch.wl);
    }
    if (changed || !axes_once_) {
      out += ",\"wl\":";
      out += axis.text;
    }
    out += ",\"intensities\":";
    bl::append_json_array(out, ch.intensities);
    out += '}';
  }
  out += ']';
  if (color_) {
    bl::Json extra = bl::Json::object();
    add_frame_color(extra, frame);
    for (const auto& [key, value] : extra.items()) {
      out += ",\"" + key + "\":";
      out += value.dump();
    }
  }
  if (seq == 1 && provenance_) {
    out += ",\"provenance\":";
    out += provenance_().dump();
  }
  out += "}\n";
}

}  // namespace blcli
