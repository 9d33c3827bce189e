// The process-wide traffic counters.
#include "tunnel/traffic_counters.h"

traffic_counters& g_traffic() {
  static traffic_counters t;
  return t;
}
