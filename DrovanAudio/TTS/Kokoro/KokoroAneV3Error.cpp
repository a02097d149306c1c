/*
 * Each factory funnels its case and text through the one private constructor, which gives the base
 * class the case's number as error code and keeps the case for errorCase.
 */
#include "TTS/Kokoro/KokoroAneV3Error.h"

namespace drovan {

KokoroAneV3Error::KokoroAneV3Error(Kind kind, std::string message)
    : platform::Error("DrovanAudio.KokoroAneV3Error", static_cast<long>(kind), std::move(message)),
      kind_(kind) {}

KokoroAneV3Error KokoroAneV3Error::invalidInput(std::string message) {
  return {Kind::invalidInput, std::move(message)};
}

KokoroAneV3Error KokoroAneV3Error::missingOutput(std::string name) {
  return {Kind::missingOutput, std::move(name)};
}

KokoroAneV3Error KokoroAneV3Error::missingModel(std::string name) {
  return {Kind::missingModel, std::move(name)};
}

}  // namespace drovan
