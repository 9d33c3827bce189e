// Faults on demand: refused logins and tunnels, killed and cut tunnels.
#include "gw_server.h"

#include "gw_conn.h"

namespace gwsim {

void GwServer::refuse_logins(int n, int msg_id) {
  refuse_login_msg_ = msg_id;
  refuse_login_ = n;
}

void GwServer::refuse_tunnels(int n, RefuseKind kind) {
  // The kind is stored before the count, so a tunnel request that takes one of the n refusals
  // reads this kind, not an older one.
  refuse_kind_ = int(kind);
  refuse_tunnel_ = n;
}

// Under conns_mu_, this only flags live tunnel connections and wakes each one with poke(); their
// own threads act on the flag. It returns how many were flagged.
int GwServer::kill_tunnels(int reason) {
  int n = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_)
    if (c->in_tunnel && !c->done) {
      c->kill_req = reason;
      c->poke();
      ++n;
    }
  return n;
}

int GwServer::close_speed_tunnels() {
  int n = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_)
    if (c->in_tunnel && !c->done && c->udp_open) {
      c->speed_close_req = true;
      c->poke();
      ++n;
    }
  return n;
}

int GwServer::close_tunnels() {
  int n = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_)
    if (c->in_tunnel && !c->done) {
      c->close_req = true;
      c->poke();
      ++n;
    }
  return n;
}

}  // namespace gwsim
