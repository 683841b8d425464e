// nimbrel: the video demo. See `nimbrel --help`.
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <string>

#include "nimbrel.h"
#include "nimbreldoc.h"

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: nimbrel [--policy PATH] [--connect ADDR] [--start] [--adapt] [--report]\n"
               "At start-up, in this order, each option does what its menu command does:\n"
               "  --policy PATH   the policy document the engine is made with\n"
               "                  (default: zephRules.xml in the working directory)\n"
               "  --connect ADDR  File > Connect to ...: the peer's address or host name\n"
               "  --start         File > Start: the video timer, every 500 ms\n"
               "  --adapt         Adaptation > Use Adaptation: adaptation switched on\n"
               "  --report        print \"peer picture N WxH\" for every picture the remote\n"
               "                  pane shows (N: the peer's frame number) and \"status: TEXT\"\n"
               "                  for every new status text\n"
               "  --help          this text\n"
               "Qt's own options (-platform, -style, ...) are accepted as well.\n");
}

int Refuse(const char* what) {
  std::fprintf(stderr, "nimbrel: %s\n", what);
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Help needs no display: answered before Qt looks for one.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
  }
  CNimbrelApp app(argc, argv);
  // Qt has taken its own options out by now.
  const QStringList args = CNimbrelApp::arguments();
  CNimbrelOptions options;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    const bool bHasValue = i + 1 < args.size();
    if (arg == QLatin1String("--policy")) {
      if (!bHasValue) return Refuse("--policy needs a path");
      options.policy = QFile::encodeName(args[++i]).toStdString();
      // The engine keeps the path in 255 bytes with its terminator.
      if (options.policy.empty() || options.policy.size() > 254)
        return Refuse("the policy path must have 1 to 254 bytes");
    } else if (arg == QLatin1String("--connect")) {
      if (!bHasValue) return Refuse("--connect needs an address");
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
    } else {
      const std::string text = arg.toLocal8Bit().toStdString();
      std::fprintf(stderr, "nimbrel: unexpected argument '%s'\n", text.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  app.InitInstance();
  app.OnFileNew(options);
  return CNimbrelApp::exec();
}
