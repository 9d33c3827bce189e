// tunwarden: the root daemon that runs the tunnel for local clients.
#include "tunwarden.h"

int main(int argc, char** argv) {
  tunwarden::DaemonOptions options;
  (void)tunwarden::ParseDaemonArgs(argc, argv, options);
  return tunwarden::RunDaemon(options, tunwarden::DefaultHostHooks());
}
