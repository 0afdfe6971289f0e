// Corrections in effect, from the manager's pipeline and the window's references.
#include "corrections_in_effect.h"

#include "manager/app_manager.h"
#include "manager/applied_corrections.h"
#include "window_state.h"

namespace bl {
namespace {

// Builds the list of corrections now applied, each with its conditions in words and what no longer
// matches. The manager's pipeline supplies dark, irradiance and the processing steps; the window
// state supplies the references. Where the conditions of a correction are known, the present
// settings of its channel are gathered from the window state and compared with them; the other
// entries carry a name only. Nothing is kept between calls, so a caller has to ask again after a
// change.
QString ms_text(double ms) {
  return QString::number(ms, 'g', 6) + " ms";
}

QString conditions_text(const CorrectionConditions& c) {
  QStringList parts;
  parts << QString("CH%1").arg(c.channel_id) +
               (c.serial.empty() ? QString() : " " + QString::fromStdString(c.serial));
  // Neutral values are left out: a time of 0, a single frame, a single average. Smoothing differs:
  // level 0 is printed and only a negative level is skipped.
  if (c.integration_ms > 0.0) parts << ms_text(c.integration_ms);
  if (c.frames > 1) parts << QString("%1 帧").arg(c.frames);
  if (c.averaging > 1) parts << QString("平均 %1 次").arg(c.averaging);
  if (c.smooth_level >= 0) parts << QString("平滑 %1 级").arg(c.smooth_level);
  // Tests whether a value is present, not how large it is, so a target of 0 °C is still listed, as
  // 0.0.
  if (c.tec_target_c) parts << QString("制冷目标 %1 °C").arg(*c.tec_target_c, 0, 'f', 1);
  if (c.tec_temp_c) parts << QString("探测器 %1 °C").arg(*c.tec_temp_c, 0, 'f', 1);
  return parts.join("，");
}

SettingsNow now_of(const WindowState& st, int channel_id) {
  SettingsNow now;
  now.channel_id = channel_id;
  // A channel the window does not list leaves only the id set; the other fields keep their
  // defaults.
  if (const auto it = st.channels().find(channel_id); it != st.channels().end()) {
    now.serial = it->second.serial;
    now.integration_ms = it->second.integration_ms;
    now.smooth_level = it->second.smoothing;
  }
  // The cooler state belongs to one channel, so other channels get neither a target nor the off
  // mark. Support that is not yet known counts as unsupported.
  if (st.tec().supported.value_or(false) && st.tec().channel == channel_id) {
    if (st.tec().enabled)
      now.tec_target_c = st.tec().target_c;
    else
      now.tec_off = true;
  }
  return now;
}

CorrectionInEffect taken(const QString& name, CorrectionKind kind, const CorrectionConditions& c,
                         const SettingsNow& now, bool several) {
  return {name, QString::fromStdString(c.taken_at), conditions_text(c),
          QString::fromStdString(stale_text(kind, c, now, several))};
}

}  // namespace

std::vector<CorrectionInEffect> corrections_in_effect(const AppManager* m, const WindowState& st) {
  std::vector<CorrectionInEffect> out;
  if (!m) return out;
  const AppliedCorrections a = applied_corrections(*m);
  if (a.dark) {
    const auto conditions = m->dark_conditions();
    const bool several = a.dark_channels.size() > 1;
    for (int ch : a.dark_channels) {
      const auto it = conditions.find(ch);
      // Without conditions there is nothing to compare, so only the name is filled in.
      if (it == conditions.end())
        out.push_back({QString("暗背景 CH%1（条件未知）").arg(ch), {}, {}, {}});
      else
        out.push_back(taken(QString("暗背景 CH%1 %2").arg(ch).arg(ms_text(it->second.integration_ms)),
                            CorrectionKind::dark, it->second, now_of(st, ch), several));
    }
  }
  if (st.has_reference()) {
    const bool several = st.references().size() > 1;
    for (const auto& [ch, ref] : st.references()) {
      const auto it = st.reference_conditions().find(ch);
      if (it == st.reference_conditions().end())
        out.push_back({QString("参考 CH%1").arg(ch), {}, {}, {}});
      else
        out.push_back(taken(QString("参考 CH%1 %2").arg(ch).arg(ms_text(it->second.integration_ms)),
                            CorrectionKind::reference, it->second, now_of(st, ch), several));
    }
  }
  if (!a.irradiance_files.empty()) {
    // Each channel with the file it is calibrated with (the file the
    // pipeline picks for its axis).
    const bool several = a.irradiance.size() > 1;
    for (const auto& [ch, use] : a.irradiance)
      out.push_back(taken(QString("辐照定标 CH%1 %2").arg(ch).arg(QString::fromStdString(use.file)),
                          CorrectionKind::irradiance, use.conditions, now_of(st, ch), several));
    // Files are present but no channel uses one: a single entry with the file count takes the
    // place of the entries per channel.
    if (a.irradiance.empty())
      out.push_back({QString("辐照定标 %1 个文件").arg(a.irradiance_files.size()), {}, {}, {}});
  }
  if (a.stitch) out.push_back({"拼接", {}, {}, {}});
  for (const auto& [ch, level] : a.smoothing)
    out.push_back({QString("平滑 CH%1 %2 级").arg(ch).arg(level), {}, {}, {}});
  // An average of one frame changes nothing and is not listed.
  if (a.averaging > 1) out.push_back({QString("平均 %1 次").arg(a.averaging), {}, {}, {}});
  if (a.noise_reduce) out.push_back({"降噪", {}, {}, {}});
  if (a.drift) out.push_back({"漂移补偿", {}, {}, {}});
  if (a.raman) out.push_back({"拉曼换算", {}, {}, {}});
  return out;
}

}  // namespace bl
