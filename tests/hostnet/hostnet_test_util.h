// Helpers for the host network tests. Everything here runs inside the
// sandbox runner: private network, /etc, /var and /run.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace hostnet_test {

inline bool InSandbox() {
  const char* v = std::getenv("VSANDBOX");
  return v && std::string(v) == "1";
}

// Output of a constant shell line (test set-up only).
inline std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline int ShStatus(const std::string& line) {
  int st = std::system((line + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fresh directory under the sandbox's private /run.
inline std::string TempDir() {
  char tmpl[] = "/run/hostnet-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// Routes of the main tables, in a stable text form.
inline std::string RouteSnapshot() {
  return Sh("ip -4 route show table main; echo ---; ip -6 route show table main");
}

// Records every command's text; optionally runs it for real as well.
class RecordingRunner : public CommandRunner {
 public:
  explicit RecordingRunner(bool passthrough = false, int status = 0) : passthrough_(passthrough), status_(status) {}
  ~RecordingRunner() override { SetCommandRunner(previous_); }
  void Install() { previous_ = SetCommandRunner(this); }

  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + ShellQuote(a);
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(text);
    }
    if (!passthrough_) {
      if (exit_status) *exit_status = status_;
      return 0;
    }
    return RealCommandRunner().Run(argv, exit_status);
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The recorded lines with the `ip` program's path replaced by "ip".
  std::vector<std::string> IpLines() {
    std::vector<std::string> out;
    const char* ip = FindIpCommand();
    std::string prefix = std::string(ip ? ip : "") + " ";
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back("ip " + l.substr(prefix.size()));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool passthrough_;
  int status_;
  CommandRunner* previous_ = nullptr;
};

}  // namespace hostnet_test
