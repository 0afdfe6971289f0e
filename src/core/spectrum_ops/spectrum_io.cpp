// Loading and saving spectrum files: the decoding, the layouts and the writer
// live in their own files; this joins them to the file system.
#include "spectrum_ops/spectrum_io.h"

#include <QFileInfo>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "spectrum_ops/spectrum_csv_reader.h"
#include "spectrum_ops/text_decoding.h"

namespace bl {

void save_csv(const std::string& filepath, const std::vector<SpectrumData>& spectra,
              const std::string& device_type_name, const std::string& device_serial) {
  const std::string bytes = format_csv(spectra, device_type_name, device_serial, local_now_text());
  write_file_atomic(filepath, bytes);
}

std::vector<SpectrumData> load_csv(const std::string& filepath) {
  const QFileInfo info(QString::fromStdString(filepath));
  if (!info.isFile()) throw Error("文件不存在：" + filepath);
  const DecodedText d = DecodedText::read_file(filepath);
  if (d.text().empty()) throw Error("文件为空或无法读取");
  const std::string base = info.fileName().toStdString();
  std::vector<SpectrumData> spectra = parse_spectrum_csv(d.text(), base);
  if (spectra.empty()) throw Error("未能从文件中解析出任何谱线数据");
  return spectra;
}

}  // namespace bl
