/*
 * Finds and opens the CTC bundle's tokenizer and turns term text into token ids. Both load()
 * overloads end in one check for the file and one call to BpeTokenizer::load, whose failures are
 * rewrapped as this class's own errors. The encode methods then differ only in whether a
 * word-boundary mark goes in front.
 */
#include "ASR/CustomVocabulary/CtcTokenizer.h"

#include <exception>

#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileManager.h"

namespace drovan {

// The enum value becomes the numeric error code, so tokenizerNotFound is 0 and
// applicationSupportNotFound is 3; reordering Case changes the codes.
CtcTokenizer::Error::Error(Case c, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)), case_(c) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& folder) {
  return Error(Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name,
                                                     const std::filesystem::path& folder) {
  return Error(Case::missingFile, "Missing required file '" + name + "' in " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(
    const std::string& underlyingDescription) {
  return Error(Case::initializationFailed,
               "Failed to initialize HuggingFace tokenizer: " + underlyingDescription);
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return Error(Case::applicationSupportNotFound, "Application Support directory not found");
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
  std::filesystem::path root;
  try {
    root = ModelLocations::modelsRoot();
  } catch (const platform::Error&) {
    throw Error::applicationSupportNotFound();
  }
  return ModelLocations::familyFolder(root, Repo::parakeetCtc110m);
}

CtcTokenizer CtcTokenizer::load() { return load(defaultModelDirectory()); }

CtcTokenizer CtcTokenizer::load(const std::filesystem::path& folder) {
  // Checked before opening, so that an absent file is told apart from one that fails to load.
  if (!foundation::FileManager::fileExists(folder / "tokenizer.json")) {
    throw Error::tokenizerNotFound(folder);
  }
  try {
    return CtcTokenizer(BpeTokenizer::load(folder));
  } catch (const platform::Error& error) {
    throw Error::initializationFailed(error.description());
  } catch (const std::exception& error) {
    throw Error::initializationFailed(error.what());
  }
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const {
  // The middle flag must stay the same here and in encodeWithoutBoundary(), or encodeVariants()
  // would compare more than the boundary mark.
  return bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
  std::vector<int> marked = encode(text);
  std::vector<int> unmarked = encodeWithoutBoundary(text);
  // Equal encodings collapse to one entry, so a caller does not handle the same ids twice. The
  // comparison has to come before the moves.
  if (marked == unmarked) return {std::move(marked)};
  return {std::move(marked), std::move(unmarked)};
}

}  // namespace drovan
