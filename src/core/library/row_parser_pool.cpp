#include "library/row_parser_pool.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "library/json_array.h"

namespace bl::library_detail {

namespace {
// Rows per hand-over: large enough that the queue is touched rarely, small
// enough that the helpers start while the first rows are still being read.
constexpr std::size_t kBatchRows = 32;
}  // namespace

unsigned RowParserPool::default_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 8u) - 1;
}

RowParserPool::RowParserPool(Visit visit, unsigned helpers) : visit_(std::move(visit)) {
  helpers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

RowParserPool::~RowParserPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

bool RowParserPool::add(LibraryRecord rec, std::string_view wl_text, std::string_view refl_text) {
  if (stopped_) return false;
  if (!current_) current_ = std::make_shared<Batch>();
  // While the helpers have a backlog the caller parses the row where the
  // database left it, which also saves copying its text.
  bool backlog;
  {
    std::lock_guard lock(mutex_);
    backlog = queue_.size() >= helpers_.size();
  }
  if (backlog) {
    const bool ok = parse_row(rec, wl_text, refl_text, wl_reader_);
    current_->recs.push_back(std::move(rec));
    current_->wl_text.emplace_back();
    current_->refl_text.emplace_back();
    current_->ok.push_back(ok ? 2 : 3);  // parsed here: 2 ok, 3 not
  } else {
    current_->recs.push_back(std::move(rec));
    current_->wl_text.emplace_back(wl_text);
    current_->refl_text.emplace_back(refl_text);
    current_->ok.push_back(0);
  }
  if (current_->recs.size() < kBatchRows) return true;
  submit_current();

  // Bounded memory: past a few batches in flight the caller parses the newest
  // waiting one itself, then hands out whatever is ready at the front.
  const std::size_t limit = 2 * (helpers_.size() + 1);
  if (pending_.size() > limit) {
    std::shared_ptr<Batch> own;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        own = std::move(queue_.back());
        queue_.pop_back();
      }
    }
    if (own && !own->claimed.exchange(true)) parse(*own, wl_reader_);
    if (!own && !visit_front()) return false;
  }
  while (!pending_.empty() && pending_.front()->done.load(std::memory_order_acquire))
    if (!visit_front()) return false;
  return true;
}

bool RowParserPool::finish() {
  if (stopped_) return false;
  submit_current();
  while (!pending_.empty()) {
    if (!visit_front()) return false;
  }
  return true;
}

void RowParserPool::submit_current() {
  if (!current_ || current_->recs.empty()) return;
  pending_.push_back(current_);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(current_));
  }
  current_.reset();
  wake_.notify_one();
}

bool RowParserPool::visit_front() {
  std::shared_ptr<Batch> b = std::move(pending_.front());
  pending_.pop_front();
  if (!b->claimed.exchange(true)) {
    parse(*b, wl_reader_);  // still queued: a helper that finds it claimed skips it
  } else {
    b->done.wait(false, std::memory_order_acquire);
  }
  for (std::size_t i = 0; i < b->recs.size(); ++i) {
    LibraryRecord& r = b->recs[i];
    if (!b->ok[i]) spdlog::warn("谱线记录 {} 的波长或反射率数据无法解析", r.record_id);
    if (!visit_(r, b->ok[i] != 0)) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

bool RowParserPool::parse_row(LibraryRecord& r, std::string_view wl_text, std::string_view refl_text,
                              RepeatedArrayReader& wl_reader) {
  const bool ok = wl_reader.parse(wl_text, &r.wl) && parse_json_array(refl_text, &r.reflectance) &&
                  r.wl.size() == r.reflectance.size();
  if (!ok) {
    r.wl.clear();
    r.reflectance.clear();
  }
  return ok;
}

void RowParserPool::parse(Batch& b, RepeatedArrayReader& wl_reader) {
  for (std::size_t i = 0; i < b.recs.size(); ++i) {
    if (b.ok[i] >= 2) {
      b.ok[i] = b.ok[i] == 2 ? 1 : 0;
      continue;
    }
    b.ok[i] = parse_row(b.recs[i], b.wl_text[i], b.refl_text[i], wl_reader) ? 1 : 0;
    std::string().swap(b.wl_text[i]);  // the text is no longer needed
    std::string().swap(b.refl_text[i]);
  }
  b.done.store(true, std::memory_order_release);
  b.done.notify_all();
}

void RowParserPool::helper_loop() {
  RepeatedArrayReader wl_reader;
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!b->claimed.exchange(true)) parse(*b, wl_reader);
  }
}

}  // namespace bl::library_detail
