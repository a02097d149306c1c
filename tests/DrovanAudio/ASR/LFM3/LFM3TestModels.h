#pragma once

#include <filesystem>
#include <vector>

// Tiny stand-ins for the models of an LFM3 pack, written with the Core ML writer.
namespace lfm3_test {

// "AudioEncoder-fp16" with one function per key ("n12", "n96", ...), each with the encoder's
// interface. conv_out = conv + 1, so conv[0] counts the calls since the last reset;
// k_out = k and v_out = v; every row of "emb" alternates N + conv[0] and the sum of "m1".
// `embRowsShort` rows fewer than N make "emb" too small for its function.
void writeEncoder(const std::filesystem::path& folder, const std::vector<int>& keys,
                  int embRowsShort = 0);

}  // namespace lfm3_test
