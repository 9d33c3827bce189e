// Port files: written through a fresh file and a rename, read only when
// their owner and mode can be trusted.
#include "port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log.h"
#include "text_util.h"
#include "unique_fd.h"

namespace Corvane::IPC {

std::string PortFileDir() { return "/var/log/Velmora/"; }

std::string UdpPortFilePath() { return PortFileDir() + "com.varlo.vpn.port"; }
std::string TcpPortFilePath() { return PortFileDir() + "com.varlo.vpn.tcpport"; }

bool WritePortFile(const std::string& path, std::uint16_t port) {
  // mkostemp swaps the six X's for a unique suffix and creates the file beside the target, so the
  // final rename stays within one directory and one filesystem.
  std::string tmp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    LOGE("failed to open bind port file %s\n", path.c_str());
    return false;
  }
  char text[8];
  // A 16-bit port prints at most five digits, so eight bytes always fit; the checks on n still
  // turn a failed or cut-off format into a failure.
  int n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(port));
  bool ok = fchmod(fd.get(), 0644) == 0 && n > 0 && static_cast<size_t>(n) < sizeof text &&
            write(fd.get(), text, static_cast<size_t>(n)) == n;
  // The descriptor is closed before the rename, so the file is complete before it appears under
  // path.
  fd.reset();
  if (!ok) {
    LOGE("failed to write bind port to %s\n", path.c_str());
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    LOGE("failed to open bind port file %s\n", path.c_str());
    ok = false;
  }
  // Every failure after mkostemp removes the temporary file, so no stray sibling of path is left
  // behind.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::uint16_t ReadPortFile(const std::string& path) {
  // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps a FIFO planted at the path
  // from blocking the open. Either way the result is kDefaultPort.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    LOGE("failed to open bind port file %s\n", path.c_str());
    return kDefaultPort;
  }
  struct stat st {};
  // fstat runs on the opened descriptor, so the checks apply to the very file that is then read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    LOGE("bind port file %s is not trusted, using port %u\n", path.c_str(), static_cast<unsigned>(kDefaultPort));
    return kDefaultPort;
  }
  char buf[16];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n < 0) {
    LOGE("failed to read bind port file %s\n", path.c_str());
    return kDefaultPort;
  }
  std::uint64_t port = 0;
  // The parse caps the value at 65535 and 0 is refused separately, so "70000" and "0" both give
  // kDefaultPort.
  if (!velmora::parse_uint(velmora::trim(std::string_view(buf, static_cast<size_t>(n))), 65535, port) ||
      port == 0) {
    return kDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace Corvane::IPC
