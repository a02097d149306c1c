#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// The four labels of the jieba segmenter; table columns are indexed by the raw value.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

namespace JiebaHmmStates {
inline constexpr std::array<JiebaHmmState, 4> allCases = {
    JiebaHmmState::begin, JiebaHmmState::middle, JiebaHmmState::end, JiebaHmmState::single};
std::optional<JiebaHmmState> fromRawValue(int rawValue);
}  // namespace JiebaHmmStates

// Natural-log start, transition and emission probabilities of the segmenter, read from and
// written to three headerless little-endian binary32 files ("jieba_hmm_start.bin" 16 bytes,
// "jieba_hmm_trans.bin" 64 bytes, "jieba_hmm_emit.bin" 20-byte records: scalar, then the four
// state values). Immutable once built.
class MandarinJiebaHmmTables {
 public:
  class LoadError : public platform::Error {
   public:
    enum class Kind { truncated, wrongSize, wrongShape };
    // "Jieba HMM table <name> is truncated"
    static LoadError truncated(const std::string& name);
    // "Jieba HMM table <name> has size <actual> bytes, expected <expected>"
    static LoadError wrongSize(const std::string& name, long expected, long actual);
    // Tables built in code: "Jieba HMM table <name> has <actual> values, expected <expected>"
    static LoadError wrongShape(const std::string& name, long expected, long actual);
    Kind errorCase() const noexcept { return kind_; }

   private:
    LoadError(Kind kind, std::string description);
    Kind kind_;
  };

  using Emission = std::array<double, 4>;

  // A character without an emission entry scores this under every state.
  static constexpr double unknownCharLogProb = -3.14e38;

  // Throws LoadError (wrongShape) unless start has 4 values, trans 4 rows of 4 and every
  // emission row 4 values.
  MandarinJiebaHmmTables(const std::vector<double>& start,
                         const std::vector<std::vector<double>>& trans,
                         const std::unordered_map<std::string, std::vector<double>>& emit);
  // Decodes the contents of the three files; throws LoadError.
  MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                         std::string_view emitData);
  // Reads the three files of `directory`; a file that cannot be read throws FileError.
  static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

  struct Encoded {
    std::string start;
    std::string trans;
    std::string emit;
  };
  Encoded encoded() const;

  const std::array<double, 4>& start() const noexcept { return start_; }
  const std::array<std::array<double, 4>, 4>& trans() const noexcept { return trans_; }
  // Keyed by the NFC form of each character.
  const std::unordered_map<std::string, Emission>& emit() const noexcept { return emit_; }
  // The character's emission vector, or four times unknownCharLogProb.
  Emission emission(std::string_view character) const;

 private:
  MandarinJiebaHmmTables() = default;
  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  std::unordered_map<std::string, Emission> emit_;
};

// Splits a run of Chinese characters into words by the most probable labelling (Viterbi).
// Immutable; segment() may run on many threads at once.
class MandarinJiebaHmm {
 public:
  explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
  const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }
  // The words of `text`, in order; they concatenate to the text.
  std::vector<std::string> segment(std::string_view text) const;

  // The characters of `text` with the state the Viterbi search gave each. `tieOnPath` tells
  // that the chosen path passed a choice between equally scored candidates (minus infinity
  // against minus infinity included), where another segmenter may rightly differ.
  struct Labelling {
    std::vector<std::string> characters;
    std::vector<JiebaHmmState> states;
    bool tieOnPath = false;
  };
  Labelling label(std::string_view text) const;

 private:
  MandarinJiebaHmmTables tables_;
};

}  // namespace drovan
