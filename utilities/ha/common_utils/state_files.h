// The node's own state on disk (the state folder, the embedded database, the
// log, the cycle lock) gets fixed permission bits whatever the process's
// umask: folders 0750, files 0640. Only what is created here gets them; a
// folder or file that exists keeps its bits.
#pragma once

#include <sys/types.h>

#include <string>

namespace utilities::ha::common_utils {

inline constexpr mode_t STATE_FOLDER_MODE = 0750;
inline constexpr mode_t STATE_FILE_MODE = 0640;

// Creates `dir` and its missing parents, each with STATE_FOLDER_MODE.
// Raises HaError naming the folder and the system's reason.
void create_state_folder(const std::string& dir);

// Creates `file` empty with STATE_FILE_MODE when it does not exist yet.
// Returns whether it created the file; false as well when the folder is
// missing or the file cannot be created, which the caller's own open of the
// file then reports in its own words.
bool create_state_file(const std::string& file);

}  // namespace utilities::ha::common_utils
