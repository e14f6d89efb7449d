#include "platform/win32/command_line.h"

namespace lum::platform::win32 {

namespace {

// One argument after the program: backslashes are literal except before a quote, where
// each pair stands for one backslash; so a run of them before a quote (or before the
// closing quote) is doubled.
void appendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string quoteCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      out += ' ';
      appendQuoted(out, argv[i]);
    } else {
      // The program name ends at the next quote and knows no escapes (a file name never
      // holds a quote).
      out += '"' + argv[0] + '"';
    }
  }
  return out;
}

}  // namespace lum::platform::win32
