// Commit history read with libgit2: commits newest first (by commit time, as git log orders
// them), each with the files it changed, a file's history, and one commit's diff statistics.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

// ScanCommitsRequest text in, ScanCommitsReply text out.
std::string scan_commits(std::string_view request);

// FileHistoryRequest text in, a JSON list of commits out.
std::string file_history(std::string_view request);

// The changes of one commit against its first parent, as a diffstat with a summary line.
std::string commit_diff_stat(std::string_view repo_path, std::string_view commit_id);

}  // namespace qmcore
