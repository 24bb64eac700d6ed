// What killed or refused installs leave in a folder: font download files,
// resume record temporaries and backup folders. Only this user's own entries
// are touched, and a backup folder goes only when every file in it still has
// its original name elsewhere.
#pragma once

#include <string>
#include <vector>

#include "platform/folder.hpp"

namespace kelo {

// Removes the backup folders in the folder that hold nothing to restore; the
// transaction calls it before it makes its own, while the files those
// backups name are still in place.
void remove_spent_backups(const platform::SafeFolder& folder);

// Removes what killed runs left in the folder: font download files, resume
// record temporaries, and backup folders whose files all still exist under
// their original names. Called under the folder's lock after an installation
// into it succeeded. Returns one message per backup folder kept because a
// file in it exists nowhere else.
[[nodiscard]] std::vector<std::string> remove_stale_leftovers(const platform::SafeFolder& folder);

}  // namespace kelo
