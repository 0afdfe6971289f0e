// Durable writes: a failing step (full disk, I/O error, no permission) never
// replaces the old file, never leaves a temporary behind, and says why in
// the user's language; secrets are created readable by their owner only.
#include "common/durable_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <filesystem>
#include <new>

#include "common/atomic_file.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "scoped_tmpfs.h"

#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace bl {
namespace {

namespace fs = std::filesystem;

// Puts a write, commit or folder probe through a chosen failure and then compares the error
// message, the bytes left in the target and the names left in its folder. Failures come from an
// injected hook or from a real tmpfs that is full or read-only; the tmpfs tests skip themselves
// when it cannot be mounted. The hook is shared by the whole process, so the old content is
// written first and the fault is installed afterwards. Listing the folder is what reveals a stray
// temporary, because a leftover file would not change the target itself.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before a test compares them
  // with a list written in alphabetical order.
  std::sort(out.begin(), out.end());
  return out;
}

// An empty string means that nothing was thrown. Only Error is caught: another exception type
// escapes and fails the test, so a raw standard exception cannot pass for a translated message.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

// Installs a fault for one test and always removes it again.
class FaultScope {
 public:
  // The destructor installs an empty hook and does not restore an earlier one. Scopes therefore
  // must not be nested: the end of the inner one would also switch off the outer fault.
  explicit FaultScope(WriteFaultHook hook) { set_write_fault_hook(std::move(hook)); }
  ~FaultScope() { set_write_fault_hook({}); }
};

TEST(DurableFile, EveryFailingStepKeepsTheOldFileAndSaysWhy) {
  struct Case {
    WriteStage stage;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {WriteStage::Open, EACCES, "没有访问权限"},   {WriteStage::Open, EROFS, "文件系统为只读"},
      {WriteStage::Write, ENOSPC, "磁盘空间不足"},  {WriteStage::Write, EIO, "磁盘读写错误"},
      {WriteStage::Sync, ENOSPC, "磁盘空间不足"},   {WriteStage::Sync, EIO, "磁盘读写错误"},
      {WriteStage::Commit, EACCES, "没有访问权限"}, {WriteStage::Write, ENOMEM, "内存不足"},
  };
  for (const Case& c : cases) {
    QTemporaryDir tmp;
    const std::string target = QDir(tmp.path()).filePath("auth.json").toStdString();
    // This write must come before the fault is installed, otherwise the setup itself would fail
    // and there would be no old file to protect.
    write_file_atomic(target, "old content");
    // The lambda refers to target and c by reference. The scope is declared after target, so it is
    // destroyed first and the hook is gone before the string it reads.
    FaultScope fault([&](const std::string& path, WriteStage stage, std::int64_t, std::size_t) {
      // Zero lets the step go ahead; any other value is the errno that the step is to fail with.
      // The path compared is the final name, so the hook has to be given the target and not the
      // name of a temporary.
      return path == target && stage == c.stage ? c.code : 0;
    });
    const std::string msg = failure_of([&] { write_file_atomic(target, "new"); });
    EXPECT_EQ(msg, "无法写入文件 " + target + "：" + c.reason) << static_cast<int>(c.stage);
    EXPECT_EQ(read_file_bytes(target), "old content") << msg;
    EXPECT_EQ(names_in(tmp.path().toStdString()), std::vector<std::string>{"auth.json"}) << msg;
  }
}

TEST(DurableFile, StreamedFileAppearsOnlyWhenCommitted) {
  QTemporaryDir tmp;
  const std::string target = QDir(tmp.path()).filePath("table.csv").toStdString();
  {
    DurableFile f(target);
    f.write("a,b\r\n");
    f.write("1,2\r\n");
    EXPECT_FALSE(fs::exists(target));
    f.commit();
    // Both lines are five bytes long with their CR and LF, which makes 10. The count can still be
    // read after the commit.
    EXPECT_EQ(f.written(), 10);
  }
  EXPECT_EQ(read_file_bytes(target), "a,b\r\n1,2\r\n");
  {
    DurableFile abandoned(target);
    abandoned.write("half");
  }  // destroyed without commit
  EXPECT_EQ(read_file_bytes(target), "a,b\r\n1,2\r\n");
  EXPECT_EQ(names_in(tmp.path().toStdString()), std::vector<std::string>{"table.csv"});

  // A disk that fills up in the middle of a long file.
  FaultScope fault([](const std::string&, WriteStage stage, std::int64_t written, std::size_t size) {
    // The limit is 8 bytes in total: "1234" gives 0 + 4 and passes, "56789" gives 4 + 5 = 9 and
    // fails with part of the file already written.
    return stage == WriteStage::Write && written + static_cast<std::int64_t>(size) > 8 ? ENOSPC : 0;
  });
  DurableFile f(target);
  f.write("1234");
  EXPECT_EQ(failure_of([&] { f.write("56789"); }), "无法写入文件 " + target + "：磁盘空间不足");
  // A failed write has to stay failed. If commit succeeded here, a caller that missed the first
  // error would replace the good table with "1234".
  EXPECT_NE(failure_of([&] { f.commit(); }), "");
  EXPECT_EQ(read_file_bytes(target), "a,b\r\n1,2\r\n");
  // The object is still alive at this point, so the temporary must already be gone after the
  // failure and not wait for the destructor.
  EXPECT_EQ(names_in(tmp.path().toStdString()), std::vector<std::string>{"table.csv"});
}

// The real thing: QSaveFile alone buffers a small write, fails to flush it
// at commit on a full disk and still renames an empty file over the target.
TEST(DurableFile, FullFileSystemNeverCommitsAnEmptyFile) {
  test::ScopedTmpfs fsys(256 * 1024);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string target = fsys.file("auth.json");
  write_file_atomic(target, "{\"hash\": \"old\"}\n");
  {
    QFile filler(QString::fromStdString(fsys.file("filler")));
    // Unbuffered makes each block reach the file system at once, so the loop stops at the first
    // block that no longer fits. The closed filler file stays in place and keeps the disk full.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size()) {
    }
  }
  // The sizes run from 60 bytes, which a buffer can hide until commit, to 300000, which is more
  // than the 262144 bytes of the whole file system.
  for (const std::size_t size : {std::size_t{60}, std::size_t{20000}, std::size_t{300000}}) {
    const std::string msg = failure_of([&] { write_file_atomic(target, std::string(size, 'n')); });
    EXPECT_EQ(msg, "无法写入文件 " + target + "：磁盘空间不足") << size;
    EXPECT_EQ(read_file_bytes(target), "{\"hash\": \"old\"}\n") << size;
    EXPECT_EQ(names_in(fsys.path()), (std::vector<std::string>{"auth.json", "filler"})) << size;
  }
}

TEST(DurableFile, OwnerOnlyFilesAreNotReadableByOthers) {
  QTemporaryDir tmp;
  const std::string fresh = QDir(tmp.path()).filePath("fresh.json").toStdString();
  write_file_atomic(fresh, "secret", FileAccess::OwnerOnly);
  // The mask covers reading and writing by group and others; the owner's own bits are not checked.
  const auto others =
      QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther;
  EXPECT_FALSE(QFile(QString::fromStdString(fresh)).permissions() & others);

  // An existing world-readable file loses that when it is replaced.
  const std::string old = QDir(tmp.path()).filePath("old.json").toStdString();
  write_file_atomic(old, "public");
  QFile(QString::fromStdString(old))
      .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                      QFileDevice::ReadOther);
  write_file_atomic(old, "secret", FileAccess::OwnerOnly);
  EXPECT_FALSE(QFile(QString::fromStdString(old)).permissions() & others);
  EXPECT_EQ(read_file_bytes(old), "secret");
}

TEST(DurableFile, UnwritableFolderIsFoundBeforeAnyData) {
  QTemporaryDir tmp;
  const std::string dir = QDir(tmp.path()).filePath("out/sub").toStdString();
  // Both out and out/sub are missing here, so the call has to create more than one level.
  ensure_writable_dir(dir);  // created when missing
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(names_in(dir).empty()) << "the probe leaves nothing behind";

  FaultScope fault([](const std::string&, WriteStage stage, std::int64_t, std::size_t) {
    // The hook matches on the stage alone because the test does not know the name of the probe
    // file. The folder exists by now, so the failure comes from the probe and not from creating
    // it.
    return stage == WriteStage::Open ? EROFS : 0;
  });
  EXPECT_EQ(failure_of([&] { ensure_writable_dir(dir); }), "输出目录不可写：" + dir + "：文件系统为只读");
}

TEST(DurableFile, UnwritableFolderOnARealReadOnlyMount) {
  test::ScopedTmpfs fsys(64 * 1024, /*read_only=*/true);
  if (!fsys.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  EXPECT_EQ(failure_of([&] { ensure_writable_dir(fsys.path()); }),
            "输出目录不可写：" + fsys.path() + "：文件系统为只读");
}

#ifdef __linux__
// A named pipe or a device node given as the target stays what it is: the
// write is refused with the reason, instead of a plain file replacing it and
// the caller hearing "saved". A symbolic link to a regular file still works.
TEST(DurableFile, TargetsThatAreNotRegularFilesAreRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string fifo = dir.filePath("x.fifo").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> targets = {fifo, dir.path().toStdString()};
  const std::string node = dir.filePath("full").toStdString();
  // Making a device node needs root, so it joins the list only when mknod succeeded. Other runs
  // check just the pipe and the folder.
  if (::geteuid() == 0 && ::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) targets.push_back(node);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string why = failure_of([&] { write_file_atomic(target, "data"); });
    // Only the start of the message is compared, because the reason may differ between a pipe, a
    // folder and a device.
    EXPECT_NE(why.find("无法写入文件 " + target), std::string::npos) << why;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "replaced by a plain file";
  }
  // One target is the folder itself, which is not in its own listing: two targets leave one name,
  // three leave two.
  EXPECT_EQ(names_in(dir.path().toStdString()).size(), targets.size() - 1) << "no temporary left";

  const std::string real = dir.filePath("real.txt").toStdString();
  const std::string link = dir.filePath("link.txt").toStdString();
  write_file_atomic(real, "old");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  write_file_atomic(link, "new");
  // Reading through the link would also give "new" if the link had been replaced by a file.
  // Reading the real file and checking that the link is still a link tells the two apart.
  EXPECT_EQ(read_file_bytes(real), "new");
  EXPECT_TRUE(fs::is_symlink(link));
}
#endif

TEST(ErrorText, StandardFailuresReadInChinese) {
  EXPECT_EQ(error_text(std::bad_alloc()), "内存不足");
  EXPECT_EQ(error_text(std::system_error(ENOSPC, std::generic_category())), "磁盘空间不足");
  // A file system error also carries a path, which is put in front of the translated reason. An
  // Error already holds its final text and passes through unchanged.
  EXPECT_EQ(error_text(fs::filesystem_error("x", fs::path("/d/f.csv"),
                                            std::make_error_code(std::errc::no_space_on_device))),
            "/d/f.csv：磁盘空间不足");
  EXPECT_EQ(error_text(Error("谱线库不存在：x")), "谱线库不存在：x");
}

}  // namespace
}  // namespace bl
