// zephtestapp: the engine test console. See `zephtestapp --help`.
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <string>

#include "zephtestapp.h"

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: zephtestapp [POLICY]\n"
               "  POLICY  the policy document to start the engine on\n"
               "          (default: zeph.xml in the working directory)\n"
               "Qt's own options (-platform, -style, ...) are accepted as well.\n");
}

}  // namespace

int main(int argc, char** argv) {
  CZephTestAppApp app(argc, argv);
  // Qt has taken its own options out by now.
  const QStringList args = CZephTestAppApp::arguments();
  // Tested before the argument count, so --help in first place wins even when more arguments
  // follow.
  if (args.size() >= 2 && (args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h"))) {
    PrintUsage(stdout);
    return 0;
  }
  // A single argument with a leading dash counts as a mistyped option, so a policy file named
  // -a.xml has to be given as ./-a.xml. With two arguments, the second one is reported.
  if (args.size() > 2 || (args.size() == 2 && args[1].startsWith(QLatin1Char('-')))) {
    std::fprintf(stderr, "zephtestapp: unexpected argument '%s'\n",
                 args.size() > 2 ? args[2].toLocal8Bit().constData()
                                 : args[1].toLocal8Bit().constData());
    PrintUsage(stderr);
    return 2;
  }
  // Stays empty only when no argument was given, as an explicit empty one is refused below.
  std::string policy;
  if (args.size() == 2) {
    // The limit applies to encoded bytes, not characters: 130 two-byte characters make 260 bytes
    // and are refused.
    policy = QFile::encodeName(args[1]).toStdString();
    // The engine keeps the path in 255 bytes with its terminator.
    if (policy.empty() || policy.size() > 254) {
      std::fprintf(stderr, "zephtestapp: policy path must have 1 to 254 bytes, not %zu\n",
                   policy.size());
      return 2;
    }
  }
  app.InitInstance();
  return app.RunDialog(policy);
}
