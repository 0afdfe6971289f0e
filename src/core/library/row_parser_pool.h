// Parses the stored JSON arrays of library rows on helper threads while the
// caller goes on reading rows from the database, and hands the records back
// on the caller's thread in row order. Parsing the arrays is most of the cost
// of reading the library; the database itself is read by one thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "library/json_array.h"
#include "library/spectral_library.h"

namespace bl::library_detail {

class RowParserPool {
 public:
  // Called on the caller's thread in row order; `arrays_ok` is false when the
  // arrays could not be parsed (wl and reflectance are then empty). Returning
  // false stops the visits.
  using Visit = std::function<bool(LibraryRecord& rec, bool arrays_ok)>;

  explicit RowParserPool(Visit visit, unsigned helpers = default_helpers());
  ~RowParserPool();
  RowParserPool(const RowParserPool&) = delete;
  RowParserPool& operator=(const RowParserPool&) = delete;

  // One row: its other fields already in `rec`, its arrays as stored text
  // (copied, so the database may move on). False once a visit asked to stop.
  bool add(LibraryRecord rec, std::string_view wl_text, std::string_view refl_text);
  // Visits every row still pending. False when a visit asked to stop.
  bool finish();

  static unsigned default_helpers();

 private:
  struct Batch {
    std::vector<LibraryRecord> recs;
    std::vector<std::string> wl_text, refl_text;
    std::vector<char> ok;  // per row: 1 parsed, 0 not readable (2/3: parsed on arrival, not yet counted)
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
  };

  static void parse(Batch& b, RepeatedArrayReader& wl_reader);
  static bool parse_row(LibraryRecord& r, std::string_view wl_text, std::string_view refl_text,
                        RepeatedArrayReader& wl_reader);
  void submit_current();
  // Visits the oldest batch, parsing it here if no helper has started on it.
  bool visit_front();
  void helper_loop();

  Visit visit_;
  RepeatedArrayReader wl_reader_;  // the caller's thread's
  std::shared_ptr<Batch> current_;
  std::deque<std::shared_ptr<Batch>> pending_;  // in row order, caller's thread only
  bool stopped_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;  // waiting for a helper
  bool closing_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace bl::library_detail
