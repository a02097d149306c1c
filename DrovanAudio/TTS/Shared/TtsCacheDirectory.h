#pragma once

#include <filesystem>

namespace drovan {

// The one per-user folder under which every synthesis model and asset lives:
// <home>/.cache/drovanaudio. Models go to its sub-folder "Models".
namespace TtsCacheDirectory {

// Returns the folder, creating it with its missing parents when nothing exists at the path.
// What already exists there is not examined (a file in its place fails later reads). Throws
// foundation::FileError when the home folder is unknown or the folder cannot be created.
std::filesystem::path ensure();
// The "Models" sub-folder of ensure(), created the same way.
std::filesystem::path ensureModels();

}  // namespace TtsCacheDirectory
}  // namespace drovan
