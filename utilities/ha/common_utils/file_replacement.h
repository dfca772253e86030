// Files replaced whole, for what the node keeps in its state folder (the node
// list backup, the incidents, what the monitor keeps between runs): a reader
// never finds a file half written, and a write that fails leaves the previous
// file as it was. Built as a library of its own, so that a fake of the common
// utilities writes through the same code.
#pragma once

#include <string>

namespace utilities::ha::common_utils {

// Replaces the file at `path` whole with `content`, bits `mode`: a temporary
// file in the same folder, written and synced, renamed over the old one. A
// failure leaves the old file as it was and no temporary file behind; the
// temporary files that interrupted writes (a killed process) left are
// removed by the next write. The folder must exist. Raises FileWriteError.
void replace_file_whole(const std::string& path, const std::string& content, unsigned mode);

// The same, for a file that most writes leave as it was: when `path` already
// is a regular file holding exactly `content` with bits `mode`, nothing is
// written, so an unchanged file costs a read instead of a synced write and a
// rename. The temporary files of interrupted writes are removed either way.
void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                   unsigned mode);

}  // namespace utilities::ha::common_utils
