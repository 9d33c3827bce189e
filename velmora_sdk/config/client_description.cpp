// The operating system description sent at login.
#include "config/client_description.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "log.h"
#include "text_util.h"

using velmora::copy_field;

int read_os_description(char* buf, std::size_t size, const char* path) {
  // The "e" mode flag opens the file with close-on-exec; fclose runs when f leaves scope.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) {
    LOGE("Can not open /var/crash/osinfo.\n");
    return 1;
  }
  char line1[100] = {}, line2[100] = {};
  // If either line cannot be read, line2 is emptied so no description is found and the function
  // still returns 0.
  if (!std::fgets(line1, sizeof line1, f.get()) || !std::fgets(line2, sizeof line2, f.get())) line2[0] = '\0';
  std::string_view l2(line2);
  std::string_view desc;
  // 12 is the length of "Description:"; the text after it is trimmed.
  if (auto p = l2.find("Description:"); p != std::string_view::npos) desc = velmora::trim(l2.substr(p + 12));
  if (buf && size) copy_field(buf, size, desc);
  return 0;
}
