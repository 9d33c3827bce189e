// Must compile: the public headers and the base library are what every
// consumer of the SDK sees. Built beside internal_include.cpp so a failure of
// that one is known to come from the boundary, not from a broken set-up.
#include "l3vpn.h"
#include "log.h"

int main() { return varlo_vpn_get_status() < 0 ? 1 : 0; }
