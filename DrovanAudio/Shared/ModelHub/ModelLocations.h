#pragma once

#include <filesystem>
#include <string_view>

namespace drovan {

class Repo;

// Where the toolkit's models live on disk, in one place. Two roots:
// - the models root, <Application Support>/DrovanAudio/Models, for the recognizers, voice
//   activity, enhancement and diarizer models (nothing is created there by asking);
// - the synthesis cache root, <home>/.cache/drovanaudio, whose "Models" folder holds the
//   synthesis models and assets (the cache root is created when missing).
// A family's folder is a root joined with its repository's folder name, which may name nested
// folders. Paths carry no trailing separator; callers whose paths always had one append it.
class ModelLocations {
 public:
  ModelLocations() = delete;

  // The name of the models folder under either root's parent.
  static constexpr std::string_view modelsFolderName = "Models";

  // <Application Support>/DrovanAudio. Throws foundation::FileError when neither XDG_DATA_HOME
  // nor HOME names an absolute folder.
  static std::filesystem::path toolkitFolder();
  // toolkitFolder()/"Models"; throws as toolkitFolder() does.
  static std::filesystem::path modelsRoot();
  // modelsRoot(), or <temporary folder>/DrovanAudio/Models when the Application Support folder
  // cannot be determined; never throws for that reason.
  static std::filesystem::path modelsRootOrTemporary();

  // <home>/.cache/drovanaudio, named only: nothing is created (for removing it). Throws
  // foundation::FileError when the home folder is unknown.
  static std::filesystem::path synthesisCacheRootPath();
  // synthesisCacheRootPath(), created with its missing parents when nothing exists at the
  // path (what exists is not examined). Throws foundation::FileError when the home folder is
  // unknown or the folder cannot be created.
  static std::filesystem::path synthesisCacheRoot();
  // synthesisCacheRoot()/"Models"; only the cache root is created.
  static std::filesystem::path synthesisModelsRoot();
  // synthesisModelsRoot(), created the same way as the cache root.
  static std::filesystem::path ensureSynthesisModelsRoot();

  // root/<repository's folder name>.
  static std::filesystem::path familyFolder(const std::filesystem::path& root, const Repo& repo);
};

}  // namespace drovan
