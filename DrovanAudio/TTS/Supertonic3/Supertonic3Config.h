#pragma once

#include <string>
#include <string_view>

namespace drovan {

// The geometry the Supertonic 3 models share, read from "tts.json" in the model folder:
//
//   {"ae": {"sample_rate": 44100, "base_chunk_size": 512},
//    "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}}
//
// Every key is required and every value must be a positive JSON integer (a fraction, zero, a
// negative value, a value beyond the field's range or a string fails: each sizes buffers or
// divides lengths); other keys are ignored. Decoding is all or nothing: the
// reader falls back to `defaults` as a whole, never field by field.
struct Supertonic3Config {
  struct AEConfig {
    int sampleRate = 44100;
    int baseChunkSize = 512;
    bool operator==(const AEConfig&) const = default;
  };
  struct TTLConfig {
    int chunkCompressFactor = 6;
    int latentDim = 24;
    bool operator==(const TTLConfig&) const = default;
  };

  AEConfig ae;
  TTLConfig ttl;

  static const Supertonic3Config defaults;

  // Throws foundation::JsonError for malformed JSON, a missing key or a value of another type.
  static Supertonic3Config decode(std::string_view json);
  // "ae" before "ttl", each with its keys in the order above.
  std::string encode() const;
  // Throws Supertonic3Error configLoadFailed "Invalid configuration: <field> must be greater
  // than 0 (got <value>)" for the first size below 1; decode() runs it last.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace drovan
