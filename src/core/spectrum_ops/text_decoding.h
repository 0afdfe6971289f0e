// Text files of unknown encoding, read as UTF-8. Spectrum files come from
// Chinese Windows tools as often as from UTF-8 ones, with or without a BOM.
// The text of a file that is UTF-8 already is used where it was read; any
// other is decoded by the one fallback rule of common/text_decoding.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bl {

class DecodedText {
 public:
  /// Reads the whole file and decodes it: valid UTF-8 as it is (a BOM
  /// dropped), else GBK, else GB18030, else Latin-1. Throws bl::Error
  /// ("无法读取文件 <path>：<reason>") when the file cannot be read.
  static DecodedText read_file(const std::string& path);

  DecodedText(DecodedText&&) noexcept;
  DecodedText& operator=(DecodedText&&) noexcept;
  ~DecodedText();

  /// The text as UTF-8; valid as long as this object.
  std::string_view text() const;

 private:
  class Bytes;
  DecodedText();
  static std::unique_ptr<Bytes> read_bytes(const std::string& path);

  std::unique_ptr<Bytes> bytes_;
  std::string converted_;        // the text when it had to be converted
  bool converted_used_ = false;  // else the text is bytes_ after `skip_` bytes
  std::size_t skip_ = 0;
};

}  // namespace bl
