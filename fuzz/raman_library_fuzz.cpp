// The Raman library's files from arbitrary bytes. As index.json: opening never
// throws, the bytes stay on disk (as they were or set aside as a damaged copy),
// and a change keeps every entry that was listed. As an entry's spectrum file:
// nothing, or a spectrum whose two arrays have one length.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "raman/identification/raman_library.h"

using bl::fuzz::check;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when the index or a damaged copy beside it holds exactly `bytes`.
bool bytes_kept(const std::string& root, std::string_view bytes) {
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if ((name == "index.json" || name.rfind("index.json.damaged-", 0) == 0) && read_all(e.path()) == bytes)
      return true;
  }
  return false;
}

std::set<std::string> ids(const bl::RamanLibrary& lib) {
  std::set<std::string> out;
  for (const bl::LibraryEntry& e : lib.list_entries()) {
    check(bl::RamanLibrary::is_valid_id(e.id), "index: an invalid id was listed");
    check(out.insert(e.id).second, "index: an id was listed twice");
  }
  return out;
}

void index_file(const std::string& root, std::string_view bytes) {
  bl::fuzz::write_file(root + "/index.json", bytes);
  bl::RamanLibrary lib(root);
  check(bytes_kept(root, bytes), "index: the file's bytes were lost on opening");
  const std::set<std::string> before = ids(lib);
  if (!lib.index_problem().empty()) return;
  const std::vector<double> shift{100, 200, 300}, intensity{1, 3, 2};
  const bl::LibraryEntry added = lib.add_spectrum("fuzz neighbour", 532.0, shift, intensity);
  const bl::RamanLibrary again(root);
  const std::set<std::string> after = ids(again);
  for (const std::string& id : before) check(after.count(id) == 1, "index: a change dropped a listed entry");
  check(after.count(added.id) == 1, "index: the added entry is missing");
  const auto spec = again.load_spectrum(added.id);
  check(spec && spec->shift_cm == shift, "index: the added spectrum does not read back");
}

void spectrum_file(const std::string& root, std::string_view bytes) {
  bl::fuzz::write_file(root + "/index.json",
                       R"({"version": "1.0", "entries": [{"id": "sample", "name": "样品", "laser_nm": 785,)"
                       R"( "file": "spectra/sample.json"}]})");
  bl::fuzz::write_file(root + "/spectra/sample.json", bytes);
  const bl::RamanLibrary lib(root);
  check(lib.list_entries().size() == 1, "entry: the valid index lost its entry");
  if (const auto spec = lib.load_spectrum("sample"))
    check(spec->shift_cm.size() == spec->intensity.size(), "entry: arrays of different lengths");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bl::fuzz::quiet_log();
  return 0;
}

// The first byte picks the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bl::fuzz::clear_scratch();
  const std::string root = bl::fuzz::in_scratch("lib");
  fs::create_directories(root);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] % 2 == 0)
      index_file(root, bytes);
    else
      spectrum_file(root, bytes);
  } catch (const bl::Error& e) {
    // Writing into the scratch folder cannot fail for a reason of the input.
    bl::fuzz::fail(e.what());
  }
  return 0;
}
