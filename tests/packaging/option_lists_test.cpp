// tunpilot's options as the usage text lists them, as the manual page lists
// them and as the bash completion offers them: the three must agree, and the
// program must accept every long option it documents. The usage table is the
// reference, so an option added there without its page and completion fails.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commandline.h"

using namespace tunpilot;

namespace {

using OptionSet = std::set<std::string>;

const std::string kSource = VELMORA_SOURCE_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One option word at the start of `rest` ("-s", "--stop"; between stars in
// the man page's markup), followed by an optional "," and blank; the word
// is taken off `rest`. False when none is there.
bool TakeOption(std::string_view& rest, bool starred, std::string& word) {
  auto body = [&](char c, bool first) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    if (first) return c == '?';
    return c == '_' || c == '-' || (starred && c == '=');
  };
  std::size_t i = 0;
  if (starred && (rest.empty() || rest[i++] != '*')) return false;
  const std::size_t start = i;
  if (i >= rest.size() || rest[i] != '-') return false;
  ++i;
  if (i < rest.size() && rest[i] == '-') ++i;
  if (i >= rest.size() || !body(rest[i], true)) return false;
  while (i < rest.size() && body(rest[i], false)) ++i;
  word.assign(rest.substr(start, i - start));
  if (starred && (i >= rest.size() || rest[i++] != '*')) return false;
  if (i < rest.size() && rest[i] == ',') ++i;
  if (i < rest.size() && rest[i] == ' ') ++i;
  rest.remove_prefix(i);
  return true;
}

// "\t-s, --stop\tstop vpn", "\t    --block-while-reconnecting\t...": the
// option words at the start of each line after the first.
OptionSet UsageOptions() {
  OptionSet out;
  const std::vector<std::string> lines = Lines(UsageText("tunpilot"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    const std::size_t text = rest.find_first_not_of(" \t");
    rest.remove_prefix(text == std::string_view::npos ? rest.size() : text);
    for (std::string word; TakeOption(rest, false, word);) out.insert(word);
  }
  return out;
}

// The terms of the OPTIONS section: "*-v*, *--capath* _file_".
OptionSet ManOptions(const std::string& scd) {
  OptionSet out;
  bool in_options = false;
  for (const std::string& line : Lines(scd)) {
    if (line.rfind("# ", 0) == 0) in_options = line == "# OPTIONS";
    if (!in_options || line.rfind("*-", 0) != 0) continue;
    std::string_view rest = line;
    for (std::string word; TakeOption(rest, true, word);) out.insert(word);
  }
  return out;
}

// What bash offers after "tunpilot -".
OptionSet CompletionOptions() {
  OptionSet out;
  const std::string cmd = "bash -c 'source \"" + kSource +
                          "/packaging/completion/tunpilot\"; COMP_WORDS=(tunpilot -); COMP_CWORD=1; _tunpilot; "
                          "printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) {
    std::string w(buf);
    while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
    if (!w.empty()) out.insert(w);
  }
  pclose(p);
  return out;
}

std::string Diff(const OptionSet& want, const OptionSet& got) {
  std::string s;
  for (const auto& w : want)
    if (!got.count(w)) s += " missing " + w;
  for (const auto& g : got)
    if (!want.count(g)) s += " extra " + g;
  return s;
}

TEST(OptionLists, UsageManPageAndCompletionAgree) {
  const OptionSet usage = UsageOptions();
  // The table really was read: the first and the newest options are there.
  ASSERT_TRUE(usage.count("--stop") && usage.count("-s") && usage.count("--block-while-reconnecting"))
      << Diff({}, usage);
  const std::string scd = ReadFile(kSource + "/docs/man/tunpilot.1.scd");
  ASSERT_FALSE(scd.empty());
  const OptionSet man = ManOptions(scd);
  const OptionSet completion = CompletionOptions();
  EXPECT_EQ(usage, man) << "manual page vs usage:" << Diff(usage, man);
  EXPECT_EQ(usage, completion) << "completion vs usage:" << Diff(usage, completion);
}

TEST(OptionLists, TheParserAcceptsEveryDocumentedLongOption) {
  // A value for the options that take one (the page shows a placeholder).
  const std::string scd = ReadFile(kSource + "/docs/man/tunpilot.1.scd");
  for (const std::string& opt : UsageOptions()) {
    if (opt.rfind("--", 0) != 0) continue;
    bool takes_value = false;
    for (const std::string& line : Lines(scd))
      if (line.find("*" + opt + "* ") != std::string::npos) takes_value = true;
    std::string value = "x";
    if (opt == "--count" || opt == "--interval" || opt == "--pid") value = "3";
    if (opt == "--loglevel") value = "info";
    if (opt == "--bandwidth") value = "100,100";
    if (opt == "--proxyhost") value = "proxy.example:8080";
    std::vector<std::string> args = {"tunpilot", "--host", "gw.example", opt};
    if (takes_value) args.push_back(value);
    if (opt == "--enable") args.insert(args.end(), {"--proxyhost", "proxy.example:8080"});
    if (opt == "--proxyhost" || opt == "--proxyuser" || opt == "--proxypwd") args.push_back("--enable");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    CommandlineOptions opts;
    RunSettings settings;
    std::string out;
    const ParseResult r = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), opts, settings, out);
    // An unknown option prints the usage and ends with 0.
    const bool rejected =
        r.command == Command::Exit && r.exit_code == 0 && out.find("Usage:") != std::string::npos;
    EXPECT_FALSE(rejected) << opt << " is documented but not accepted";
  }
}

}  // namespace
