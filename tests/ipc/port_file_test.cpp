// Port files: what a client accepts from the shared log directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "port_file.h"

namespace {

using Corvane::IPC::ReadPortFile;
using Corvane::IPC::WritePortFile;

const std::string kDir = "/var/log/Velmora/";

// Removing the path first means a leftover link or fifo is replaced, not written through; chmod
// then sets the exact mode, which the stream's creation would leave to the umask.
void Plant(const std::string& path, const std::string& content, mode_t mode = 0644) {
  unlink(path.c_str());
  std::ofstream(path) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Only plain decimal text from 1 to 65535 is taken, with a trailing newline allowed; 0,
// out-of-range, signed, partly numeric or empty content gives the default 65432.
TEST(IpcPortFile, ContentTable) {
  struct Case {
    const char* content;
    unsigned want;
  } cases[] = {
      {"40000", 40000}, {"1", 1},        {"65535", 65535}, {"0", 65432},
      {"abc", 65432},   {"", 65432},     {"70000", 65432}, {"99999999999", 65432},
      {"-5", 65432},    {"12ab", 65432}, {"4000\n", 4000},
  };
  const std::string path = kDir + "case.port";
  for (const auto& c : cases) {
    Plant(path, c.content);
    EXPECT_EQ(ReadPortFile(path), c.want) << "content \"" << c.content << "\"";
  }
}

TEST(IpcPortFile, UntrustedFilesFallBackToDefault) {
  const std::string path = kDir + "trust.port";
  Plant(path, "40000", 0666);
  EXPECT_EQ(ReadPortFile(path), 65432) << "world-writable";
  Plant(path, "40000", 0664);
  EXPECT_EQ(ReadPortFile(path), 65432) << "group-writable";
  Plant(path, "40000");
  // Changing the owner to uid 1000 needs root rights, so this test expects to run as root.
  ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
  EXPECT_EQ(ReadPortFile(path), 65432) << "owned by another user";

  // A link to a trusted file is refused too: the reader never follows links.
  const std::string target = kDir + "real.port";
  Plant(target, "40000");
  unlink(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadPortFile(path), 65432) << "symbolic link";
  EXPECT_EQ(ReadPortFile(target), 40000);

  unlink(path.c_str());
  EXPECT_EQ(ReadPortFile(path), 65432) << "missing";
  // A fifo with no writer would block an ordinary open, so the reader must refuse it without
  // waiting.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(ReadPortFile(path), 65432) << "fifo (must not block)";
}

TEST(IpcPortFile, WriteReplacesPlantedLinkWithoutTouchingItsTarget) {
  const std::string victim = "/etc/victim-file";
  std::ofstream(victim) << "precious";
  const std::string path = kDir + "planted.port";
  unlink(path.c_str());
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

  // The write must put a new regular file of mode 0644 in place of the link, while the link's
  // target in /etc keeps its content.
  ASSERT_TRUE(WritePortFile(path, 40123));
  EXPECT_EQ(Slurp(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Slurp(path), "40123");
  EXPECT_EQ(ReadPortFile(path), 40123);
}

}  // namespace
