/*
 * Writes two small model programs and the asset files beside them into one folder. The encoder
 * declares its inputs but computes nothing from them: it gives a constant ramp of frame numbers,
 * which the head turns back into token ids. The ids index the vocabulary list written last, so the
 * 600 frames here, the head's shapes and the list have to change together.
 */
#include "asrmodels/TinyTranscribeLiteModels.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace test_support::asrmodels {

namespace fs = std::filesystem;

void writeTranscribeLiteBundle(const fs::path& folder) {
  using mlmodel::DataType;
  using mlmodel::MilWriter;
  fs::create_directories(folder / "coreml");
  fs::create_directories(folder / "assets");
  {
    MilWriter w;
    w.input("mel", DataType::float32, {1, 128, 4800});
    w.input("enc_len", DataType::int32, {1});
    std::vector<float> frame(600);
    for (int t = 0; t < 600; ++t) frame[t] = static_cast<float>(t);
    // Broadcasting [1, 1, 600] against [1, 1280, 1] gives [1, 1280, 600], with the frame number t
    // in all channels of frame t, so the head can read channel 0 alone.
    auto states = w.op("mul", {{"x", w.constant(frame, {1, 1, 600})},
                               {"y", w.constant(std::vector<float>(1280, 1.0f), {1, 1280, 1})}});
    w.output("states", states);
    w.write(folder / "coreml/lite_encoder_w48.mlmodelc");
  }
  {
    MilWriter w;
    auto states = w.input("states", DataType::float32, {1, 1280, 600});
    w.input("enc_len", DataType::int32, {1});
    auto first = mlmodel::slice(w, states, {0, 0, 0}, {1, 1, 600});
    // The ramp is stood up as a column before tiling so that the copies land side by side: rows
    // (0,0), (1,1), … flatten to 0, 0, 1, 1, …, and frame 3 fills positions 6 and 7. Tiling it as
    // a row would repeat the whole ramp instead.
    auto tiled = w.op(
        "tile", {{"x", mlmodel::reshape(w, first, {600, 1})}, {"reps", MilWriter::ints({1, 2})}});
    auto flat = mlmodel::reshape(w, tiled, {1, 1200});
    w.output("token_ids", mlmodel::cast(w, flat, DataType::int32));
    w.write(folder / "coreml/lite_ctc_head_w48.mlmodelc");
  }
  nlohmann::json pieces = nlohmann::json::array();
  for (int i = 0; i < 23862; ++i) pieces.push_back("\u2581w" + std::to_string(i));
  std::ofstream(folder / "assets/vocab.json") << pieces.dump();
  auto write = [](const fs::path& file, const std::vector<float>& values) {
    // Bare floats with no header, so a reader has to know the counts; the stream is a temporary
    // and closes at the end of the statement.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * 4));
  };
  write(folder / "assets/mel_window.bin", std::vector<float>(400, 1.0f));
  write(folder / "assets/mel_filterbank.bin", std::vector<float>(128 * 257, 0.01f));
}

}  // namespace test_support::asrmodels
