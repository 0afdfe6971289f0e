// The snapshot registry: name rules, ids, shared records, failures that
// change nothing, and eight threads working on one registry at once.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "common/errors.h"
#include "spectrum_ops/spectrum_session.h"

namespace {

using bl::SnapshotManager;

std::vector<std::shared_ptr<const bl::SnapshotChannel>> frame(int n_channels = 2) {
  std::vector<std::shared_ptr<const bl::SnapshotChannel>> out;
  for (int c = 0; c < n_channels; ++c) {
    auto ch = std::make_shared<bl::SnapshotChannel>();
    ch->channel_id = c;
    ch->wavelengths = {500.0, 501.0};
    ch->intensities = {1.0, 2.0};
    out.push_back(ch);
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const bl::InvalidArgument& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(SnapshotNames, ValidationTable) {
  const std::string chars = "名称只能包含中文、字母、数字、下划线或连字符";
  struct Case {
    std::string name;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"", "名称不能为空"},
      {"Sample01", ""},
      {"样品A_1-b", ""},
      {"20250314_093005", ""},  // a default name stays valid after a rename to it
      {repeat("光", 30), ""},
      {repeat("光", 31), "名称过长（最多30字符，当前31字符）"},
      {repeat("a", 31) + " ", "名称过长（最多30字符，当前32字符）"},  // length is tested before characters
      {"a b", chars},
      {"样品。", chars},            // CJK punctuation lies outside the ideographs
      {"\xE3\x90\x80", chars},      // U+3400, just below the accepted block
      {"\xF0\x9F\x98\x80", chars},  // an emoji
      {"ab\xFF", chars},            // not UTF-8
      {"\xC0\xA0", chars},          // an overlong space must not slip through
      {std::string("a\0b", 3), chars},
  };
  for (const auto& c : cases) {
    const auto [valid, message] = bl::validate_name(c.name);
    EXPECT_EQ(valid, c.message.empty()) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(SnapshotRegistry, IdsCountFromOneAndAreNeverReused) {
  SnapshotManager reg;
  EXPECT_EQ(reg.snapshot(frame()), 1);
  reg.delete_snapshots({1});
  EXPECT_EQ(reg.count(), 0);
  EXPECT_EQ(reg.snapshot(frame()), 2);
  EXPECT_EQ(reg.snapshot(frame()), 3);
  const auto all = reg.get_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->snapshot_id(), 2);
  EXPECT_EQ(all[1]->snapshot_id(), 3);
}

TEST(SnapshotRegistry, NewRecordHasTimeNameSharedChannelsAndIsVisible) {
  SnapshotManager reg;
  const auto channels = frame(3);
  const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  const int id = reg.snapshot(channels);
  const auto rec = reg.get_all().at(0);
  EXPECT_EQ(rec->snapshot_id(), id);
  EXPECT_TRUE(QRegularExpression("^\\d{8}_\\d{6}$").match(QString::fromStdString(rec->name())).hasMatch())
      << rec->name();
  EXPECT_TRUE(rec->visible());
  EXPECT_GE(rec->created_at(), before - 1.0);
  EXPECT_LE(rec->created_at(), before + 60.0);
  ASSERT_EQ(rec->channels().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rec->channels()[i], channels[i]);  // shared, not copied
}

TEST(SnapshotRegistry, RecordsAreSharedButTheReturnedListIsTheCallers) {
  SnapshotManager reg;
  reg.snapshot(frame());
  reg.snapshot(frame());
  const auto before = reg.get_all();
  reg.rename_snapshot(1, "暗背景A");
  reg.set_visible(2, false);
  reg.delete_snapshots({1});
  reg.snapshot(frame());
  ASSERT_EQ(before.size(), 2u);             // adding and deleting do not reach an earlier list
  EXPECT_EQ(before[0]->name(), "暗背景A");  // renaming does
  EXPECT_FALSE(before[1]->visible());
  EXPECT_EQ(reg.count(), 2);
}

TEST(SnapshotRegistry, FailedCallsReportAndChangeNothing) {
  SnapshotManager reg;
  reg.snapshot(frame());
  const std::string name = reg.get_all()[0]->name();
  EXPECT_EQ(failure_of([&] { reg.rename_snapshot(1, ""); }), "快照重命名失败：名称不能为空");
  EXPECT_EQ(failure_of([&] { reg.rename_snapshot(1, "a b"); }),
            "快照重命名失败：名称只能包含中文、字母、数字、下划线或连字符");
  EXPECT_EQ(failure_of([&] { reg.rename_snapshot(7, "ok"); }), "快照 ID 7 不存在");
  EXPECT_EQ(reg.get_all()[0]->name(), name);

  reg.delete_snapshots({1});
  EXPECT_EQ(failure_of([&] { reg.set_visible(1, false); }), "快照 ID 1 不存在");
  EXPECT_EQ(failure_of([&] { reg.rename_snapshot(1, "ok"); }), "快照 ID 1 不存在");
}

TEST(SnapshotRegistry, DeletingSkipsIdsThatAreNotStored) {
  SnapshotManager reg;
  for (int i = 0; i < 4; ++i) reg.snapshot(frame());
  reg.delete_snapshots({2, 99, 4, -1, 2});
  std::vector<int> left;
  for (const auto& r : reg.get_all()) left.push_back(r->snapshot_id());
  EXPECT_EQ(left, (std::vector<int>{1, 3}));
  reg.delete_snapshots({});
  EXPECT_EQ(reg.count(), 2);
}

TEST(SnapshotRegistry, PlainOperationsShareOneRegistry) {
  const int before = bl::snapshot_count();
  const int id = bl::snapshot(frame());
  EXPECT_EQ(bl::snapshot_count(), before + 1);
  EXPECT_EQ(bl::shared_snapshot_manager().count(), before + 1);
  bl::rename_snapshot(id, "共享");
  bl::set_visible(id, false);
  const auto all = bl::get_all();
  const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r->snapshot_id() == id; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ((*it)->name(), "共享");
  EXPECT_FALSE((*it)->visible());
  bl::delete_snapshots({id});
  EXPECT_EQ(bl::shared_snapshot_manager_ptr()->count(), before);
}

// Eight threads snapshot, rename, hide, read and delete at once. Every id is
// handed out once, the list stays in creation order, and each thread finds
// exactly its own survivors with the names it gave them.
TEST(SnapshotRegistry, EightThreadsAtOnce) {
  SnapshotManager reg;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> mine;
      for (int i = 0; i < kPerThread; ++i) {
        const int id = reg.snapshot(frame(1));
        mine.push_back(id);
        reg.rename_snapshot(id, "t" + std::to_string(t) + "_" + std::to_string(i));
        reg.set_visible(id, i % 2 == 0);
        if (i % 3 == 0) reg.delete_snapshots({id});
        // Readers run beside the writers; the list they get is consistent.
        const auto all = reg.get_all();
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
          return a->snapshot_id() < b->snapshot_id();
        }));
      }
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 != 0) kept[t].push_back(mine[i]);
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto all = reg.get_all();
  std::set<int> ids;
  for (const auto& r : all) ids.insert(r->snapshot_id());
  EXPECT_EQ(ids.size(), all.size());
  int expected_count = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const int id : kept[t]) {
      ++expected_count;
      const auto it =
          std::find_if(all.begin(), all.end(), [&](const auto& r) { return r->snapshot_id() == id; });
      ASSERT_NE(it, all.end()) << "thread " << t << " lost id " << id;
      EXPECT_EQ((*it)->name().rfind("t" + std::to_string(t) + "_", 0), 0u) << (*it)->name();
    }
  }
  EXPECT_EQ(reg.count(), expected_count);
  // Every id was handed out once: the next is one past all snapshots taken.
  EXPECT_EQ(reg.snapshot(frame(1)), kThreads * kPerThread + 1);
}

}  // namespace
