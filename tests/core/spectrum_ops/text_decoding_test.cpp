// Spectrum files and the line-analytics tables go through one decoding rule
// (UTF-8, GBK, GB18030, Latin-1): the same bytes give the same text whichever
// reader opens them. Two decoders used to disagree on code-page extras.
#include "spectrum_ops/text_decoding.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "common/text_decoding.h"

namespace {

TEST(TextDecoding, SpectrumFilesAndTablesDecodeAlike) {
  const std::vector<std::string> cases = {
      "Wavelength [nm],Counts\n",
      "\xEF\xBB\xBF\xE6\xB3\xA2\xE9\x95\xBF,1\n",  // UTF-8 with a byte-order mark
      "\xB2\xA8\xB3\xA4,\xC7\xBF\xB6\xC8\n",       // GBK
      "\x81\x30\x81\x30,1\n",                      // GB18030 four-byte sequence
      "Irradiance [\xB5W/cm\xB2/nm]\n",            // Latin-1
      "\x80 price\n",                              // code page 936's euro sign
      "\xAA\xA1\xAA\xA2\n",                        // GBK user-defined area
      "\xFF\xFE\x00",                              // nothing but Latin-1
      std::string("\xE6\xB3", 2),                  // UTF-8 cut inside a character
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const QString path = dir.filePath(QString::number(i) + ".csv");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(cases[i].data(), static_cast<qint64>(cases[i].size()));
    f.close();
    const bl::DecodedText spectrum = bl::DecodedText::read_file(path.toStdString());
    EXPECT_EQ(std::string(spectrum.text()), bl::decode_text_fallback(cases[i]));
    EXPECT_EQ(std::string(spectrum.text()), bl::read_text_file_fallback(path.toStdString()));
  }
}

}  // namespace
