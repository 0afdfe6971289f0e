// Encoding fallback through Qt's converters (ICU-backed on Linux, the system
// code pages on Windows), so no code-page tables live in this tree.
#include "common/text_decoding.h"

#include <spdlog/spdlog.h>

#include <QFile>
#include <QStringDecoder>
#include <cstdint>
#include <cstring>

#include "common/errors.h"

namespace bl {
namespace {

bool decode_strict(const char* encoding, std::string_view bytes, QString& out) {
  // Stateless: a multi-byte sequence cut off at the end of the file is an
  // error instead of being held back for more input.
  QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      spdlog::warn("text decoding: this Qt build has no {} converter; such files are read as Latin-1",
                   encoding);
    }
    return false;
  }
  out = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

// Qt's GBK is code page 936, which also maps 0x80 (euro sign), 0xFF and the
// user-defined areas (to private-use characters). Strict GBK has none of
// them, and text using them is far more likely Latin-1 or GB18030, so such
// text falls through to the next encoding.
bool strict_gbk(std::string_view bytes, const QString& decoded) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80 || c == 0xFF) {
      return false;
    } else {
      i += 2;
    }
  }
  for (const QChar ch : decoded) {
    if (ch.unicode() >= 0xE000 && ch.unicode() <= 0xF8FF) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string decode_text_fallback(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return decode_non_utf8_text(bytes);
}

std::string decode_non_utf8_text(std::string_view bytes) {
  QString text;
  if (decode_strict("GBK", bytes, text) && strict_gbk(bytes, text)) return text.toStdString();
  if (decode_strict("GB18030", bytes, text)) return text.toStdString();
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string read_text_file_fallback(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw Error("无法读取文件 " + path + "：" + file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw Error("无法读取文件 " + path + "：" + file.errorString().toStdString());
  }
  return decode_text_fallback(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::vector<std::vector<std::string>> split_csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool in_row = false;  // something of the current row has been read
  bool in_quotes = false;
  bool quoted_cell = false;
  auto end_cell = [&] {
    row.push_back(std::move(cell));
    cell.clear();
    quoted_cell = false;
  };
  auto end_row = [&] {
    if (in_row) end_cell();
    rows.push_back(std::move(row));
    row.clear();
    in_row = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      continue;
    }
    in_row = true;
    if (c == ',') {
      end_cell();
    } else if (c == '"' && cell.empty() && !quoted_cell) {
      in_quotes = true;
      quoted_cell = true;
    } else {
      cell += c;
    }
  }
  if (in_row || in_quotes) end_row();
  return rows;
}

}  // namespace bl
