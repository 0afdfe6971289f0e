// Runs brightlane-cli as a user would and captures what it prints.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <optional>
#include <string>

#include "common/json.h"

namespace bl::test {

struct CliResult {
  int code = -1;  // -1 when the program crashed or did not finish
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

// `input` is written to standard input, which is then closed; `env` replaces
// the environment when given.
inline CliResult run_cli(const QStringList& args, const QByteArray& input = {},
                         const std::optional<QProcessEnvironment>& env = std::nullopt) {
  QProcess p;
  if (env) p.setProcessEnvironment(*env);
  p.start(QStringLiteral(BL_CLI_PATH), args);
  p.waitForStarted();
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(120000);
  CliResult r;
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

}  // namespace bl::test
