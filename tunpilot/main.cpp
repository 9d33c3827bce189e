// tunpilot: the user's command-line client of the VPN daemon.
#include <cstdio>
#include <cstring>
#include <string>

#include "commandline.h"
#include "flows.h"
#include "host_tools.h"
#include "l3vpn.h"
#include "log.h"
#include "prompts.h"
#include "shaper.h"
#include "tunpilot_log.h"
#include "user_mode.h"

namespace {

// The user mode is known before the options are parsed, so that the log
// (and the parser's own log lines) goes to the right place and the daemon is
// not asked for.
bool AsksForUserMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && (std::strcmp(argv[i], "--user-mode") == 0 || std::strcmp(argv[i], "-user-mode") == 0))
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tunpilot;
  InstallSignalHandlers();
  varlo_vpn_init();
  varlo_vpn_set_log_level(LOG_LVL_INFO, 0);
  const bool user_mode = AsksForUserMode(argc, argv);
  if (user_mode) {
    // No daemon and no root: a log of the user's own.
    const std::string dir = UserLogDir();
    if (!OpenUserLog(dir))
      std::fprintf(stderr, "tunpilot: cannot open a log file in %s, not logging\n", dir.c_str());
  } else {
    OpenDailyLog();
    const int daemons = CountDaemons();
    if (daemons == 0) {
      std::printf("It seems tunwarden process is not exist, please run it as high privilege(sudo ./tunwarden)!\n");
      return 1;
    }
    if (daemons > 1) {
      std::printf(
          "It seems there are many tunwarden processes running, please stop them and make sure there is only one "
          "running!\n");
      return 1;
    }
  }

  static CommandlineOptions opts;
  RunSettings settings;
  std::string out;
  const ParseResult parsed = ParseCommandLine(argc, argv, opts, settings, out);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  switch (parsed.command) {
    case Command::Status:
      ShowStatus();
      return 0;
    case Command::Stop:
      return Disconnect();
    case Command::Break:
      return BreakConnection();
    case Command::Exit:
      return parsed.exit_code;
    case Command::Connect:
      break;
  }
  varlo_vpn_set_log_level(settings.log_level, 0);
  SetQuietMode(settings.quiet);
  if (settings.user_mode) return RunUserMode(opts, settings, RealUserModeApi());
  SetBandwidthLimits(settings);
  const velmora::SdkApi sdk = velmora::RealSdkApi();
  return settings.cookie_flow ? RunCookieFlow(opts, sdk) : RunConnectFlow(opts, sdk);
}
