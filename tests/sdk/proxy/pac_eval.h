// Evaluates a PAC file body with node, standing in for the browser's
// isInNet (dotted hosts only), for the local HTTP proxy's tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace test {

// Runs the PAC body under node with an isInNet for dotted hosts and returns
// FindProxyForURL's answer for each host, one per line.
inline std::vector<std::string> eval_pac(const std::string& body, const std::vector<std::string>& hosts) {
  char path[] = "/tmp/pac_eval_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string js =
      "function toNum(a){var p=a.split('.');if(p.length!=4)return null;var n=0;"
      "for(var i=0;i<4;i++){if(!/^[0-9]+$/.test(p[i]))return null;n=n*256+Number(p[i]);}return n;}\n"
      "function isInNet(host,net,mask){var h=toNum(host),n=toNum(net),m=toNum(mask);"
      "if(h===null)return false;return ((h&m)>>>0)===((n&m)>>>0);}\n";
  js += body;
  js += "\nvar hosts = ";
  js += "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) js += (i ? ",\"" : "\"") + hosts[i] + "\"";
  js += "];\nfor (var h of hosts) console.log(String(FindProxyForURL('http://' + h + '/', h)));\n";
  EXPECT_EQ(write(fd, js.data(), js.size()), static_cast<ssize_t>(js.size()));
  close(fd);
  velmora::ProcessOptions o;
  o.argv = {"node", path};
  o.search_path = true;
  o.out = velmora::ChildOutput::kCapture;
  o.err = velmora::ChildOutput::kInherit;
  o.capture_max = 1 << 16;
  const velmora::ProcessResult r = velmora::RunProcess(o);
  unlink(path);
  EXPECT_EQ(r.ExitStatus(), 0) << js;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl = r.output.find('\n'); nl != std::string::npos; nl = r.output.find('\n', at)) {
    out.push_back(r.output.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace test
