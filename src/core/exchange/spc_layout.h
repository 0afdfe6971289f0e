// The byte layout of Thermo Galactic SPC files in the new format (0x4B,
// little-endian) that the reader and the writer share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bl::spc {

inline constexpr std::size_t HEADER_SIZE = 512;
inline constexpr std::size_t SUBHEADER_SIZE = 32;
inline constexpr std::size_t LOG_HEADER_SIZE = 64;
inline constexpr std::uint8_t NEW_FORMAT = 0x4B;

// ftflgs bits.
inline constexpr std::uint8_t TSPREC = 0x01;  // 16-bit y
inline constexpr std::uint8_t TMULTI = 0x04;  // several subfiles
inline constexpr std::uint8_t TXYXYS = 0x40;  // each subfile has its own x
inline constexpr std::uint8_t TXVALS = 0x80;  // x values stored, not even

// Header offsets.
inline constexpr std::size_t OFF_FLAGS = 0, OFF_VERSION = 1, OFF_EXPER = 2, OFF_EXP = 3, OFF_NPTS = 4,
                             OFF_FIRST = 8, OFF_LAST = 16, OFF_NSUB = 24, OFF_XTYPE = 28, OFF_YTYPE = 29,
                             OFF_DATE = 32, OFF_SOURCE = 45, OFF_CMNT = 88, OFF_LOGOFF = 248;
// Subheader offsets.
inline constexpr std::size_t SUB_EXP = 1, SUB_INDEX = 2, SUB_NPTS = 16;

// fxtype codes.
inline constexpr std::uint8_t X_ARBITRARY = 0, X_WAVENUMBER = 1, X_MICROMETERS = 2, X_NANOMETERS = 3,
                              X_RAMAN_SHIFT = 13;
// fytype codes.
inline constexpr std::uint8_t Y_ARBITRARY = 0, Y_ABSORBANCE = 2, Y_COUNTS = 4, Y_PERCENT = 11,
                              Y_TRANSMISSION = 128, Y_REFLECTANCE = 129;
// fexper codes.
inline constexpr std::uint8_t EXP_GENERAL = 0, EXP_NIR = 5, EXP_UVVIS = 7, EXP_RAMAN = 11;

template <class T>
T get(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

template <class T>
void put(std::string& bytes, std::size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}

}  // namespace bl::spc
