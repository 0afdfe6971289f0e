/*
 * Drives the spectrum library on disk and the matcher that searches it, each test in its own
 * temporary directory. A library is an index.json that lists the entries plus one file per entry
 * under spectra/, named by the entry's id. Tests change it through RamanLibrary, then reopen the
 * same root or read the files directly to see what was really stored. Damaged or hostile files are
 * planted with write(), and a LogCapture made beforehand collects the warnings. The last group
 * adds known bands and checks how match_spectrum scores, filters and orders them.
 */
#include "raman/identification/raman_library.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "log_capture.h"
#include "raman/identification/raman_matcher.h"

namespace bl {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so no test sees another's files, and the
// directory is removed along with tmp_.
class RamanLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running with no directory to work in.
    ASSERT_TRUE(tmp_.isValid());
    // The root is one level down and does not exist yet. The library has to create it, and tests
    // can place files outside the root that are still cleaned up.
    root_ = (fs::path(tmp_.path().toStdString()) / "lib").string();
  }
  std::string path(const std::string& rel) const { return (fs::path(root_) / rel).string(); }
  // Parent folders are created first, so a test can plant an index or a spectrum before any
  // library has been opened.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    write_file_atomic(path(rel), text);
  }
  // Reads from disk, past the copy a RamanLibrary holds in memory.
  Json read_json(const std::string& rel) const { return Json::parse(read_file_bytes(path(rel))); }
  // Every regular file under the temporary directory, so a stray write shows.
  std::set<std::string> all_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path().toStdString())) {
      if (e.is_regular_file()) out.insert(e.path().string());
    }
    return out;
  }

  QTemporaryDir tmp_;
  std::string root_;
  const std::vector<double> shift_{100.0, 200.0, 300.0, 400.0};
  // Lowest 10 and highest 50, so storing scales these to 0, 0.5, 0.25 and 1.
  const std::vector<double> inten_{10.0, 30.0, 20.0, 50.0};
};

TEST_F(RamanLibraryTest, NewLibraryCreatesLayoutButNoIndex) {
  RamanLibrary lib(root_);
  EXPECT_TRUE(fs::is_directory(path("spectra")));
  EXPECT_TRUE(fs::is_empty(path("spectra")));
  // Opening a library must not write an index; the file appears with the first change.
  EXPECT_FALSE(fs::exists(path("index.json")));
  EXPECT_TRUE(lib.list_entries().empty());
}

TEST_F(RamanLibraryTest, IdAllocation) {
  RamanLibrary lib(root_);
  // Ids are lower case with other characters turned to underscores. They become file names, so
  // they need to stay plain.
  EXPECT_EQ(lib.add_spectrum("Graphite 2H", 532.0, shift_, inten_).id, "graphite_2h");
  const std::string second = lib.add_spectrum("Graphite 2H", 532.0, shift_, inten_).id;
  // A taken id gets an underscore and six hex digits. The digits cannot be foretold, so only their
  // form is checked.
  EXPECT_TRUE(std::regex_match(second, std::regex("graphite_2h_[0-9a-f]{6}"))) << second;
  // A name with no usable character falls back to "entry".
  EXPECT_EQ(lib.add_spectrum("石墨", 532.0, shift_, inten_).id, "entry");
  // Runs of other characters shrink to one underscore, and those at either end are dropped.
  EXPECT_EQ(lib.add_spectrum("  --Foo!!Bar__ ", 532.0, shift_, inten_).id, "foo_bar");
  // An unlisted spectrum file (left by a failed index write) also takes the id.
  write("spectra/orphan.json", "{}");
  // Looking at the index alone would miss this file, and the new spectrum would overwrite it.
  EXPECT_NE(lib.add_spectrum("orphan", 532.0, shift_, inten_).id, "orphan");
}

TEST_F(RamanLibraryTest, FilesRoundTripExactly) {
  // 1/3 has no exact decimal form, and 2e-300 is lost if written with fixed decimals. The values
  // are also out of order and must come back in the order given.
  const std::vector<double> shift{0.1, 1.0 / 3.0, 1234.5678901234567, 2e-300};
  const std::vector<double> inten{3.0, 7.0, 1.0, 2.0 / 3.0};
  std::string id;
  {
    // The inner scope ends this library, so what is checked below comes from disk and not from its
    // memory.
    RamanLibrary lib(root_);
    id = lib.add_spectrum("石墨 G", 532.25, shift, inten, "碳", std::vector<std::string>{"参考", "x"}, "文献",
                          "备注")
             .id;
    lib.set_y_offset(id, 0.1);
  }
  const std::string index_text = read_file_bytes(path("index.json"));
  EXPECT_NE(index_text.find("\"name\": \"石墨 G\""), std::string::npos);  // non-ASCII as is
  EXPECT_NE(index_text.find("\n  \"entries\": ["), std::string::npos);    // 2-space indent
  const Json idx = read_json("index.json");
  EXPECT_EQ(idx["version"], "1.0");
  EXPECT_EQ(idx["entries"][0]["file"], "spectra/" + id + ".json");

  RamanLibrary lib(root_);
  const auto entries = lib.list_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "石墨 G");
  EXPECT_EQ(entries[0].category, "碳");
  EXPECT_EQ(entries[0].laser_nm, 532.25);
  EXPECT_EQ(entries[0].weight, 1.0);
  EXPECT_EQ(entries[0].y_offset, 0.1);
  EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"参考", "x"}));
  // Only the shape of the date is tested, since its value depends on the day of the run.
  EXPECT_TRUE(std::regex_match(entries[0].added_at, std::regex("\\d{4}-\\d{2}-\\d{2}")));
  const auto spec = lib.load_spectrum(id);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->shift_cm, shift);  // bit-exact
  // Intensities are stored as (value - min) / (max - min), here with min 2/3 and max 7. The
  // highest becomes exactly 1 and the lowest exactly 0. The test repeats the same arithmetic, so
  // exact equality holds for the values between.
  const double lo = 2.0 / 3.0, range = 7.0 - 2.0 / 3.0;
  EXPECT_EQ(spec->intensity, (std::vector<double>{(3.0 - lo) / range, 1.0, (1.0 - lo) / range, 0.0}));
  EXPECT_EQ(spec->reference, "文献");
  EXPECT_EQ(spec->notes, "备注");
  EXPECT_EQ(spec->laser_nm, 532.25);
}

TEST_F(RamanLibraryTest, AddRefusesBadSpectraAndWritesNothing) {
  RamanLibrary lib(root_);
  struct Case {
    std::vector<double> s, i;
    const char* message;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, "shift_cm 与 intensity 长度必须一致"},
      {{1}, {1}, "谱线长度过短（< 2 点）"},
      {{1, 2, 3}, {4, 4, 4}, "谱线强度恒定（max==min），无法归一化入库"},
      {{1, 2, 3}, {4, NAN, 5}, "谱线含有非有限值（NaN 或无穷大），无法入库"},
  };
  for (const auto& c : cases) {
    try {
      lib.add_spectrum("x", 532.0, c.s, c.i);
      // ADD_FAILURE records the miss and lets the loop reach the remaining cases, where FAIL would
      // leave the test.
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Checking comes before any write, so a refused spectrum leaves neither an index nor a stray
  // file.
  EXPECT_FALSE(fs::exists(path("index.json")));
  EXPECT_TRUE(fs::is_empty(path("spectra")));
}

TEST_F(RamanLibraryTest, EditingOperations) {
  RamanLibrary lib(root_);
  const std::string id = lib.add_spectrum("a", 532.0, shift_, inten_).id;
  // Weights are clamped to the range 0 to 5 and the call still reports success: 7 is kept as 5,
  // and -1 as 0.
  EXPECT_TRUE(lib.set_weight(id, 7.0));
  EXPECT_EQ(lib.get_entry(id)->weight, 5.0);
  EXPECT_TRUE(lib.set_weight(id, -1.0));
  EXPECT_EQ(lib.get_entry(id)->weight, 0.0);
  // The offset is not clamped, and negative values are valid.
  EXPECT_TRUE(lib.set_y_offset(id, -12.5));
  EXPECT_FALSE(lib.set_weight("nope", 1.0));
  EXPECT_FALSE(lib.set_y_offset("nope", 1.0));
  EXPECT_FALSE(lib.rename("nope", "x"));
  // The name is trimmed before the check, so one made of blanks counts as empty and is refused.
  EXPECT_FALSE(lib.rename(id, "   "));
  EXPECT_TRUE(lib.rename(id, "  新名字 "));
  // Renaming never changes the id, so the spectrum file keeps its path. Only the name stored
  // inside it follows.
  EXPECT_EQ(lib.get_entry(id)->id, id);
  EXPECT_EQ(read_json("spectra/" + id + ".json")["name"], "新名字");

  // A second library on the same root shows that the edits reached the disk.
  RamanLibrary reopened(root_);
  EXPECT_EQ(reopened.get_entry(id)->name, "新名字");
  EXPECT_EQ(reopened.get_entry(id)->weight, 0.0);
  EXPECT_EQ(reopened.get_entry(id)->y_offset, -12.5);

  EXPECT_FALSE(reopened.delete_entry("nope"));
  EXPECT_TRUE(reopened.delete_entry(id));
  // Deleting takes the spectrum file along with the index entry.
  EXPECT_FALSE(fs::exists(path("spectra/" + id + ".json")));
  EXPECT_TRUE(RamanLibrary(root_).list_entries().empty());
}

TEST_F(RamanLibraryTest, RenameAndDeleteSurviveMissingOrBrokenFiles) {
  RamanLibrary lib(root_);
  const std::string a = lib.add_spectrum("a", 532.0, shift_, inten_).id;
  const std::string b = lib.add_spectrum("b", 532.0, shift_, inten_).id;
  write("spectra/" + a + ".json", "{broken");
  LogCapture log;
  // The index decides the name. A spectrum file that cannot be updated costs a warning, not the
  // rename.
  EXPECT_TRUE(lib.rename(a, "A2"));
  EXPECT_TRUE(log.contains("同步谱线文件 name 失败 ")) << log.text();
  EXPECT_EQ(lib.get_entry(a)->name, "A2");
  fs::remove(path("spectra/" + b + ".json"));
  EXPECT_TRUE(lib.rename(b, "B2"));  // no file: nothing to sync
  // A spectrum file that is already gone does not keep its entry from being deleted.
  EXPECT_TRUE(lib.delete_entry(b));
  EXPECT_EQ(lib.list_entries().size(), 1u);
}

TEST_F(RamanLibraryTest, DamagedIndexLoadsEmptyWithWarning) {
  // Three cases are not valid JSON at all; the other two parse but have the wrong shape. All must
  // end in the same empty library and warning, with no exception.
  const std::pair<const char*, const char*> cases[] = {
      {"truncated", "{\"version\": \"1.0\", \"entries\": [{\"id\": \"a\""},
      {"not json", "hello"},
      {"top-level array", "[{\"id\": \"a\"}]"},
      {"entries not an array", "{\"entries\": {\"id\": \"a\"}}"},
      {"empty file", ""},
  };
  for (const auto& [what, text] : cases) {
    write("index.json", text);
    LogCapture log;
    RamanLibrary lib(root_);
    EXPECT_TRUE(lib.list_entries().empty()) << what;
    EXPECT_TRUE(log.contains("拉曼库索引读取失败，启动为空库：")) << what << ": " << log.text();
  }
}

// One stray byte used to make the next change replace the whole index with
// just that change. The damaged file is kept aside instead, under a name
// that says so, and the warning says where.
TEST_F(RamanLibraryTest, DamagedIndexIsKeptAsideNotOverwritten) {
  {
    RamanLibrary lib(root_);
    lib.add_spectrum("a", 532.0, shift_, inten_);
    lib.add_spectrum("b", 532.0, shift_, inten_);
  }
  const std::string good = read_file_bytes(path("index.json"));
  // JSON allows no raw control character inside or outside a string, so the parse fails wherever
  // byte 40 happens to fall.
  const std::string damaged = good.substr(0, 40) + "\x01" + good.substr(40);
  write("index.json", damaged);

  LogCapture log;
  RamanLibrary lib(root_);
  EXPECT_TRUE(lib.list_entries().empty());
  lib.add_spectrum("c", 532.0, shift_, inten_);
  std::vector<std::string> aside;
  // The name carries a time stamp, so the folder is searched for its prefix instead of a known
  // path.
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("index.json.damaged-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << log.text();
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(index\.json\.damaged-\d{8}-\d{6}(-\d+)?)")))
      << aside[0];
  EXPECT_EQ(read_file_bytes(path(aside[0])), damaged) << "kept byte for byte";
  EXPECT_TRUE(log.contains("已将损坏的拉曼库索引另存为 " + path(aside[0]))) << log.text();
  // The spectra of the damaged index keep their files and their ids.
  EXPECT_TRUE(fs::exists(path("spectra/a.json")));
  // The new index holds only the new entry. Entries a and b are not recovered by themselves and
  // remain in the file set aside.
  EXPECT_EQ(lib.list_entries().at(0).id, "c");
}

// Entries skipped as unreadable are written back as they were, so fixing a
// weight elsewhere never deletes them.
TEST_F(RamanLibraryTest, UnreadableEntriesSurviveARewrite) {
  write("index.json", R"({"entries": [
    {"id": "good", "name": "Good"},
    {"id": "wrong_weight", "weight": "heavy", "name": "Keep me"},
    {"name": "no id"}
  ]})");
  write("spectra/wrong_weight.json", R"({"shift_cm": [1, 2], "intensity": [0, 1]})");
  RamanLibrary lib(root_);
  ASSERT_EQ(lib.list_entries().size(), 1u);
  ASSERT_TRUE(lib.set_weight("good", 2.0));
  const Json entries = read_json("index.json")["entries"];
  // All three elements are still there and in their old order, although only one of them could be
  // loaded.
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["weight"], 2.0);
  // Compared as parsed JSON, so spacing may change but no key or value may.
  EXPECT_EQ(entries[1], Json::parse(R"({"id": "wrong_weight", "weight": "heavy", "name": "Keep me"})"));
  EXPECT_EQ(entries[2], Json::parse(R"({"name": "no id"})"));
  // Its id stays taken.
  EXPECT_NE(lib.add_spectrum("wrong weight", 532.0, shift_, inten_).id, "wrong_weight");
}

// Two programs adding to one library at once (two windows, a script): every
// entry of both reaches the index.
TEST_F(RamanLibraryTest, ConcurrentWritersLoseNoEntries) {
  RamanLibrary(root_).add_spectrum("seed", 532.0, shift_, inten_);
  auto writer = [&](const std::string& who) {
    RamanLibrary lib(root_);  // each with its own view of the index, as another process has
    for (int i = 0; i < 10; ++i) lib.add_spectrum(who + std::to_string(i), 532.0, shift_, inten_);
    // Both threads set the same value, so the final check does not depend on which one finishes
    // last.
    lib.set_weight("seed", 3.0);
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  RamanLibrary lib(root_);
  // One seed plus ten entries from each of two writers makes 21.
  EXPECT_EQ(lib.list_entries().size(), 21u);
  EXPECT_EQ(lib.get_entry("seed")->weight, 3.0);
  std::set<std::string> spectra;
  for (const auto& e : fs::directory_iterator(path("spectra"))) spectra.insert(e.path().stem().string());
  for (const auto& e : lib.list_entries()) EXPECT_TRUE(spectra.count(e.id)) << e.id;
  // Together with the loop above this rules out both an entry without a file and a file without an
  // entry.
  EXPECT_EQ(spectra.size(), 21u);
  // The lock file must be gone once both writers are done.
  EXPECT_FALSE(fs::exists(path("index.json.lock")));
}

// A change made through a stale copy of the index keeps what another
// program added meanwhile.
TEST_F(RamanLibraryTest, ChangesSeeEntriesAddedElsewhere) {
  RamanLibrary first(root_);
  const std::string a = first.add_spectrum("a", 532.0, shift_, inten_).id;
  // Both libraries are open before "b" is added, so the first still holds an index without it.
  RamanLibrary second(root_);
  second.add_spectrum("b", 532.0, shift_, inten_);
  // The rename has to read the index from disk again before writing it. Saving the copy in memory
  // would drop "b".
  EXPECT_TRUE(first.rename(a, "A"));
  EXPECT_EQ(RamanLibrary(root_).list_entries().size(), 2u);
  // The change also brings the first library's own list up to date.
  EXPECT_EQ(first.list_entries().size(), 2u);
}

// The log shows at most the start of a long element: cut between characters,
// so the message stays UTF-8 text (a cut inside one broke every sink that
// checks its text).
TEST_F(RamanLibraryTest, LongBadElementIsCutBetweenCharacters) {
  // The character takes three bytes in UTF-8. Shifting the text by 0, 1 and 2 bytes makes a cut at
  // a fixed byte count land on each possible position within it.
  for (int pad = 0; pad < 3; ++pad) {
    SCOPED_TRACE(pad);
    std::string name(static_cast<size_t>(pad), 'x');
    for (int i = 0; i < 120; ++i) name += "拉";
    write("index.json", R"({"entries": [{"name": ")" + name + R"("}, {"id": "ok"}]})");
    LogCapture log;
    RamanLibrary lib(root_);
    ASSERT_EQ(lib.list_entries().size(), 1u);
    const QByteArray bytes = QByteArray::fromStdString(log.text());
    ASSERT_TRUE(log.contains("跳过损坏条目")) << log.text();
    // Decoding replaces broken bytes with a substitute character, so text with a split character
    // does not encode back to the same bytes.
    EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "not UTF-8: " << log.text();
  }
}

TEST_F(RamanLibraryTest, BadIndexElementsAreSkipped) {
  // Ids are refused when absent, not text, in upper case or holding dots or slashes, because an id
  // becomes part of a path. Null tags are accepted and count as none.
  write("index.json", R"({"entries": [
    {"id": "good", "name": "Good", "laser_nm": 532, "tags": null},
    {"name": "no id"},
    {"id": 5},
    {"id": "wrong_weight", "weight": "heavy"},
    {"id": "wrong_tags", "tags": ["a", 1]},
    {"id": "../../escape"},
    {"id": "sub/dir"},
    {"id": "Upper"},
    {"id": ".."},
    "just a string",
    {"id": "minimal"},
    {"id": "good", "name": "Later"}
  ]})");
  LogCapture log;
  RamanLibrary lib(root_);
  const auto entries = lib.list_entries();
  ASSERT_EQ(entries.size(), 2u) << log.text();
  // The repeated id keeps the place of its first element while taking the contents of the later
  // one.
  EXPECT_EQ(entries[0].id, "good");
  EXPECT_EQ(entries[0].name, "Later");  // a repeated id: the later element wins
  EXPECT_EQ(entries[1].id, "minimal");
  // Missing fields get defaults: the id as the name, laser 0 and weight 1.
  EXPECT_EQ(entries[1].name, "minimal");
  EXPECT_EQ(entries[1].laser_nm, 0.0);
  EXPECT_EQ(entries[1].weight, 1.0);
  // A skipped element is named by its id when that is text, and otherwise by its own JSON, as in
  // the last check.
  EXPECT_TRUE(log.contains("拉曼库索引跳过损坏条目 '../../escape'：")) << log.text();
  EXPECT_TRUE(log.contains("拉曼库索引跳过损坏条目 'wrong_weight'：")) << log.text();
  EXPECT_TRUE(log.contains("拉曼库索引跳过损坏条目 {\"name\":\"no id\"}：")) << log.text();
}

TEST_F(RamanLibraryTest, PathLikeIdsNeverReachTheFileSystem) {
  // A file outside the root that a path-like id would point at.
  const std::string outside = (fs::path(tmp_.path().toStdString()) / "victim.json").string();
  // From spectra/, the id "../../victim" leads exactly to this file. It is a readable spectrum, so
  // a library that followed the path would load it and not just fail.
  write_file_atomic(outside, R"({"shift_cm": [1, 2], "intensity": [0, 1]})");
  write("index.json", R"({"entries": [{"id": "../../victim"}, {"id": "../victim"}]})");
  // Taken before the library opens, so anything created or removed from then on shows up in the
  // comparison.
  const auto before = all_files();
  RamanLibrary lib(root_);
  EXPECT_TRUE(lib.list_entries().empty());
  EXPECT_FALSE(lib.load_spectrum("../../victim").has_value());
  EXPECT_FALSE(lib.delete_entry("../../victim"));
  EXPECT_FALSE(lib.rename("../victim", "x"));
  EXPECT_FALSE(lib.set_weight("../victim", 1.0));
  EXPECT_EQ(all_files(), before);
  // The file list would not reveal a rename that rewrote the file in place, so the contents are
  // compared as well.
  EXPECT_EQ(read_file_bytes(outside), R"({"shift_cm": [1, 2], "intensity": [0, 1]})");
}

TEST_F(RamanLibraryTest, BadSpectrumFilesGiveNothingWithWarnings) {
  write("index.json", R"({"entries": [{"id": "missing"}, {"id": "trunc"}, {"id": "lengths"},
    {"id": "types"}, {"id": "nokey"}, {"id": "nan"}, {"id": "deep"}, {"id": "fine", "laser_nm": 785}]})");
  // NaN is not a JSON value, so this fails as a parse error.
  write("spectra/nan.json", R"({"shift_cm": [1, NaN], "intensity": [0, 1]})");
  // Nesting this deep must end as an ordinary failed read and not exhaust the stack.
  write("spectra/deep.json", std::string(100000, '[') + std::string(100000, ']'));
  write("spectra/trunc.json", R"({"shift_cm": [1, 2)");
  write("spectra/lengths.json", R"({"shift_cm": [1, 2, 3], "intensity": [0, 1]})");
  write("spectra/types.json", R"({"shift_cm": [1, "2"], "intensity": [0, 1]})");
  write("spectra/nokey.json", R"({"shift_cm": [1, 2]})");
  // The raw string leaves the backslash escapes for the JSON reader, including a surrogate pair
  // that must join into one character. The unknown key "extra" has to be ignored.
  write(
      "spectra/fine.json",
      R"({"shift_cm": [1, 2.5e1], "intensity": [0, 1], "notes": "a\"b\u00e9\ud83d\ude00 石墨", "extra": {"x": [true, null]}})");
  RamanLibrary lib(root_);
  LogCapture log;
  EXPECT_FALSE(lib.load_spectrum("unknown").has_value());
  // An id that is not in the index is an ordinary miss and stays silent. A warning is due when a
  // listed entry has no usable file.
  EXPECT_TRUE(log.text().empty());
  for (const char* id : {"missing", "trunc", "lengths", "types", "nokey", "nan", "deep"}) {
    EXPECT_FALSE(lib.load_spectrum(id).has_value()) << id;
  }
  EXPECT_TRUE(log.contains("拉曼库谱线文件缺失：" + path("spectra/missing.json"))) << log.text();
  EXPECT_TRUE(log.contains("拉曼库谱线读取失败 " + path("spectra/trunc.json") + "：")) << log.text();
  EXPECT_TRUE(log.contains("拉曼库谱线长度不一致：" + path("spectra/lengths.json"))) << log.text();
  EXPECT_TRUE(log.contains("拉曼库谱线读取失败 " + path("spectra/types.json") + "：")) << log.text();
  EXPECT_TRUE(log.contains("拉曼库谱线读取失败 " + path("spectra/nokey.json") + "：")) << log.text();
  const auto fine = lib.load_spectrum("fine");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->laser_nm, 785.0);  // from the index when the file has none
  // Neither the file nor the index gives a name, so the id is used.
  EXPECT_EQ(fine->name, "fine");
  EXPECT_EQ(fine->shift_cm, (std::vector<double>{1.0, 25.0}));
  EXPECT_EQ(fine->notes, "a\"b\u00e9\U0001F600 石墨");
  EXPECT_TRUE(log.contains("拉曼库谱线读取失败 " + path("spectra/nan.json") + "：")) << log.text();

  // The matcher skips the broken ones.
  const auto results = match_spectrum(std::vector<double>{1, 2}, std::vector<double>{0, 1}, lib);
  // Seven of the eight listed entries cannot be loaded. They drop out of the results without
  // stopping the match.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].entry_id, "fine");
  EXPECT_NEAR(results[0].score, 1.0, 1e-12);
}

TEST_F(RamanLibraryTest, MatchingReadsWhatTheGeneralReaderReads) {
  // Matching reads only the arrays it compares; on every file, however
  // written or damaged, it must see what load_spectrum sees.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"older",
       R"({"id": "older", "name": "o", "laser_nm": 532, "shift_cm": [100, 200], "intensity": [0, 1]})"},
      {"short_profile",
       R"({"id": "s", "name": "s", "shift_cm": [100, 200], "intensity": [0, 1], "match_intensity": [1]})"},
      {"repeated",
       R"({"id": "r", "name": "r", "shift_cm": [1, 2], "shift_cm": [100, 200], "intensity": [0, 1]})"},
      {"reordered",
       "{\n \"intensity\" : [ 0.5 , 1 ] ,\"match_intensity\":[0,1],\n\t\"shift_cm\": [100,200], "
       "\"name\": \"n\", \"id\": \"x\"}\n"},
      {"extra",
       R"({"id": "e", "name": "e", "shift_cm": [100, 200], "intensity": [0, 1], "match_intensity": [0, 1], "x": 1})"},
      {"laser_null",
       R"({"id": "l", "name": "l", "laser_nm": null, "shift_cm": [100, 200], "intensity": [0, 1], "match_intensity": [0, 1]})"},
      {"laser_text",
       R"({"id": "l", "name": "l", "laser_nm": "532", "shift_cm": [100, 200], "intensity": [0, 1], "match_intensity": [0, 1]})"},
      {"bad_utf8",
       "{\"id\": \"u\", \"name\": \"u\", \"shift_cm\": [100, 200], \"intensity\": [0, 1], "
       "\"match_intensity\": [0, 1], \"notes\": \"\xff\"}"},
      {"escapes",
       R"({"id": "q", "name": "q\"\u00e9", "shift_cm": [100, 200], "intensity": [0, 1], "match_intensity": [0, 1], "reference": null})"},
      {"number_forms",
       R"({"id": "f", "name": "f", "shift_cm": [-0, 1e-3, 1E+2], "intensity": [0, 1, 2], "match_intensity": [0.5, 1, 0]})"},
      {"plus_sign",
       R"({"id": "p", "name": "p", "shift_cm": [+1, 2], "intensity": [0, 1], "match_intensity": [0, 1]})"},
      {"text_in_profile",
       R"({"id": "t", "name": "t", "shift_cm": [1, 2], "intensity": [0, 1], "match_intensity": [0, "1"]})"},
      {"empty", R"({"id": "z", "name": "z", "shift_cm": [], "intensity": [], "match_intensity": []})"},
      {"trailing",
       R"({"id": "g", "name": "g", "shift_cm": [1, 2], "intensity": [0, 1], "match_intensity": [0, 1]} x)"},
      {"id_number",
       R"({"id": 7, "name": "n", "shift_cm": [1, 2], "intensity": [0, 1], "match_intensity": [0, 1]})"},
      {"lengths",
       R"({"id": "k", "name": "k", "shift_cm": [1, 2, 3], "intensity": [0, 1], "match_intensity": [0, 1, 2]})"},
  };
  // Starting with an entry that has no file lets the loop put a comma before each later one, and
  // covers the missing-file case.
  std::string index = R"({"entries": [{"id": "missing"})";
  for (const auto& [id, text] : files) {
    index += R"(, {"id": ")" + id + R"("})";
    write("spectra/" + id + ".json", text);
  }
  write("index.json", index + "]}");
  RamanLibrary lib(root_);
  // Adds a file in the form the library itself writes, next to the hand-made ones.
  const LibraryEntry added = lib.add_spectrum("added", 532.0, shift_, inten_);
  LogCapture log;
  std::vector<std::string> ids{"missing", added.id};
  for (const auto& f : files) ids.push_back(f.first);
  for (const std::string& id : ids) {
    const auto general = lib.load_spectrum(id);
    const auto fast = lib.load_for_matching(id);
    // Both readers must agree on whether a file is usable at all before their contents are
    // compared.
    ASSERT_EQ(fast.has_value(), general.has_value()) << id;
    if (!general) continue;
    EXPECT_EQ(fast->shift_cm, general->shift_cm) << id;
    // A stored match_intensity counts only when it is as long as shift_cm. With none, as in
    // "older", or one value for two shifts, as in "short_profile", matching has to use intensity.
    if (general->match_intensity.size() == general->shift_cm.size()) {
      EXPECT_EQ(fast->match_intensity, general->match_intensity) << id;
    } else {
      EXPECT_EQ(fast->intensity, general->intensity) << id;
    }
  }
  EXPECT_FALSE(lib.load_for_matching("unknown").has_value());
  // The damaged files are named once per reading, by the general reader.
  EXPECT_TRUE(log.contains("拉曼库谱线读取失败 " + path("spectra/laser_text.json") + "：")) << log.text();
  // "lengths" has three shifts but two intensities. Its match_intensity does fit, and the file
  // must be refused all the same.
  EXPECT_TRUE(log.contains("拉曼库谱线长度不一致：" + path("spectra/lengths.json"))) << log.text();
}

// --- matcher -------------------------------------------------------------

std::vector<double> grid() {
  std::vector<double> g;
  // 200 points, 5 apart, from 100 to 1095.
  for (int i = 0; i < 200; ++i) g.push_back(100.0 + 5.0 * i);
  return g;
}
// A Gaussian of height 1, where width is the standard deviation and not the full width.
std::vector<double> band(const std::vector<double>& x, double centre, double width) {
  std::vector<double> y;
  for (double v : x) y.push_back(std::exp(-0.5 * std::pow((v - centre) / width, 2)));
  return y;
}

TEST_F(RamanLibraryTest, MatchRanksByWeightedScore) {
  RamanLibrary lib(root_);
  const auto x = grid();
  const std::string same = lib.add_spectrum("same", 532.0, x, band(x, 600.0, 20.0)).id;
  // 40 away is two standard deviations, so this band still overlaps the query. The one at 900 is
  // fifteen away and hardly does.
  const std::string near = lib.add_spectrum("near", 532.0, x, band(x, 640.0, 20.0)).id;
  const std::string far = lib.add_spectrum("far", 532.0, x, band(x, 900.0, 20.0)).id;
  const auto query = band(x, 600.0, 20.0);

  auto r = match_spectrum(x, query, lib);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].entry_id, same);
  EXPECT_NEAR(r[0].score, 1.0, 1e-12);
  EXPECT_EQ(r[1].entry_id, near);
  EXPECT_EQ(r[2].entry_id, far);
  // Poor matches do not go below zero.
  EXPECT_GE(r[2].score, 0.0);

  // Weight 0 still scores, but sorts last; weight changes the order, not the score.
  lib.set_weight(same, 0.0);
  lib.set_weight(far, 5.0);
  r = match_spectrum(x, query, lib);
  EXPECT_EQ(r.back().entry_id, same);
  EXPECT_NEAR(r.back().score, 1.0, 1e-12);
  EXPECT_EQ(r.back().weighted, 0.0);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i - 1].weighted, r[i].weighted);

  // A limit of 0 is raised to 1, so the best match is returned even then.
  EXPECT_EQ(match_spectrum(x, query, lib, 0).size(), 1u);
  EXPECT_EQ(match_spectrum(x, query, lib, 2).size(), 2u);
  // One sample gives no curve to compare, and the answer is an empty list, not an error.
  EXPECT_TRUE(match_spectrum(std::vector<double>{1.0}, std::vector<double>{1.0}, lib).empty());
  try {
    match_spectrum(x, std::vector<double>{1.0, 2.0}, lib);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "query_shift 与 query_intensity 长度必须一致");
  }
  // A constant query scores 0 everywhere.
  for (const auto& m : match_spectrum(x, std::vector<double>(x.size(), 3.0), lib)) EXPECT_EQ(m.score, 0.0);
}

TEST_F(RamanLibraryTest, EqualScoresKeepLibraryOrder) {
  RamanLibrary lib(root_);
  const auto x = grid();
  // The three spectra are identical and added in an order that is not alphabetical, so sorting by
  // name or id would show. Ties need a stable order.
  for (const char* n : {"c", "a", "b"}) lib.add_spectrum(n, 532.0, x, band(x, 600.0, 20.0));
  const auto r = match_spectrum(x, band(x, 600.0, 20.0), lib);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].entry_id, "c");
  EXPECT_EQ(r[1].entry_id, "a");
  EXPECT_EQ(r[2].entry_id, "b");
}

TEST_F(RamanLibraryTest, LaserFilterTolerance) {
  RamanLibrary lib(root_);
  const auto x = grid();
  // Distances from 532 are 0.5, 1.0, 1.5 and 253. The default tolerance keeps the first two, so a
  // distance of exactly 1.0 is inside. The repeated name is fine because each entry gets its own
  // id.
  for (double laser : {531.5, 533.0, 533.5, 785.0}) lib.add_spectrum("l", laser, x, band(x, 600.0, 20.0));
  const auto r = match_spectrum(x, band(x, 600.0, 20.0), lib, 10, 532.0);
  std::vector<double> lasers;
  for (const auto& m : r) lasers.push_back(m.laser_nm);
  EXPECT_EQ(lasers, (std::vector<double>{531.5, 533.0}));
  // A tolerance of 2.0 also takes in 533.5. With no laser given, as on the next line, nothing is
  // filtered.
  EXPECT_EQ(match_spectrum(x, band(x, 600.0, 20.0), lib, 10, 532.0, 2.0).size(), 3u);
  EXPECT_EQ(match_spectrum(x, band(x, 600.0, 20.0), lib).size(), 4u);
}

TEST_F(RamanLibraryTest, PartialCoverageLowersScore) {
  RamanLibrary lib(root_);
  const auto x = grid();
  const auto y = band(x, 600.0, 200.0);
  // The first 100 points end at 595, just short of the band's centre at 600, so this entry lacks
  // the falling side.
  const std::vector<double> half_x(x.begin(), x.begin() + 100), half_y(y.begin(), y.begin() + 100);
  lib.add_spectrum("full", 532.0, x, y);
  lib.add_spectrum("half", 532.0, half_x, half_y);
  const auto r = match_spectrum(x, y, lib);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].entry_id, "full");
  EXPECT_NEAR(r[0].score, 1.0, 1e-12);
  // The shared half agrees exactly, so a score taken from the overlap alone would tie with the
  // full entry. The part left uncovered must count against it.
  EXPECT_LT(r[1].score, 0.95);
}

TEST_F(RamanLibraryTest, AddQueryAsUnknown) {
  RamanLibrary lib(root_);
  const auto x = grid();
  const LibraryEntry e = add_query_as_unknown(lib, x, band(x, 600.0, 20.0), 532.0);
  EXPECT_EQ(e.name, "未命名");
  // The default name has no character usable in an id, so the fallback id applies.
  EXPECT_EQ(e.id, "entry");
  EXPECT_EQ(e.category, "未分类");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"未知", "待标注"}));
  const LibraryEntry f = add_query_as_unknown(lib, x, band(x, 600.0, 20.0), 785.0, "Sample 1",
                                              std::vector<std::string>{"t"}, "n");
  EXPECT_EQ(f.id, "sample_1");
  // Tags passed in replace the default pair; they are not added to it.
  EXPECT_EQ(f.tags, (std::vector<std::string>{"t"}));
  EXPECT_EQ(lib.load_spectrum(f.id)->notes, "n");
  EXPECT_EQ(lib.load_spectrum(f.id)->reference, "");
}

}  // namespace
}  // namespace bl
