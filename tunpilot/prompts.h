// tunpilot's terminal prompts: the interactive login callback that answers
// the SDK's questions (login method, user name, passwords, challenge, SMS
// code, proxy credentials, smart-key choices) on the terminal.
#pragma once

#include <cstdio>
#include <string_view>

#include "commandline.h"

namespace tunpilot {

// Switches the terminal's echo flags (echo, erase echo, kill echo, newline
// echo) on (1) or off (0) once pending output has drained; switching on
// prints a newline. 1 (after logging) when the terminal cannot be read or
// set, else 0.
int set_disp_mode(int fd, int on);

// Where the prompts read, write, and which terminal they switch echo on.
struct PromptIo {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  int tty_fd = 0;
};
void SetPromptIoForTest(PromptIo io);

// -q: every prompt code is answered with an error instead of a question.
void SetQuietMode(bool on);
// The options record the prompts consult (callback flags, certificate
// password as the smart-key PIN) and into which the proxy prompt stores
// what was typed. Null: none (no interactive callback).
void SetPromptOptions(CommandlineOptions* opts);

// The smart-key PIN used when no certificate password was given.
inline constexpr const char* kDefaultSkfPin = "20160618";

// The smart-key callbacks: choose the device and application (and give the
// PIN), then the container of that application.
inline constexpr int kCbSmartKeyDevice = 115;
inline constexpr int kCbSmartKeyContainer = 116;

// Handles the prompt codes (12 to 17, 19, 20, 21, 22, 25, 26, 27, 29, 30, 115, 116);
// returns 0 for the other codes without touching anything.
int PromptCallback(int code, int error, const void* in, int in_len, void* out, int* out_len);

// True for the codes PromptCallback answers.
bool IsPromptCode(int code);

// Smart-key selection: the device list of the smart-key callbacks and the
// answer.
inline constexpr int SKF_MAX_DEVICES = 4;
inline constexpr int SKF_MAX_APPS = 4;
inline constexpr int SKF_MAX_CONTAINERS = 8;
struct SkfApplication {
  char name[128];
  int container_count;
  char containers[SKF_MAX_CONTAINERS][128];
};
struct SkfDevice {
  char name[128];
  int app_count;
  SkfApplication apps[SKF_MAX_APPS];
};
struct SkfDeviceList {
  int device_count;
  SkfDevice devices[SKF_MAX_DEVICES];
};
struct SkfAnswer {
  char device[128];
  char application[128];
  char container[128];
  char pin[128];
};

}  // namespace tunpilot
