// The common utilities' whole-file writes: file_replacement.h, as the
// contract offers them to the module.
#include <string>

#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/common_utils/file_replacement.h"

namespace utilities::ha::common_utils {

void CommonUtils::replace_file_whole(const std::string& path, const std::string& content,
                                     unsigned mode) {
  common_utils::replace_file_whole(path, content, mode);
}

void CommonUtils::replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                                unsigned mode) {
  common_utils::replace_file_whole_if_changed(path, content, mode);
}

}  // namespace utilities::ha::common_utils
