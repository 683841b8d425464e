// nimbrel: the video demo. See `nimbrel --help`.
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <string>

#include "nimbrel.h"
#include "nimbreldoc.h"
#include "zeph/port/descriptor.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when an argument is refused.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: nimbrel [--policy PATH] [--connect ADDR] [--start] [--adapt] [--report]\n"
               "               [--interval MS] [--events FILE] [--timeline FILE.svg]\n"
               "At start-up, in this order, each option does what its menu command does:\n"
               "  --policy PATH   the policy document the engine is made with\n"
               "                  (default: zephRules.xml in the working directory)\n"
               "  --connect ADDR  File > Connect to ...: the peer's address or host name\n"
               "  --start         File > Start: the video timer, every 500 ms (or MS)\n"
               "  --adapt         Adaptation > Use Adaptation: adaptation switched on\n"
               "  --report        print \"peer picture N WxH\" for every picture the remote\n"
               "                  pane shows (N: the peer's frame number) and \"status: TEXT\"\n"
               "                  for every new status text\n"
               "  --interval MS   the video timer's period in milliseconds, from 1 to\n"
               "                  3600000 (default 500): one frame each MS\n"
               "  --events FILE   write the engine's event stream to FILE as JSON lines, as\n"
               "                  it goes (the stream of zeph run --events)\n"
               "  --timeline FILE.svg  a timeline picture of the run, written to\n"
               "                       FILE.svg when Nimbrel ends (the picture of\n"
               "                       zeph run --timeline)\n"
               "  --help          this text\n"
               "SIGINT and SIGTERM end Nimbrel as File > Exit does.\n"
               "Qt's own options (-platform, -style, ...) are accepted as well.\n");
}

// Returns the exit status 2, so that main can report and leave in one statement.
int Refuse(const char* what) {
  std::fprintf(stderr, "nimbrel: %s\n", what);
  PrintUsage(stderr);
  return 2;
}

// A whole number of milliseconds within the timer's range; nothing else
// (no sign, no fraction, no trailing text).
bool ReadInterval(const QString& text, UINT* pMs) {
  bool ok = false;
  // The range is tested on this wide value before the cast to UINT could cut it. The digit tests
  // at both ends turn away what the conversion itself tolerates, such as blanks around the number;
  // the empty test must come before front() and back(). With limits 1 and 3600000, "40" passes
  // while "0", " 40" and "3600001" fail and leave *pMs unchanged.
  const qulonglong ms = text.toULongLong(&ok, 10);
  if (!ok || text.isEmpty() || !text.front().isDigit() || !text.back().isDigit() ||
      ms < CNimbrelDoc::kMinVideoPeriodMs ||
      ms > CNimbrelDoc::kMaxVideoPeriodMs)
    return false;
  *pMs = static_cast<UINT>(ms);
  return true;
}

}  // namespace

// Options are only collected in the loop and handed to OnFileNew together, so their order on the
// command line does not matter, and a refused one ends the program before a document is made. The
// exit status is 0 for help, 2 for a bad command line, 1 when OnFileNew gives no document, and
// otherwise what Exec returns.
int main(int argc, char** argv) {
  // Help needs no display: answered before Qt looks for one.
  for (int i = 1; i < argc; ++i) {
    // Every position counts, even that of another option's value: "--policy --help" prints the
    // help and ends with 0.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
  }
  // Taken through a descriptor from here on: blocked before Qt or the
  // engine starts a thread, so every thread leaves them to it.
  const int signalFd = OpenStopSignalFd();
  CNimbrelApp app(argc, argv);
  // Qt has taken its own options out by now.
  const QStringList args = CNimbrelApp::arguments();
  CNimbrelOptions options;
  // Starts at 1 because the first entry is the program's name. A repeated option overwrites its
  // earlier value, so the last one holds.
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    // Tells only that another argument follows, not what it looks like: "--policy --start" takes
    // "--start" as the path. Each branch that reads a value moves i past it, so the loop does not
    // see it again as an option.
    const bool bHasValue = i + 1 < args.size();
    if (arg == QLatin1String("--policy")) {
      if (!bHasValue) return Refuse("--policy needs a path");
      options.policy = QFile::encodeName(args[++i]).toStdString();
      // The engine keeps the path in 255 bytes with its terminator.
      if (options.policy.empty() || options.policy.size() > 254)
        return Refuse("the policy path must have 1 to 254 bytes");
    } else if (arg == QLatin1String("--connect")) {
      if (!bHasValue) return Refuse("--connect needs an address");
      // UTF-8, as for the text from the connect dialog, so both routes are measured in the same
      // bytes. An empty address passes the size test; bConnect, not the text, records that the
      // option was given.
      options.connect = args[++i].toUtf8().toStdString();
      options.bConnect = true;
      if (options.connect.size() > CNimbrelDoc::kMaxAddress)
        return Refuse("the address must have at most 254 bytes");
    } else if (arg == QLatin1String("--start")) {
      options.bStart = true;
    } else if (arg == QLatin1String("--adapt")) {
      options.bAdapt = true;
    } else if (arg == QLatin1String("--report")) {
      options.bReport = true;
    } else if (arg == QLatin1String("--interval")) {
      // The order of the two tests matters: without a following argument, args[++i] would read
      // past the end of the list.
      if (!bHasValue || !ReadInterval(args[++i], &options.nIntervalMs))
        return Refuse("--interval needs milliseconds from 1 to 3600000");
    } else if (arg == QLatin1String("--events") || arg == QLatin1String("--timeline")) {
      const bool bEvents = arg == QLatin1String("--events");
      // Looks ahead without moving i; the step over the value happens once, where the file name is
      // stored.
      if (!bHasValue || args[i + 1].isEmpty())
        return Refuse(bEvents ? "--events needs a file" : "--timeline needs a file");
      (bEvents ? options.events : options.timeline) = QFile::encodeName(args[++i]).toStdString();
    } else {
      const std::string text = arg.toLocal8Bit().toStdString();
      std::fprintf(stderr, "nimbrel: unexpected argument '%s'\n", text.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  app.InitInstance();
  app.WatchStopSignals(signalFd);
  // A record that cannot be written has been named on stderr.
  if (app.OnFileNew(options) == nullptr) return 1;
  // By now the options are applied and the stop signals watched; the event loop runs until the
  // program ends.
  return app.Exec();
}
