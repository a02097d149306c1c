/*
 * Builds the sets of relative names that a model repository's folder must contain.
 * requiredModelNames() switches on the repository and hands over to the family's own function,
 * which reads the variant text if it takes one and returns a fresh set. Larger sets are joined
 * from smaller ones with unite(), so shared parts are listed in one place. In many families an
 * unknown variant falls back to the default set instead of failing, while for Sortformer,
 * Nemotron3 and LS-EEND the text itself becomes the file name. LuxTts also reads the environment
 * when no variant is given.
 */
#include "Shared/Catalogue/ModelNames.h"

#include <cstdlib>
#include <string_view>

#include "Shared/Catalogue/UnifiedModelFamily.h"

namespace drovan::ModelNames {
namespace {

// substr() clamps the length, so a text shorter than the prefix compares unequal instead of
// failing: "dyn" against "dyn-" is false.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
// The size test must come first: the sizes are unsigned, so the subtraction would wrap for a text
// shorter than the suffix and substr() would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// Takes the first set by value and adds to that copy, so the caller's set stays as it was; a name
// found in both appears once.
NameSet unite(NameSet a, const NameSet& b) {
  a.insert(b.begin(), b.end());
  return a;
}
// Folds ASCII letters only, whatever the locale, and turns blank or empty text into an empty
// string: " GPU\n" becomes "gpu".
std::string lowerTrimmed(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  // Cannot be npos here, because the search above has found a non-blank character. For " gpu "
  // first is 1 and last is 3, which gives a length of 3.
  const auto last = s.find_last_not_of(ws);
  std::string out(s.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- Recognition ----

NameSet ASR::requiredModels() { return {preprocessorFile, encoderFile, decoderFile, jointFile}; }
// The same set as requiredModels() without a separate encoder; requiredModelNames() uses it for
// parakeetTdtCtc110m.
NameSet ASR::requiredModelsFused() { return {preprocessorFile, decoderFile, jointFile}; }
// The precision changes nothing but the encoder's name. The joint model is the v3 file, so this
// set and requiredModels() cannot stand in for each other even when the encoder is the same.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
  return {preprocessorFile, ParakeetEncoderPrecisions::encoderFileName(precision), decoderFile,
          jointV3File};
}
// The answer does not depend on the repository. The sets above leave this file out, so a complete
// set of models does not show that the vocabulary is present.
std::string ASR::vocabulary(Repo) { return vocabularyFile; }

NameSet TDTJa::requiredModels() { return {preprocessorFile, encoderFile, decoderFile, jointFile}; }
NameSet CTC::requiredModels() { return {melSpectrogramPath, audioEncoderPath}; }

// Preprocessor, projection and vocabulary are common to the three precisions. Encoder and decoder
// change together, so a set never mixes precisions.
NameSet Canary::requiredModels(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16:
      return {preprocessorFile, projectionFile, "Encoder.mlmodelc", "Decoder.mlmodelc",
              vocabularyFile};
    case CanaryPrecision::int8:
      return {preprocessorFile, projectionFile, "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
              vocabularyFile};
    // int4 shares its branch with default, so a value outside the enumerators also gets the int4
    // pair and each path returns a set.
    case CanaryPrecision::int4:
    default:
      return {preprocessorFile, projectionFile, "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
              vocabularyFile};
  }
}

// The three Cohere sets share encoder and vocabulary and differ in the decoder alone; this one
// takes the v3 decoder.
NameSet CohereTranscribe::requiredModels() {
  return {encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab};
}
NameSet CohereTranscribe::requiredModelsV2() {
  return {encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
}
NameSet CohereTranscribe::requiredModelsLegacy() {
  return {encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
}

NameSet NemotronTranscribeLite::requiredModels() {
  return {encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile};
}

NameSet SenseVoice::requiredModels() { return {preprocessorFile, encoderFile}; }
// An empty optional compares unequal to both texts, so a missing precision and an unknown one both
// end in the default set with the unsuffixed encoder.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
  if (precision == "int8") return {preprocessorFile, encoderInt8File};
  if (precision == "fp32") return {preprocessorFile, encoderFp32File};
  return requiredModels();
}

// Lists both forms of the encoder and of the decoder, so the set is complete only with the
// unsuffixed and the int8 files together; no variant narrows it.
NameSet ParaformerZh::requiredModels() {
  return {preprocessorFile, encoderFile, encoderInt8File,
          cifAlphasFile,    decoderFile, decoderInt8File};
}
NameSet ParakeetEOU::requiredModels() { return {encoderFile, decoderFile, jointFile, vocab}; }
// Asks for the int8 encoder in its subfolder, not for encoderFile, and for the combined
// decoder_joint model besides the separate decoder and joint.
NameSet NemotronStreaming::requiredModels() {
  return {preprocessorFile, encoderInt8File, decoderFile, jointFile,
          decoderJointFile, tokenizer,       metadata};
}

// The suffix goes in the middle and the precision mark at the end: "70_13_13" with int8 gives
// "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", the same text as
// streamingEncoderInt8File. Any other precision gets no mark.
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                  const std::string& contextSuffix) {
  return "parakeet_unified_encoder_streaming_" + contextSuffix +
         (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}
std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File
                                                    : offlineEncoderFp16File;
}
// An encoder joins the four fixed names only when the variant starts with "offline".
// "offline-fp16" adds the fp16 encoder and plain "offline" the int8 one; with no variant, or a
// different one, the set names no encoder at all.
NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
  NameSet names{decoderFile, jointDecisionFile, vocab, metadata};
  if (variant && startsWith(*variant, "offline")) {
    names.insert(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
  }
  return names;
}
// Follows the same variant rule as ParakeetUnified::requiredModels(), with this family's own
// decoder, joint and encoder names.
NameSet NemotronUnified::requiredModels(const std::optional<std::string>& variant) {
  NameSet names{"nemotron_unified_decoder.mlmodelc",
                "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                "metadata.json"};
  if (variant && startsWith(*variant, "offline")) {
    // The offline encoder's name comes from the family description, so it is not spelled a second
    // time here.
    const auto family = UnifiedModelFamily::nemotronMultilingual({});
    names.insert(family.offlineEncoderFile(endsWith(*variant, "fp16")
                                               ? UnifiedEncoderPrecision::fp16
                                               : UnifiedEncoderPrecision::int8));
  }
  return names;
}

// Puts the stem into the coreml folder: "LFM3-Head-int8b32" becomes
// "coreml/LFM3-Head-int8b32.mlmodelc".
std::string LFM3Audio::compiledModelFile(const std::string& name) {
  return "coreml/" + name + ".mlmodelc";
}
std::string LFM3Audio::coreAIBundleFile(const std::string& name) {
  return "coreai/" + name + ".aimodel";
}
// Names the three files inside the bundle folder rather than the folder itself, so a bundle that
// lacks one of them does not satisfy the set.
NameSet LFM3Audio::coreAIBundleFiles(const std::string& name) {
  const std::string b = coreAIBundleFile(name);
  return {b + "/main.mlirb", b + "/main.hash", b + "/metadata.json"};
}
// Reads backboneStages by fixed index, so that list must keep at least two entries, and a third
// one would have to be added here as well.
NameSet LFM3Audio::languageModels() {
  return {compiledModelFile(backboneStages[0]), compiledModelFile(backboneStages[1]),
          compiledModelFile(head)};
}
// The part of recognition that stays the same whichever form the language model takes; the
// "coreai" variants build on it.
NameSet LFM3Audio::sharedRecognitionModels() {
  return {compiledModelFile(encoder), packConfigFile, tokenizerFile, embeddingFile};
}
NameSet LFM3Audio::recognitionModels() {
  return unite(languageModels(), sharedRecognitionModels());
}
// Kept apart from speechModels() because the "coreai" variant needs the codec files without the
// depth decoder and its tables.
NameSet LFM3Audio::speechCodecModels() {
  return {compiledModelFile(codec), codebookFile, codecHeadFile};
}
NameSet LFM3Audio::speechModels() {
  return unite(speechCodecModels(), {compiledModelFile(depthDecoder), depthTablesFile});
}
// Twelve names: three language models, four shared recognition files, three codec files, and the
// depth decoder with its tables.
NameSet LFM3Audio::requiredModels() { return unite(recognitionModels(), speechModels()); }
NameSet LFM3Audio::coreAIRequiredModels() {
  return unite(coreAIBundleFiles(coreAILanguageModel), coreAIBundleFiles(coreAIDepthDecoder));
}
// The "coreai" variants leave out the language models, which coreAIRequiredModels() names as
// bundles instead. "coreai" keeps four shared and three codec names, seven in all, and
// "coreai-recognition" just the four. Any other text, or none, gives the full set.
NameSet LFM3Audio::requiredModels(const std::optional<std::string>& variant) {
  if (variant == "recognition") return recognitionModels();
  if (variant == "coreai") return unite(sharedRecognitionModels(), speechCodecModels());
  if (variant == "coreai-recognition") return sharedRecognitionModels();
  return requiredModels();
}
// Recognition needs the language model bundle alone, three files; otherwise the depth decoder's
// bundle is added, which makes six.
NameSet LFM3Audio::coreAIRequiredModels(const std::optional<std::string>& variant) {
  if (variant == "recognition") return coreAIBundleFiles(coreAILanguageModel);
  return coreAIRequiredModels();
}

NameSet ZorinForms::requiredModels() { return {modelFile}; }
NameSet VAD::requiredModels() { return {sileroVadFile}; }
NameSet FsmnVad::requiredModels() { return {preprocessorFile, scorerFile}; }

namespace {
// Both tables must list each enumerator: allModels() and requiredModels() walk them, so a value
// left out would be missing from the full set and its key would not be recognised.
constexpr LocalVqeVariant kVqeVariants[] = {LocalVqeVariant::v13, LocalVqeVariant::v12};
constexpr LocalVqeChunk kVqeChunks[] = {LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};
// Spells the chunk as rawValue() does in LocalVqeChunk.h. The text ends up in file names and in
// variant keys, so the two spellings have to stay equal.
std::string vqeChunk(LocalVqeChunk chunk) {
  return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms";
}
}  // namespace

// v13 with realtime16ms gives "localvqe-v1.3-4.8M-16ms.mlmodelc". The stem carries a size part
// that variantKey() does not have, so a key cannot be turned into a file name by adding the
// extension.
std::string LocalVQE::modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
  const std::string stem =
      variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
  return stem + "-" + vqeChunk(chunk) + ".mlmodelc";
}
// v12 with batch256ms gives "v1.2-256ms".
std::string LocalVQE::variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
  return std::string(variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2") + "-" + vqeChunk(chunk);
}
NameSet LocalVQE::allModels() {
  NameSet names;
  for (auto v : kVqeVariants) {
    for (auto c : kVqeChunks) names.insert(modelFile(v, c));
  }
  return names;
}
// Builds the key of each combination and compares, so no key has to be parsed. A match gives one
// file; no variant, or a key that matches nothing, gives all four.
NameSet LocalVQE::requiredModels(const std::optional<std::string>& variant) {
  if (variant) {
    for (auto v : kVqeVariants) {
      for (auto c : kVqeChunks) {
        if (*variant == variantKey(v, c)) return {modelFile(v, c)};
      }
    }
  }
  return allModels();
}

NameSet Diarizer::requiredModels() { return {segmentationFile, embeddingFile}; }
// The PLDA parameters are a JSON file that belongs to the set beside the four compiled models.
NameSet OfflineDiarizer::requiredModels() {
  return {segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
}
NameSet CampPlus::requiredModels() { return {preprocessorFile, modelFile}; }

// ---- Sortformer ----

std::string Sortformer::subdirectory(ModelPrecision precision) {
  // A bundle has the same name in both folders, so the folder is what tells the precisions apart.
  return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}
std::string Sortformer::rawValue(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}
// The inverse of rawValue(): exact spellings only, and nullopt for the rest, so the caller chooses
// the fallback.
std::optional<Sortformer::ModelPrecision> Sortformer::modelPrecisionFromRawValue(
    const std::string& text) {
  if (text == "fp16") return ModelPrecision::fp16;
  if (text == "palettized") return ModelPrecision::palettized;
  return std::nullopt;
}
const std::vector<Sortformer::Variant>& Sortformer::allVariants() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. requiredModels() walks this list, and a variant missing from it would be missing there
  // too.
  static const std::vector<Variant> all{Variant::fastV2,        Variant::fastV2_1,
                                        Variant::balancedV2,    Variant::balancedV2_1,
                                        Variant::highContextV2, Variant::highContextV2_1,
                                        Variant::efficientV2_1};
  return all;
}
std::string Sortformer::name(Variant variant) {
  switch (variant) {
    case Variant::fastV2:
      return "Sortformer_v2";
    case Variant::fastV2_1:
      return "Sortformer_v2.1";
    case Variant::balancedV2:
      return "SortformerRavuriLow_v2";
    case Variant::balancedV2_1:
      return "SortformerRavuriLow_v2.1";
    case Variant::highContextV2:
      return "SortformerRavuriHigh_v2";
    case Variant::highContextV2_1:
      return "SortformerRavuriHigh_v2.1";
    case Variant::efficientV2_1:
      return "SortformerEfficient_v2.1";
  }
  // Reached only for a value outside the enumerators. The name is then empty, and fileName() would
  // yield "v3/fp16/.mlmodelc".
  return {};
}
// fastV2_1 at fp16 gives "v3/fp16/Sortformer_v2.1.mlmodelc".
std::string Sortformer::fileName(Variant variant, ModelPrecision precision) {
  return subdirectory(precision) + "/" + name(variant) + ".mlmodelc";
}
std::string Sortformer::bundle(Variant variant, ModelPrecision precision) {
  return fileName(variant, precision);
}
std::string Sortformer::defaultBundle() { return fileName(defaultVariant); }
NameSet Sortformer::requiredModels() {
  NameSet names;
  // Relies on fileName()'s default precision, so the seven names are the fp16 ones; palettized
  // bundles and the offline bundle are not in the set.
  for (auto v : allVariants()) names.insert(fileName(v));
  return names;
}
std::string Sortformer::offlineBundle(ModelPrecision precision) {
  return subdirectory(precision) + "/" + offlineModelName + ".mlmodelc";
}

// ---- LS-EEND ----

namespace {
constexpr LSEEND::Variant kLseendVariants[] = {LSEEND::Variant::ami, LSEEND::Variant::callhome,
                                               LSEEND::Variant::dihard2, LSEEND::Variant::dihard3};
}  // namespace

// The enumerators count in units of 100 ms: step300ms has the value 3 and gives "300ms".
std::string LSEEND::description(StepSize step) {
  return std::to_string(static_cast<int>(step) * 100) + "ms";
}
std::optional<LSEEND::StepSize> LSEEND::stepSizeFromRawValue(int raw) {
  // The range is checked before the cast so that no StepSize without an enumerator gets out: 0 and
  // 6 give nullopt, 5 gives step500ms.
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<StepSize>(raw);
}
std::string LSEEND::name(Variant variant) {
  switch (variant) {
    case Variant::ami:
      return "ls_eend_ami";
    case Variant::callhome:
      return "ls_eend_ch";
    case Variant::dihard2:
      return "ls_eend_dih2";
    // dihard3 leaves the switch for the final return, so each path returns a name and a value
    // outside the enumerators is treated as dihard3. repo() is built the same way.
    case Variant::dihard3:
      break;
  }
  return "ls_eend_dih3";
}
Repo LSEEND::repo(Variant variant) {
  switch (variant) {
    case Variant::ami:
      return Repo::lseendAmi;
    case Variant::callhome:
      return Repo::lseendCallHome;
    case Variant::dihard2:
      return Repo::lseendDihard2;
    case Variant::dihard3:
      break;
  }
  return Repo::lseendDihard3;
}
std::string LSEEND::name(Variant variant, StepSize step) {
  return name(variant) + "_" + description(step);
}
// The step appears twice, as folder and as name suffix: dihard3 at 100 ms gives
// "100ms/ls_eend_dih3_100ms.mlmodelc".
std::string LSEEND::fileName(Variant variant, StepSize step) {
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) {
  return {fileName(variant, step)};
}
std::vector<std::string> LSEEND::defaultBundle() { return bundle(defaultVariant, defaultStep); }
NameSet LSEEND::requiredModels() {
  NameSet names;
  for (auto v : kLseendVariants) {
    // Covers the same range, 1 to 5, that stepSizeFromRawValue() accepts. Four variants at five
    // steps make twenty names, and a new step has to widen both places.
    for (int s = 1; s <= 5; ++s) names.insert(fileName(v, static_cast<StepSize>(s)));
  }
  return names;
}

NameSet Nemotron3::requiredAssets() { return {silenceEmbeddingFile, preEncodeProjectionFile}; }

// ---- Synthesis ----

std::string PocketTTS::flowlmStepFileFor(PocketTtsPrecision precision) {
  // fp16 takes the unversioned step model, and any other precision takes the v2 file.
  return precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File;
}
// The same names as GPU placement at fp16. constantsBinDir is a folder, the one entry here that is
// not a compiled model.
NameSet PocketTTS::requiredModels() {
  return {condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
}
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
  return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
// Precision matters for GPU placement alone. ane swaps in its own prefill and step models, and
// aneState replaces prefill, step and flow decoder by the single state model; the Mimi decoder and
// the constants folder are in all three sets.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::ane:
      return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
              constantsBinDir};
    case PocketTtsModelPlacement::aneState:
      return {pocketStateFile, mimiDecoderFile, constantsBinDir};
    case PocketTtsModelPlacement::gpu:
      break;
  }
  return {condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile,
          constantsBinDir};
}

NameSet StyleTTS2::requiredModels() {
  return {textEncoderFile,       bertFile,
          refEncoderFile,        fusedDiffusionSamplerFile,
          durationPredictorFile, fusedF0nHarSourceFile,
          decoderPreFile,        decoderUpsampleFile};
}
// The eight default models plus BERT and the diffusion sampler at each of three lengths, fourteen
// names.
NameSet StyleTTS2::allModels() {
  return unite(requiredModels(),
               {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
}
NameSet StyleTTS2::bucketModels(int t) {
  // Only these three lengths have files; any other gives an empty set instead of a made-up name.
  if (t != 64 && t != 128 && t != 256) return {};
  const std::string n = std::to_string(t);
  // Just the two length-dependent models: text encoder, decoder and the others have to come from
  // requiredModels(). The spellings must match the T64, T128 and T256 constants.
  return {"bert_fp16_t" + n + ".mlmodelc", "fused_diffusion_sampler_fp16_t" + n + ".mlmodelc"};
}

NameSet Supertonic3::requiredModels() {
  return {textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile};
}
// Leaves out the vector estimator, the one model that exists in variants, so that requiredFiles()
// can add the right one.
NameSet Supertonic3::sharedModelFiles() {
  return {textEncoderFile, durationPredictorFile, vocoderFile};
}
NameSet Supertonic3::companionFiles() { return {configFile, unicodeIndexerFile}; }
NameSet Supertonic3::requiredFiles() { return unite(requiredModels(), companionFiles()); }
// The bucket comes before the precision: bucket 128 with suffix "int8" gives
// "VectorEstimator_v2_L128_int8".
std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
  std::string name = vectorEstimator;
  if (bucket) name += "_L" + std::to_string(*bucket);
  if (precisionSuffix) name += "_" + *precisionSuffix;
  return name;
}
std::string Supertonic3::vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix,
                                                std::optional<int> bucket) {
  const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  // A name with a bucket or a suffix lives in the variants folder; the plain estimator lies at the
  // top level.
  if (precisionSuffix || bucket) return variantsSubdir + "/" + file;
  return file;
}
NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
  NameSet names = unite(sharedModelFiles(), companionFiles());
  // Both prefixes are four characters long, which is why substr(4) leaves the precision suffix.
  // "dyn-int8" adds one estimator without a bucket.
  if (veVariant && startsWith(*veVariant, "dyn-")) {
    names.insert(variantsSubdir + "/" + vectorEstimatorName(veVariant->substr(4), std::nullopt) +
                 ".mlmodelc");
  } else if (veVariant && startsWith(*veVariant, "ane-")) {
    // An "ane-" variant needs the estimator at each bucket length, so "ane-int8" adds three files,
    // for 128, 256 and 512.
    for (int b : aneBuckets) {
      names.insert(variantsSubdir + "/" + vectorEstimatorName(veVariant->substr(4), b) +
                   ".mlmodelc");
    }
  } else {
    names.insert(vectorEstimatorFile);
  }
  return names;
}

std::string Brennic::synthesizerFile(int frames) {
  return "synthesizer_f" + std::to_string(frames) + ".mlmodelc";
}
// The encoder and one synthesizer for each frame bucket, nine names; a new entry in frameBuckets
// is picked up without a change here.
NameSet Brennic::requiredModels() {
  NameSet names{encoderFile};
  for (int f : frameBuckets) names.insert(synthesizerFile(f));
  return names;
}

NameSet Orvessa::requiredModels() { return {textFile, acousticFile, vocabFile}; }

namespace {
std::optional<std::string> luxTtsOverride() {
  const char* value = std::getenv("DROVANAUDIO_LUXTTS_VARIANT");
  // The variable may be unset, and a null pointer must not reach lowerTrimmed(), whose string_view
  // would be built from it.
  if (value == nullptr) return std::nullopt;
  const std::string v = lowerTrimmed(value);
  // Only the two known folders are accepted; any other text counts as no override, so a
  // misspelling falls back to the default.
  if (v == "gpu" || v == "ane") return v;
  return std::nullopt;
}
}  // namespace

// The environment wins over the built-in choice, which is the GPU folder.
std::string LuxTts::defaultVariant() { return luxTtsOverride().value_or(gpuVariant); }
std::string LuxTts::textEncoderFile(const std::string& variant) {
  return variant + "/TextEncoder.mlmodelc";
}
std::string LuxTts::fmDecoderFile(const std::string& variant) {
  return variant + "/FmDecoder.mlmodelc";
}
NameSet LuxTts::requiredFiles(const std::optional<std::string>& variant) {
  // A variant passed by the caller takes precedence over the environment and is used unchanged as
  // the folder name. The default is read once, so both models come from the same folder.
  const std::string v = variant ? *variant : defaultVariant();
  return {textEncoderFile(v), fmDecoderFile(v), vocoder282File,
          vocoder555File,     tokensFile,       configFile};
}

NameSet MultilingualG2P::requiredModels() { return {encoderFile, decoderFile}; }
NameSet G2P::requiredModels() { return {encoderFile, decoderFile, vocabularyFile}; }

NameSet KokoroAne::requiredCoreMLModels() {
  return {albert, postAlbert, alignment, prosody, noise, vocoder, tail};
}
NameSet KokoroAne::requiredModels() {
  return unite(requiredCoreMLModels(), {vocab, defaultVoiceFile});
}
// The Chinese set swaps the default voice and also needs the g2pw model; the seven Core ML models
// are the same as in the other sets.
NameSet KokoroAne::requiredModelsZh() {
  return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
}
NameSet KokoroAne::requiredModelsJa() {
  return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
}

NameSet NeuTts::requiredModels() { return {prefillFile, decodeFile, codecFile}; }

NameSet Chatterbox::requiredModels() { return {prefillFile, decodeFile, flowFile, vocoderFile}; }
// Companion files that requiredModels() leaves out, so requiredModelNames() does not report them
// either and a caller has to ask for them separately.
std::vector<std::string> Chatterbox::auxFiles() {
  return {tablesFile, defaultVoiceFile, tokenizerFile};
}
NameSet ChatterboxNano::requiredModels() {
  return {prefillFile, decodeFile, flowFile, vocoderFile};
}
// Only flow and vocoder have an output length built in; prefill and decode are the same files at
// both capacities.
NameSet ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
  if (capacity == ChatterboxNanoOutputCapacity::extended) {
    return {prefillFile, decodeFile, flowFileExtended, vocoderFileExtended};
  }
  return requiredModels();
}
std::vector<std::string> ChatterboxNano::auxFiles() {
  return {tablesFile, defaultVoiceFile, vocabFile, mergesFile, addedTokensFile};
}

// ---- The lookup ----

NameSet requiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  // Lets the cases compare text without testing for a missing variant. Where a missing variant
  // must differ from an empty one, the cases use the optional itself.
  const std::string v = variant.value_or("");
  switch (repo.value()) {
    case Repo::zorinForms:
      return ZorinForms::requiredModels();
    case Repo::vad:
      return VAD::requiredModels();
    case Repo::localVqe:
      return LocalVQE::requiredModels(variant);
    case Repo::parakeetV3: {
      // The variant is an encoder precision here; missing or unknown text falls back to int8.
      auto p = ParakeetEncoderPrecisions::fromRawValue(v);
      return ASR::requiredModelsV3(p.value_or(ParakeetEncoderPrecision::int8));
    }
    case Repo::parakeetCovel:
    case Repo::parakeetVantra:
    case Repo::veltis2:
    case Repo::veltis25:
    case Repo::tolvek3:
    case Repo::tolvek3Clean:
      // These repositories use the v3 joint with an encoder of fixed name, so the variant has no
      // effect, unlike in parakeetV3.
      return {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
              "JointDecisionv3.mlmodelc"};
    case Repo::parakeetV2:
      return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
      return CTC::requiredModels();
    case Repo::senseVoiceSmall:
      return SenseVoice::requiredModels(variant);
    case Repo::nemotron35TranscribeLite:
      return NemotronTranscribeLite::requiredModels();
    case Repo::lfm3Audio:
      return LFM3Audio::requiredModels(variant);
    case Repo::lfm3AudioCoreAI:
      return LFM3Audio::coreAIRequiredModels(variant);
    case Repo::campPlus:
      return CampPlus::requiredModels();
    case Repo::fsmnVad:
      return FsmnVad::requiredModels();
    case Repo::paraformerLargeZh:
      return ParaformerZh::requiredModels();
    case Repo::parakeetJa:
      return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
      return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
      return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified:
      return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronUnified:
      return NemotronUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
      return {"preprocessor.mlmodelc",
              "encoder.mlmodelc",
              "decoder.mlmodelc",
              "joint.mlmodelc",
              "decoder_joint.mlmodelc",
              "decoder_joint_noencproj.mlmodelc",
              "joint_noencproj_batched.mlmodelc"};
    case Repo::diarizer:
      return v == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro:
      return G2P::requiredModels();
    case Repo::kokoroAne:
      return KokoroAne::requiredModels();
    case Repo::kokoroAneZh:
      return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa:
      return KokoroAne::requiredModelsJa();
    case Repo::sortformer:
      // The variant is taken as the complete path of one bundle, as fileName() builds it,
      // extension included. It then stands alone in the set.
      return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::nemotron3Diarization:
      return variant ? NameSet{*variant} : Nemotron3::requiredAssets();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      // Here the extension is added, so the variant must come without it:
      // "100ms/ls_eend_dih3_100ms" names the default bundle.
      return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case Repo::pocketTts:
      // The variant is not consulted: this is the set for GPU placement at fp16. Other precisions
      // and placements go through the PocketTTS overloads.
      return PocketTTS::requiredModels();
    case Repo::multilingualG2p:
      return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m:
      return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml:
      // "v2" and "v1" select the older decoders; anything else gets the v3 decoder.
      if (v == "v2") return CohereTranscribe::requiredModelsV2();
      if (v == "v1") return CohereTranscribe::requiredModelsLegacy();
      return CohereTranscribe::requiredModels();
    case Repo::canary1bV2:
      if (v == "fp16") return Canary::requiredModels(CanaryPrecision::fp16);
      if (v == "int8") return Canary::requiredModels(CanaryPrecision::int8);
      return Canary::requiredModels(CanaryPrecision::int4);
    case Repo::styletts2:
      if (v == "all") return StyleTTS2::allModels();
      // The length variants name two files each, not a full set, so the folder also has to be
      // checked against the default set before synthesis can run.
      if (v == "t64") return StyleTTS2::bucketModels(64);
      if (v == "t128") return StyleTTS2::bucketModels(128);
      if (v == "t256") return StyleTTS2::bucketModels(256);
      return StyleTTS2::requiredModels();
    case Repo::supertonic3:
      return Supertonic3::requiredFiles(variant);
    case Repo::neuTts:
      return NeuTts::requiredModels();
    case Repo::luxtts:
      return LuxTts::requiredFiles(variant);
    case Repo::brennicMicro:
    case Repo::brennicNano:
      return Brennic::requiredModels();
    case Repo::orvessaInt8:
    case Repo::orvessaFp32:
    case Repo::orvessaV12Int8:
    case Repo::orvessaV12Fp32:
      return Orvessa::requiredModels();
    case Repo::chatterbox:
      return Chatterbox::requiredModels();
    case Repo::chatterboxNano:
      return v == "extended"
                 ? ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended)
                 : ChatterboxNano::requiredModels();
  }
  // Reached for a repository without a case. An empty set means that nothing is required, which
  // any folder satisfies, so a new repository needs its case above.
  return {};
}

}  // namespace drovan::ModelNames
