// Command-line options of the substitute driver.
#include "driver_options.h"

#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <cmath>
#include <cstdio>

namespace bl::driver {

namespace {

// Printed as it stands by --help. The option descriptions given to QCommandLineParser are never
// shown, so a new or changed option has to be described here by hand.
const char* HELP_TEXT = R"(Usage: BrightlaneDriver [options]

Substitute driver for Brightlane: simulates spectrometers and serves the
newline-delimited JSON control protocol on a local socket. One client at a
time: a new client takes over, and the previous one gets an "error" event
and is disconnected.

Options:
  --pipe NAME            Server name to listen on (default: $BRIGHTLANE_PIPE,
                         else "BrightlaneControl"). An absolute path is used
                         as the socket path; a stale socket file is removed.
  --devices SET          USB devices: none | vis | nir | both (default both).
                         vis = BL-VIS2048 (silicon, 2048 px, 200-1100 nm),
                         nir = BL-NIR512 (InGaAs, 512 px, 900-1700 nm, TEC).
                         Channel ids follow the list order (0, 1).
  --source KIND          Light source: halogen (3000 K lamp, default) | led
                         (white LED) | mercury (Hg-Ar lines) | raman (sample
                         under a 532 nm laser) | dark (shutter closed).
                         With raman the VIS device is the Raman bench
                         BL-RAM2048 (2048 px, 526-680 nm, axis reads a few
                         cm-1 low until calibrated on silicon).
  --raman-sample S       Raman sample: silicon (520 cm-1 line, default) |
                         graphite | defective | graphene | nanotube.
  --laser on|off         Raman bench: laser on (default) or off; with the
                         laser off the bench gives its dark frames.
  --bench-stdin          Read bench commands from stdin, one a line, as an
                         operator changes the bench while acquiring:
                         "sample S" puts sample S under the laser,
                         "laser on" / "laser off" switch the laser;
                         "net off" / "net on" cut and restore the network
                         spectrometer's data (it stays connected);
                         "light off" / "light on" close and open a shutter
                         in front of every device (an exposure running
                         across the change gets its share of light);
                         "source S" puts another source (as --source) in
                         front of the fibre.
  --drop-after N         After N spectrum frames on a connection, write half
                         of the next frame and drop the connection; keep
                         serving so the client can reconnect.
  --garbage [KINDS]      Mix junk into the event stream. KINDS is a comma
                         list of text (non-JSON line), bom (event with a
                         byte-order mark), cr (event ended by CR LF), empty
                         (empty line), binary (non-UTF-8 line); default all.
  --max-rate HZ          Benchmark mode: continuous frames at HZ per device
                         regardless of integration time (counts still scale
                         with it). Frames are skipped, never queued, while
                         the client is slower.
  --seed N               Seed of the noise generator (reproducible frames).
  --write-irr DIR        Write the irradiance calibration files of the VIS
                         and NIR devices into DIR and exit.
  --quiet                No diagnostics on stderr.
  -h, --help             Show this help and exit.

Simulated network spectrometer: BL-ETH2048 (cooled CCD, 2048 px,
350-1000 nm, TEC) at 127.0.0.2:21441, found by net_discover from any local
address; net_connect gives it channel id 100.
)";

// Turns the comma list into GarbageKind bits. An empty text or "all" selects every kind; "text,cr"
// gives bits 0 and 2, that is 5. On an unknown word it returns false with the bits of the earlier
// words already in `out`.
bool parse_garbage(const QString& text, unsigned& out) {
  if (text.isEmpty() || text == "all") {
    out = GARBAGE_ALL;
    return true;
  }
  out = 0;
  for (const QString& k : text.split(',', Qt::SkipEmptyParts)) {
    const QString t = k.trimmed();
    if (t == "text")
      out |= GARBAGE_TEXT;
    else if (t == "bom")
      out |= GARBAGE_BOM;
    else if (t == "cr")
      out |= GARBAGE_CR;
    else if (t == "empty")
      out |= GARBAGE_EMPTY;
    else if (t == "binary")
      out |= GARBAGE_BINARY;
    else if (t == "all")
      out |= GARBAGE_ALL;
    else
      return false;
  }
  // A list of separators only, such as ",", names no kind and is refused here rather than quietly
  // switching the junk off.
  return out != 0;
}

// Returns false so that a caller can report and leave in one statement. Exit code 2 marks a usage
// error, while --help ends with 0.
bool fail(const QString& msg, int& exit_code) {
  std::fprintf(stderr, "BrightlaneDriver: %s\nTry --help.\n", msg.toLocal8Bit().constData());
  exit_code = 2;
  return false;
}

}  // namespace

// Fills `out` option by option and stops at the first bad one, so after a false return `out` may
// be half filled and should not be used. An option that is absent leaves the default of
// DriverOptions in place.
bool parse_driver_options(const QStringList& args_in, DriverOptions& out, int& exit_code) {
  // "--garbage" takes an optional value; QCommandLineParser cannot express that,
  // so a bare flag is rewritten to its default here.
  QStringList args;
  for (int i = 0; i < args_in.size(); ++i) {
    const QString& a = args_in[i];
    // The flag counts as bare when it is the last argument or another option follows: "--garbage
    // --quiet" becomes "--garbage=all --quiet", while "--garbage text,cr" passes through
    // unchanged. Index 0 is the program name and is never rewritten.
    if (i > 0 && a == "--garbage" && (i + 1 >= args_in.size() || args_in[i + 1].startsWith('-'))) {
      args << "--garbage=all";
    } else {
      args << a;
    }
  }

  QCommandLineParser p;
  // Makes "-pipe X" mean the same as "--pipe X"; by default Qt would read it as the separate short
  // options p, i, p and e.
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({"h", "help"}, "help");
  const QCommandLineOption pipe("pipe", "pipe", "NAME");
  const QCommandLineOption devices("devices", "devices", "SET");
  const QCommandLineOption source("source", "source", "KIND");
  const QCommandLineOption sample("raman-sample", "sample", "S");
  const QCommandLineOption drop("drop-after", "drop", "N");
  const QCommandLineOption garbage("garbage", "garbage", "KINDS");
  const QCommandLineOption rate("max-rate", "rate", "HZ");
  const QCommandLineOption seed("seed", "seed", "N");
  const QCommandLineOption irr("write-irr", "irr", "DIR");
  const QCommandLineOption quiet("quiet", "quiet");
  const QCommandLineOption laser("laser", "laser", "on|off");
  const QCommandLineOption bench("bench-stdin", "bench");
  p.addOptions({help, pipe, devices, source, sample, drop, garbage, rate, seed, irr, quiet, laser, bench});
  // parse() hands errors back, whereas process() would print its own message and end the program,
  // bypassing `exit_code`.
  if (!p.parse(args)) return fail(p.errorText(), exit_code);
  // Tested before the values are checked, so --help works beside a bad value such as "--devices
  // x"; an unknown option has already failed in parse().
  if (p.isSet(help)) {
    std::fputs(HELP_TEXT, stdout);
    exit_code = 0;
    return false;
  }
  if (!p.positionalArguments().isEmpty())
    return fail("unexpected argument " + p.positionalArguments().first(), exit_code);

  // The option wins over the environment, and the environment over the built-in name. An empty
  // variable counts as not set.
  const QString env_pipe = QProcessEnvironment::systemEnvironment().value("BRIGHTLANE_PIPE");
  if (p.isSet(pipe))
    out.pipe = p.value(pipe);
  else if (!env_pipe.isEmpty())
    out.pipe = env_pipe;
  // Catches an explicit "--pipe=", which would otherwise replace the default with an empty name.
  if (out.pipe.isEmpty()) return fail("empty pipe name", exit_code);

  if (p.isSet(devices)) {
    const QString v = p.value(devices);
    if (v == "none")
      out.devices = DeviceSet::None;
    else if (v == "vis")
      out.devices = DeviceSet::Vis;
    else if (v == "nir")
      out.devices = DeviceSet::Nir;
    else if (v == "both")
      out.devices = DeviceSet::Both;
    else
      return fail("--devices must be none, vis, nir or both", exit_code);
  }
  if (p.isSet(source) && !parse_source_kind(p.value(source).toStdString(), out.source))
    return fail("--source must be halogen, led, mercury, raman or dark", exit_code);
  if (p.isSet(sample) && !parse_raman_sample(p.value(sample).toStdString(), out.raman_sample))
    return fail("--raman-sample must be silicon, graphite, defective, graphene or nanotube", exit_code);
  if (p.isSet(laser)) {
    const QString v = p.value(laser);
    if (v == "on")
      out.laser_on = true;
    else if (v == "off")
      out.laser_on = false;
    else
      return fail("--laser must be on or off", exit_code);
  }
  out.bench_stdin = p.isSet(bench);
  // 0 means "never" in DriverOptions, so it is not accepted as a value; leaving the option out is
  // the way to get it.
  if (p.isSet(drop)) {
    bool ok = false;
    out.drop_after = p.value(drop).toLongLong(&ok);
    if (!ok || out.drop_after < 1) return fail("--drop-after needs a positive integer", exit_code);
  }
  if (p.isSet(garbage) && !parse_garbage(p.value(garbage), out.garbage))
    return fail("--garbage kinds are text, bom, cr, empty, binary, all", exit_code);
  if (p.isSet(rate)) {
    bool ok = false;
    out.max_rate_hz = p.value(rate).toDouble(&ok);
    if (!ok || !std::isfinite(out.max_rate_hz) || out.max_rate_hz <= 0.0 || out.max_rate_hz > 1e6)
      return fail("--max-rate needs a rate in Hz between 0 and 1e6", exit_code);
  }
  if (p.isSet(seed)) {
    bool ok = false;
    out.seed = p.value(seed).toULongLong(&ok);
    if (!ok) return fail("--seed needs a non-negative integer", exit_code);
    // Recorded separately because 0 is both the default and a legal seed, so the value alone
    // cannot tell whether the user chose it.
    out.seed_given = true;
  }
  if (p.isSet(irr)) {
    out.write_irr_dir = p.value(irr);
    // An empty directory has to be refused here, since an empty `write_irr_dir` means that no
    // calibration files were asked for.
    if (out.write_irr_dir.isEmpty()) return fail("--write-irr needs a directory", exit_code);
  }
  out.quiet = p.isSet(quiet);
  return true;
}

}  // namespace bl::driver
