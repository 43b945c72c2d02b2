// "-" as a file name and the check against standard output's own file.
#include "tools/common/file-names.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/cli.h"

namespace xt {

bool IsStandardStream(const char* path) { return path != nullptr && std::strcmp(path, "-") == 0; }

std::string FileDisplayName(const char* path, bool output) {
  if (IsStandardStream(path)) return output ? "standard output" : "standard input";
  return Quoted(path);
}

bool NotStandardOutputFile(const char* option, const char* path, std::string& message) {
  if (path == nullptr || IsStandardStream(path)) return true;
  struct stat out{}, named{};
  // A path that does not exist yet cannot be the file standard output is open on, so a failed stat
  // passes.
  if (fstat(STDOUT_FILENO, &out) != 0 || stat(path, &named) != 0) return true;
  // Inode numbers repeat across file systems, so only device and inode together identify a file.
  if (out.st_dev != named.st_dev || out.st_ino != named.st_ino || S_ISCHR(named.st_mode)) return true;
  message = std::string("--") + option + " " + Quoted(path) + " is standard output's file: give --" + option +
            " - for standard output";
  return false;
}

std::string ShellWord(const char* path) {
  const std::string text = path;
  // Unquoted, an empty word would vanish from the command and a leading ~ could expand to a home
  // directory.
  bool plain = !text.empty() && text[0] != '-' && text[0] != '~';
  for (const char c : text)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("._-/+:,@%=", c) != nullptr);
  if (plain) return text;
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so each quote closes them, adds \' and reopens
  // them: it's becomes 'it'\''s'.
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace xt
