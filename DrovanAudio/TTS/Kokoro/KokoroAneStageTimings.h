/*
 * Keeps one time per step, zero for a step that did not run, and adds them up within a run or
 * across the chunks of a request.
 */
#pragma once

namespace drovan {

// Run times in milliseconds: the seven chain models, then three steps of the version 3 path.
struct KokoroAneStageTimings {
  double albert = 0;
  double postAlbert = 0;
  double alignment = 0;
  double prosody = 0;
  double noise = 0;
  double vocoder = 0;
  double tail = 0;
  double nativeSource = 0;
  double decoder = 0;
  double generator = 0;

  // A new field must be added here and in operator+= by hand; the defaulted comparison picks it up
  // by itself.
  double totalMs() const noexcept {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource +
           decoder + generator;
  }
  KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other) noexcept {
    albert += other.albert;
    postAlbert += other.postAlbert;
    alignment += other.alignment;
    prosody += other.prosody;
    noise += other.noise;
    vocoder += other.vocoder;
    tail += other.tail;
    nativeSource += other.nativeSource;
    decoder += other.decoder;
    generator += other.generator;
    return *this;
  }
  // Compares the doubles exactly, with no tolerance.
  bool operator==(const KokoroAneStageTimings&) const = default;
};

}  // namespace drovan
