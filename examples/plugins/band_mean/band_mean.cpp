// Example plug-in with a parameter panel: the mean intensity between two
// wavelengths chosen in the panel. The panel lives on the GUI thread and the
// run on a worker thread, so the two share only atomics.
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "plugins/base_plugin.h"

namespace {

struct BandParams {
  std::atomic<double> from_nm{400.0};
  std::atomic<double> to_nm{700.0};
};

class BandMeanPlugin : public bl::PluginInterface {
 public:
  bl::PluginInfo get_info() const override {
    bl::PluginInfo info;
    info.plugin_id = "band_mean";
    info.name = "波段均值";
    info.version = "1.0";
    info.author = "Brightlane";
    info.description = "计算所选波段内的平均强度";
    info.requires_stop = false;
    return info;
  }

  std::pair<bool, std::string> validate_input(const bl::PluginInput& in) const override {
    if (in.wl.empty() || in.wl.size() != in.intensities.size())
      return {false, "光谱为空或波长与强度长度不一致"};
    if (!(params_->from_nm.load() < params_->to_nm.load())) return {false, "起始波长必须小于终止波长"};
    return {true, {}};
  }

  bl::PluginOutput run(const bl::PluginInput& in) override {
    const double from = params_->from_nm.load();
    const double to = params_->to_nm.load();
    double sum = 0.0;
    long n = 0;
    for (size_t i = 0; i < in.wl.size() && i < in.intensities.size(); ++i) {
      if (in.wl[i] >= from && in.wl[i] <= to && std::isfinite(in.intensities[i])) {
        sum += in.intensities[i];
        ++n;
      }
    }
    bl::PluginOutput out;
    out.plugin_id = "band_mean";
    out.result["from_nm"] = from;
    out.result["to_nm"] = to;
    out.result["points"] = n;
    out.result["mean"] = n > 0 ? bl::Json(sum / n) : bl::Json(nullptr);
    char text[160];
    if (n > 0) {
      std::snprintf(text, sizeof text, "%.1f–%.1f nm 平均强度 %.4g", from, to, sum / n);
    } else {
      std::snprintf(text, sizeof text, "%.1f–%.1f nm 内没有数据", from, to);
    }
    out.summary = text;
    return out;
  }

  // The host embeds the panel and owns it from then on; the panel keeps the
  // parameters alive by itself, so it may outlive this instance.
  QWidget* get_ui_widget() override {
    auto* panel = new QWidget;
    auto* form = new QFormLayout(panel);
    auto add = [&](const char* object_name, const QString& label, std::atomic<double>& value) {
      auto* spin = new QDoubleSpinBox(panel);
      spin->setObjectName(object_name);
      spin->setRange(0.0, 3000.0);
      spin->setDecimals(1);
      spin->setSuffix(" nm");
      spin->setValue(value.load());
      QObject::connect(spin, &QDoubleSpinBox::valueChanged, panel,
                       [params = params_, &value](double v) { value.store(v); });
      form->addRow(label, spin);
    };
    add("spin_from", "起始波长", params_->from_nm);
    add("spin_to", "终止波长", params_->to_nm);
    return panel;
  }

 private:
  std::shared_ptr<BandParams> params_ = std::make_shared<BandParams>();
};

}  // namespace

BL_PLUGIN_DEFINE_ABI()

BL_PLUGIN_EXPORT bl::PluginInterface* bl_create_plugin(const char* entry_class) {
  if (entry_class && std::string(entry_class) == "BandMeanPlugin") return new BandMeanPlugin();
  return nullptr;
}
