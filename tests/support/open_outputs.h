// Whether a running process has an output open in a folder that has not yet
// taken its name: a file made without one (/proc shows "FOLDER/#INODE
// (deleted)") or under a temporary ".tvk-" name. Linux only (reads /proc).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarvolisk::testing {

inline bool has_output_in_progress(pid_t pid, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::canonical(folder, ec);
  if (ec) return false;
  const std::string prefix = dir.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind(prefix, 0) != 0) continue;
    const std::string name = target.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    if (name.rfind(".tvk-", 0) == 0 || (name.rfind("#", 0) == 0 && name.find(" (deleted)") != std::string::npos))
      return true;
  }
  return false;
}

}  // namespace tarvolisk::testing
