// brightlane-cli library: query, change and search the spectral library from
// the command line. Results are JSON on stdout; messages go to stderr with a
// failure exit. Passwords are read from the terminal without echo or, with
// --password-stdin, one per line from standard input; never from arguments,
// where every user on the machine could read them in the process list.
#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <iostream>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "cli_registry.h"
#include "common/errors.h"
#include "common/json.h"
#include "library/identification.h"
#include "library/library_errors.h"
#include "library/library_manager.h"
#include "library/spectral_library.h"
#include "library/water_content_estimator.h"
#include "spectrum_ops/spectrum_io.h"
#include "stdout_writer.h"

namespace {

using blcli::first_spectrum;
using blcli::number_arg;

// One text serves a missing subcommand, an unknown one and a wrong number of positionals,
// whichever subcommand it was.
const char* const kUsage =
    "用法：brightlane-cli library 子命令 [--db PATH]\n"
    "  query [--crop-type T] [--water-min X] [--water-max Y] [--keyword K] [--category C] "
    "[--measurement-type M]\n"
    "  insert FILE.csv --crop-type T --water PCT [--name N] [--category C] [--notes S] [--id ID]\n"
    "  delete ID\n"
    "  identify FILE.csv [--top N] [--crop T]\n"
    "  water FILE.csv\n"
    "  init-password\n"
    "  passwd\n"
    "密码从终端输入（不回显）；加 --password-stdin 时每行读一个密码（passwd 依次读旧密码、新密码）。\n"
    "insert、identify 和 water 使用 FILE.csv 中的第一条谱线。";

// Options that take a value, for all subcommands together. Without its entry here, an option's
// value would count as a positional: insert a.csv --water 12 would have three and be refused. The
// vector must stay above reg, whose initialiser copies it, because namespace-scope objects of one
// file are built in order of definition.
const std::vector<std::string> kValueOpts = {
    "--db",    "--crop-type", "--water-min", "--water-max", "--keyword", "--category", "--measurement-type",
    "--water", "--name",      "--notes",     "--id",        "--top",     "--crop"};

struct Paths {
  std::string db;
  std::string auth;
};

// The password file sits beside the database: --db /data/x/my.db gives /data/x/auth.json.
// Databases in one directory therefore share one password. Nothing is created or opened here.
Paths paths_of(const std::vector<std::string>& args) {
  std::string db = blcli::opt_value(args, "--db");
  if (db.empty())
    db = QDir(QString::fromStdString(bl::default_library_dir())).filePath("spectra.db").toStdString();
  const QFileInfo info(QString::fromStdString(db));
  return {db, info.absoluteDir().filePath("auth.json").toStdString()};
}

// One line of standard input, without its line end.
std::string stdin_line() {
  std::string line;
  // Fails only when nothing could be read: an empty line is returned as an empty password, and a
  // last line without a newline still counts.
  if (!std::getline(std::cin, line)) throw bl::Error("未能从标准输入读到密码");
  // getline removes only the \n, so input with CRLF line ends would leave a \r as part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// nullopt means there is no terminal to ask, while an empty string means the user just pressed
// Enter. Going through /dev/tty lets the prompt and answer work while stdin and stdout are
// redirected, and keeps the prompt out of the JSON. On Windows the result is always nullopt, which
// leaves --password-stdin as the only source.
std::optional<std::string> tty_secret(const std::string& prompt) {
#ifdef _WIN32
  (void)prompt;
  return std::nullopt;
#else
  // O_NOCTTY keeps this open from making the terminal the controlling one of the process.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  (void)!::write(fd, prompt.data(), prompt.size());
  termios saved{};
  const bool is_tty = ::tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    // The change is made on a copy, so that saved can be put back unaltered after the read.
    termios quiet = saved;
    // Only ECHO is cleared; line mode stays as it was found, so Backspace keeps working. TCSAFLUSH
    // below also drops keys typed before the echo went off, so they do not end up in the password.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  // Reading byte by byte takes nothing beyond the newline. The loop also stops at end of input or
  // on an error, and what came until then is returned as the line.
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  // Without this the shell would be left with echo off. The newline written next stands in for the
  // user's Enter, which was not shown.
  if (is_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
#endif
}

// Settles once, from --password-stdin, where passwords come from, so one command never mixes the
// two sources.
class PasswordSource {
 public:
  explicit PasswordSource(const std::vector<std::string>& args)
      : from_stdin_(blcli::has_flag(args, "--password-stdin")) {}
  std::string read(const std::string& prompt) const {
    if (from_stdin_) return stdin_line();
    // A missing terminal is an error and not a silent change to standard input; the message names
    // the switch to use.
    if (auto s = tty_secret(prompt)) return *s;
    throw bl::Error("无法读取密码：没有可用的终端，请使用 --password-stdin");
  }
  // A new password typed twice on the terminal; once from standard input.
  std::string read_new(const std::string& prompt) const {
    const std::string first = read(prompt);
    // Asking again here would consume another line, and passwd would then need three lines instead
    // of the two that the usage text promises.
    if (from_stdin_) return first;
    if (read("请再次输入新密码：") != first) throw bl::Error("两次输入的新密码不一致，操作已取消。");
    return first;
  }

 private:
  bool from_stdin_;
};

// Must run before a command changes the library. A setup problem is reported first, so nobody is
// asked for a password that cannot be checked.
void unlock_or_throw(bl::LibraryPassword& password, const PasswordSource& source) {
  if (const std::string problem = password.setup_problem(); !problem.empty())
    throw bl::PermissionError(problem);
  if (!password.verify_password(source.read("请输入管理密码：")))
    throw bl::PermissionError("密码不正确，操作已取消。");
}

// Read-only commands never create a library by accident at a mistyped path.
std::shared_ptr<bl::SpectralLibrary> open_existing(const Paths& p, std::shared_ptr<bl::LibraryPassword> pw) {
  // delete relies on this test too, while insert builds its SpectralLibrary directly and so does
  // not require an existing file.
  if (!QFileInfo::exists(QString::fromStdString(p.db))) throw bl::Error("谱线库不存在：" + p.db);
  return std::make_shared<bl::SpectralLibrary>(p.db, std::move(pw));
}

// Prints an unknown value as null, because 0 would read as a measured result.
bl::Json optional_number(const std::optional<double>& v) {
  return v ? bl::Json(*v) : bl::Json(nullptr);
}

int cmd_query(const std::vector<std::string>& args, const Paths& p) {
  bl::LibraryFilter f;
  const std::pair<const char*, const char*> opts[] = {
      {"--crop-type", "crop_type"},     {"--water-min", "water_pct_min"},
      {"--water-max", "water_pct_max"}, {"--keyword", "keyword"},
      {"--category", "category"},       {"--measurement-type", "measurement_type"}};
  for (const auto& [opt, key] : opts) {
    // Only options that were given enter the filter, so an absent one sets no condition. Values go
    // in as typed: --water-min 10 becomes the text "10" under water_pct_min.
    if (blcli::has_flag(args, opt)) f[key] = blcli::opt_value(args, opt);
  }
  const auto lib = open_existing(p, std::make_shared<bl::LibraryPassword>(p.auth));
  bl::Json out = bl::Json::array();
  for (const auto& item : lib->query_listing(f)) {
    const auto& r = item.record;
    bl::Json j = bl::Json::object();
    j["record_id"] = r.record_id;
    j["crop_type"] = r.crop_type;
    j["water_pct"] = optional_number(r.water_pct);
    j["notes"] = r.notes;
    j["points"] = item.points;
    j["name"] = r.name;
    j["category"] = r.category;
    j["measurement_type"] = r.measurement_type;
    j["weight"] = r.weight;
    j["is_builtin"] = r.is_builtin;
    out.push_back(std::move(j));
  }
  blcli::write_stdout(out.dump(2));
  return 0;
}

int cmd_insert(const std::vector<std::string>& args, const std::vector<std::string>& pos, const Paths& p) {
  if (pos.size() != 2 || !blcli::has_flag(args, "--crop-type") || !blcli::has_flag(args, "--water")) {
    return blcli::usage_error(kUsage);
  }
  // The file and the water value are read before the library is opened or a password asked for, so
  // bad input fails without touching either.
  const bl::SpectrumData s = first_spectrum(pos[1]);
  bl::LibraryRecord rec;
  rec.record_id = blcli::opt_value(args, "--id");
  rec.crop_type = blcli::opt_value(args, "--crop-type");
  rec.water_pct = number_arg(blcli::opt_value(args, "--water"), "--water");
  rec.name = blcli::opt_value(args, "--name", s.label);
  // The category falls back to the crop type, so rec.crop_type must be set before this line.
  rec.category = blcli::opt_value(args, "--category", rec.crop_type);
  rec.measurement_type = s.data_type;
  rec.notes = blcli::opt_value(args, "--notes");
  rec.wl = s.wavelengths;
  rec.reflectance = s.intensities;

  // The library and unlock_or_throw share this one object, so whatever verify_password records in
  // it is there when insert runs. Two separate objects would break that link.
  auto password = std::make_shared<bl::LibraryPassword>(p.auth);
  bl::SpectralLibrary lib(p.db, password);
  unlock_or_throw(*password, PasswordSource(args));
  bl::Json out = bl::Json::object();
  // The printed id is the one insert returns, not the text of --id, which may not have been given.
  out["record_id"] = lib.insert(rec);
  blcli::write_stdout(out.dump(2));
  return 0;
}

int cmd_delete(const std::vector<std::string>& args, const std::vector<std::string>& pos, const Paths& p) {
  // pos[0] is the subcommand itself, so two entries mean exactly one id.
  if (pos.size() != 2) return blcli::usage_error(kUsage);
  auto password = std::make_shared<bl::LibraryPassword>(p.auth);
  const auto lib = open_existing(p, password);
  unlock_or_throw(*password, PasswordSource(args));
  lib->delete_record(pos[1]);
  bl::Json out = bl::Json::object();
  out["deleted"] = pos[1];
  blcli::write_stdout(out.dump(2));
  return 0;
}

int cmd_identify(const std::vector<std::string>& args, const std::vector<std::string>& pos, const Paths& p) {
  if (pos.size() != 2) return blcli::usage_error(kUsage);
  const double top = number_arg(blcli::opt_value(args, "--top", "5"), "--top");
  // number_arg yields a double, so whole numbers are checked here: 3 passes, while 0, 2.5 and 2e6
  // are refused. NaN is refused as well, being unequal to itself. The upper limit keeps the cast
  // to int in range.
  if (top < 1 || top != std::floor(top) || top > 1e6) throw bl::InvalidArgument("--top 需要一个正整数");
  const bl::SpectrumData s = first_spectrum(pos[1]);
  const auto lib = open_existing(p, std::make_shared<bl::LibraryPassword>(p.auth));
  bl::Json out = bl::Json::array();
  for (const auto& r : bl::identify(*lib, s.wavelengths, s.intensities, static_cast<int>(top),
                                    blcli::opt_value(args, "--crop"))) {
    bl::Json j = bl::Json::object();
    j["record_id"] = r.record.record_id;
    j["crop_type"] = r.record.crop_type;
    j["similarity"] = r.similarity;
    j["cosine_sim"] = r.cosine_sim;
    j["pearson_r"] = r.pearson_r;
    j["rank"] = r.rank;
    j["name"] = r.record.name;
    j["water_pct"] = optional_number(r.record.water_pct);
    out.push_back(std::move(j));
  }
  blcli::write_stdout(out.dump(2));
  return 0;
}

// Takes no Paths, as the estimate is given only the spectrum, neither library nor password.
int cmd_water(const std::vector<std::string>& pos) {
  if (pos.size() != 2) return blcli::usage_error(kUsage);
  const bl::SpectrumData s = first_spectrum(pos[1]);
  const bl::WaterEstimate w = bl::estimate_water_content(s.wavelengths, s.intensities);
  bl::Json out = bl::Json::object();
  out["water_pct"] = w.water_pct;
  out["ci_pct"] = w.ci_pct;
  blcli::write_stdout(out.dump(2));
  return 0;
}

int cmd_init_password(const std::vector<std::string>& args, const Paths& p) {
  bl::LibraryPassword password(p.auth);
  // An existing password cannot be replaced here; that goes through passwd, which asks for the old
  // one. If setup_problem has something to report, its text takes the place of that hint.
  if (!password.needs_initial_password()) {
    const std::string problem = password.setup_problem();
    return blcli::fail(problem.empty() ? "谱线库管理密码已设置，请使用 passwd 修改" : problem);
  }
  // On first use the directory may not exist yet; mkpath also makes missing parents and accepts a
  // directory that is already there.
  QDir().mkpath(QFileInfo(QString::fromStdString(p.auth)).absolutePath());
  password.init_password(PasswordSource(args).read_new("请设置初始管理密码（至少6位）："));
  std::cerr << "初始管理密码已设置。" << std::endl;
  return 0;
}

int cmd_passwd(const std::vector<std::string>& args, const Paths& p) {
  bl::LibraryPassword password(p.auth);
  const PasswordSource source(args);
  // With --password-stdin the first line is the old password and the second the new one. The two
  // named values fix that order: as arguments of a single call, the reads could happen in either
  // order.
  const std::string old_pwd = source.read("请输入旧密码：");
  const std::string new_pwd = source.read_new("请输入新密码：");
  password.change_password(old_pwd, new_pwd);
  std::cerr << "密码已修改。" << std::endl;
  return 0;
}

int run(const std::vector<std::string>& args) {
  // Scans all arguments before anything else, so the explanation comes even without a valid
  // subcommand. rfind at position 0 tests for a prefix: --password=x is caught, --password-stdin
  // is not.
  for (const auto& a : args) {
    if (a == "--password" || a.rfind("--password=", 0) == 0) {
      return blcli::fail("密码不能作为命令行参数传递：请在终端输入，或使用 --password-stdin");
    }
  }
  const auto pos = blcli::positionals(args, kValueOpts);
  if (pos.empty()) return blcli::usage_error(kUsage);
  try {
    const Paths p = paths_of(args);
    const std::string& sub = pos[0];
    // Subcommands without positionals of their own are counted here, the others count inside their
    // function. A surplus word after query therefore falls through to the usage text.
    if (sub == "query" && pos.size() == 1) return cmd_query(args, p);
    if (sub == "insert") return cmd_insert(args, pos, p);
    if (sub == "delete") return cmd_delete(args, pos, p);
    if (sub == "identify") return cmd_identify(args, pos, p);
    if (sub == "water") return cmd_water(pos);
    if (sub == "init-password" && pos.size() == 1) return cmd_init_password(args, p);
    if (sub == "passwd" && pos.size() == 1) return cmd_passwd(args, p);
    return blcli::usage_error(kUsage);
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

// "--password" is listed so that it reaches run(), which explains why
// passwords never come from the command line.
const blcli::Registrar reg("library", "Spectral library: query, insert, delete, identify, water, passwords",
                           {kUsage,
                            [] {
                              // A copy is extended, so kValueOpts, which run uses to find the
                              // positionals, stays without --password.
                              auto v = kValueOpts;
                              v.push_back("--password");
                              return v;
                            }(),
                            {"--password-stdin"}},
                           run);

}  // namespace
