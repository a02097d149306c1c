#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Word sets and piece operations of the written-to-spoken electronic-address class.
namespace textproc::tn::en::electronic {

const std::unordered_set<std::string_view>& protocol_words();
const std::unordered_set<std::string_view>& generic_domains();
const std::unordered_set<std::string_view>& country_domains();
const std::unordered_set<std::string_view>& file_extensions();
const std::unordered_set<std::string_view>& acronym_words();   // spoken as capital letters
const std::unordered_set<std::string_view>& compound_words();  // pieces for splitting names

// One run of ASCII letters, with the known-words mode and the last-label flag.
std::string read_word(std::string_view w, bool known_words, bool last_label);
// One address piece (letters, digits and the symbols & + - _ ~); every piece has a reading.
std::string read_electronic_piece(std::string_view piece, bool known_words, bool last_label);

std::vector<std::string> read_pieces_split(std::string_view text, char separator);
std::vector<std::string> read_pieces_marking_last(const std::vector<std::string>& pieces,
                                                  bool known_words);
std::vector<std::string> uppercase_acronym_pieces(const std::vector<std::string>& pieces);
std::vector<std::string> spell_digit_pieces(const std::vector<std::string>& pieces);
std::vector<std::string> lowercase_pieces(const std::vector<std::string>& pieces);

}  // namespace textproc::tn::en::electronic
