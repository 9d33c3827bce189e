// Must not compile: an SDK internal header seen from outside the SDK. The
// layout tests build this file against each consumer's own include paths.
#include "tunnel/tnp.h"

int main() { return 0; }
