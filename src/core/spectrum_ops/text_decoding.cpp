// Encoding detection and conversion of text files.
#include "spectrum_ops/text_decoding.h"

#include <QFile>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/errors.h"
#include "common/platform_fs.h"
#include "common/text_decoding.h"

namespace bl {

// The file's bytes in one uninitialised buffer: large files are read at
// disk speed, without zero-filling or an intermediate copy. Big buffers are
// mapped from the system directly (marked for huge pages where it has them),
// which saves thousands of page faults on a 50 MB file.
class DecodedText::Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t cap) : cap_(cap) {
    if (cap >= kMapThreshold) {
      data_ = map_large_buffer(cap);
      if (!data_) throw std::bad_alloc();
      mapped_ = true;
      return;
    }
    data_ = new char[cap];
  }
  Bytes(Bytes&& o) noexcept { swap(o); }
  Bytes& operator=(Bytes&& o) noexcept {
    Bytes tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Bytes() {
    if (mapped_) {
      unmap_large_buffer(data_, cap_);
      return;
    }
    delete[] data_;
  }
  char* data() { return data_; }
  std::size_t capacity() const { return cap_; }
  std::size_t size = 0;
  std::string_view view() const { return {data_, size}; }

 private:
  static constexpr std::size_t kMapThreshold = std::size_t{4} << 20;
  void swap(Bytes& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
    std::swap(size, o.size);
  }
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  bool mapped_ = false;
};

std::unique_ptr<DecodedText::Bytes> DecodedText::read_bytes(const std::string& path) {
  // QFile takes the UTF-8 path to the system's own form, so a Chinese folder
  // name opens on Windows too; unbuffered, it reads straight into our buffer.
  QFile file(QString::fromStdString(path));
  clear_os_error();
  auto fail = [&] {
    const int code = last_os_error();
    throw Error("无法读取文件 " + path + "：" +
                (code ? os_error_reason(code) : file.errorString().toStdString()));
  };
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) fail();
  const qint64 expected = file.size();
  auto fb =
      std::make_unique<DecodedText::Bytes>(expected > 0 ? static_cast<std::size_t>(expected) + 1 : 65536);
  for (;;) {
    if (fb->size == fb->capacity()) {  // the file grew while reading
      auto bigger = std::make_unique<DecodedText::Bytes>(fb->capacity() * 2);
      std::memcpy(bigger->data(), fb->data(), fb->size);
      bigger->size = fb->size;
      fb = std::move(bigger);
    }
    const qint64 n = file.read(fb->data() + fb->size, static_cast<qint64>(fb->capacity() - fb->size));
    if (n < 0) fail();
    if (n == 0) break;
    fb->size += static_cast<std::size_t>(n);
  }
  return fb;
}

DecodedText::DecodedText() = default;
DecodedText::DecodedText(DecodedText&&) noexcept = default;
DecodedText& DecodedText::operator=(DecodedText&&) noexcept = default;
DecodedText::~DecodedText() = default;

DecodedText DecodedText::read_file(const std::string& path) {
  DecodedText d;
  d.bytes_ = read_bytes(path);
  const std::string_view raw = d.bytes_->view();
  if (is_valid_utf8(raw)) {
    if (raw.size() >= 3 && std::memcmp(raw.data(), "\xEF\xBB\xBF", 3) == 0) d.skip_ = 3;
    return d;
  }
  d.converted_used_ = true;
  d.converted_ = decode_non_utf8_text(raw);
  return d;
}

std::string_view DecodedText::text() const {
  if (converted_used_) return converted_;
  return bytes_ ? bytes_->view().substr(skip_) : std::string_view{};
}

}  // namespace bl
