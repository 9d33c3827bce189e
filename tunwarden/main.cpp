// tunwarden: the root daemon that runs the tunnel for local clients.
#include <unistd.h>

#include <cstdio>

#include "tunwarden.h"

int main(int argc, char** argv) {
  tunwarden::DaemonOptions options;
  (void)tunwarden::ParseDaemonArgs(argc, argv, options);
  tunwarden::ApplyHostOptions(options);
  const int rc = tunwarden::RunDaemon(options, tunwarden::DefaultHostHooks());
  // The route monitor and signal threads still run: end without tearing
  // down static objects under them.
  std::fflush(nullptr);
  _exit(rc);
}
