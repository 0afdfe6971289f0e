// Encoding detection and conversion of text files.
#include "spectrum_ops/text_decoding.h"

#include <QFile>
#include <iconv.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/errors.h"
#include "common/platform_fs.h"

namespace bl {

// The file's bytes in one uninitialised buffer: large files are read at
// disk speed, without zero-filling or an intermediate copy. Where the system
// has anonymous mappings, big buffers are mapped directly and marked for huge
// pages, which saves thousands of page faults on a 50 MB file.
class DecodedText::Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t cap) : cap_(cap) {
#ifndef _WIN32
    if (cap >= kMapThreshold) {
      void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      ::madvise(p, cap, MADV_HUGEPAGE);
#endif
      data_ = static_cast<char*>(p);
      mapped_ = true;
      return;
    }
#endif
    data_ = new char[cap];
  }
  Bytes(Bytes&& o) noexcept { swap(o); }
  Bytes& operator=(Bytes&& o) noexcept {
    Bytes tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Bytes() {
#ifndef _WIN32
    if (mapped_) {
      ::munmap(data_, cap_);
      return;
    }
#endif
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

namespace {

bool valid_utf8(std::string_view s) {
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

// glibc's GBK accepts 0x80 and 0xFF as single bytes (code page 936 style);
// strict GBK has no such characters, so such text must fall through.
bool plausible_gbk(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80 || c == 0xFF) {
      return false;
    } else {
      i += 2;
    }
  }
  return true;
}

// Converts the whole input or reports failure; any invalid or incomplete
// sequence fails, so the caller can try the next encoding.
bool iconv_to_utf8(const char* from, std::string_view in, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(in.size() + in.size() / 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  bool ok = true;
  while (src_left > 0) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return false;
  out.resize(used);
  return true;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<DecodedText::Bytes> DecodedText::read_bytes(const std::string& path) {
  // QFile takes the UTF-8 path to the system's own form, so a Chinese folder
  // name opens on Windows too; unbuffered, it reads straight into our buffer.
  QFile file(QString::fromStdString(path));
  clear_os_error();
  auto fail = [&] {
    const int code = last_os_error();
    throw Error("无法读取文件 " + path + "：" + (code ? os_error_reason(code) : file.errorString().toStdString()));
  };
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) fail();
  const qint64 expected = file.size();
  auto fb = std::make_unique<DecodedText::Bytes>(expected > 0 ? static_cast<std::size_t>(expected) + 1 : 65536);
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
  if (valid_utf8(raw)) {
    if (raw.size() >= 3 && std::memcmp(raw.data(), "\xEF\xBB\xBF", 3) == 0) d.skip_ = 3;
    return d;
  }
  d.converted_used_ = true;
  if ((plausible_gbk(raw) && iconv_to_utf8("GBK", raw, d.converted_)) ||
      iconv_to_utf8("GB18030", raw, d.converted_)) {
    return d;
  }
  d.converted_ = latin1_to_utf8(raw);
  return d;
}

std::string_view DecodedText::text() const {
  if (converted_used_) return converted_;
  return bytes_ ? bytes_->view().substr(skip_) : std::string_view{};
}

}  // namespace bl
