// The git side of the history (History.hpp): every git command the store runs goes to the
// repository of one context folder alone; the repository is made whole beside its folder, and one
// git cannot use is set aside and made anew; a record that was cut short reads its own commits
// back from it.
#pragma once

#include <filesystem>

namespace talkweft {

// Removes the repositories that writes cut short left half-made in the bundle folder `folder`
// (beside its context folders): not one that this or another live process is making now.
void removeLeftStaging(const std::filesystem::path& folder);

}  // namespace talkweft
