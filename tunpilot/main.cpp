// tunpilot: the user's command-line client of the VPN daemon.
#include <cstdio>

#include "commandline.h"
#include "flows.h"
#include "host_tools.h"
#include "l3vpn.h"
#include "log.h"
#include "prompts.h"
#include "shaper.h"
#include "tunpilot_log.h"

int main(int argc, char** argv) {
  using namespace tunpilot;
  InstallSignalHandlers();
  varlo_vpn_init();
  varlo_vpn_set_log_level(LOG_LVL_INFO, 0);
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
  SetBandwidthLimits(settings);
  const velmora::SdkApi sdk = velmora::RealSdkApi();
  return settings.cookie_flow ? RunCookieFlow(opts, sdk) : RunConnectFlow(opts, sdk);
}
