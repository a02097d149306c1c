/*
 * Gives each model family a namespace with its file names as constants, usually joined by
 * functions that collect them into sets or build a name from a variant. Many names come twice, as
 * a bare stem and as a file name; those ending in .mlmodelc are compiled Core ML models. Code that
 * knows only the repository goes through requiredModelNames(), which turns the variant text into
 * the family's own choice, while code that knows the family calls its functions directly. Where
 * stem and file name are spelled separately, a rename has to change both.
 */
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/Catalogue/CanaryPrecision.h"
#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "Shared/Catalogue/LocalVqeChunk.h"
#include "Shared/Catalogue/LocalVqeVariant.h"
#include "Shared/Catalogue/ParakeetEncoderPrecision.h"
#include "Shared/Catalogue/PocketTtsModelPlacement.h"
#include "Shared/Catalogue/PocketTtsPrecision.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Catalogue/SortformerModelVariant.h"
#include "Shared/Catalogue/UnifiedEncoderPrecision.h"

// The file and bundle names inside the model repositories. Names containing "/" are paths
// relative to the repository folder (or its sub-path) and, identically, to the cache folder.
namespace drovan::ModelNames {

using NameSet = std::set<std::string>;

// The names that must all be present in `repo`'s cache folder for the given variant.
NameSet requiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

namespace ASR {
// Stems without extension. The file names below are written out rather than built from these, so
// the two lists have to be kept in step by hand.
inline const std::string preprocessor = "Preprocessor", encoder = "Encoder", decoder = "Decoder",
                         joint = "JointDecision", ctcHead = "CtcHead";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc",
                         encoderFile = "Encoder.mlmodelc", decoderFile = "Decoder.mlmodelc",
                         jointFile = "JointDecision.mlmodelc", ctcHeadFile = "CtcHead.mlmodelc";
// jointV3File takes the place of jointFile in requiredModelsV3(). The encoder's name in that set
// comes from ParakeetEncoderPrecisions, not from the constants here.
inline const std::string jointV3File = "JointDecisionv3.mlmodelc",
                         encoderV2File = "Encoder_v2.mlmodelc",
                         encoderInt4File = "EncoderInt4.mlmodelc";
// Not part of the sets below, so its presence has to be checked separately.
inline const std::string vocabularyFile = "parakeet_vocab.json";
NameSet requiredModels();
// For a repository without a separate encoder file: preprocessor, decoder and joint only.
NameSet requiredModelsFused();
// Four names, of which the encoder alone follows the precision.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace TDTJa {
// Decoder and joint have names of their own here, "Decoderv2" and "Jointerv2", so the ASR
// constants cannot be used for this family even though preprocessor and encoder are spelled alike.
inline const std::string preprocessor = "Preprocessor", encoder = "Encoder", decoder = "Decoderv2",
                         joint = "Jointerv2";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc",
                         encoderFile = "Encoder.mlmodelc", decoderFile = "Decoderv2.mlmodelc",
                         jointFile = "Jointerv2.mlmodelc", vocabularyFile = "vocab.json";
// The four compiled models; vocabularyFile is not among them.
NameSet requiredModels();
}  // namespace TDTJa

namespace CTC {
// The constants ending in Path are the file names of this family and lie at the top level of the
// folder, without a subfolder.
inline const std::string melSpectrogram = "MelSpectrogram", audioEncoder = "AudioEncoder",
                         melSpectrogramPath = "MelSpectrogram.mlmodelc",
                         audioEncoderPath = "AudioEncoder.mlmodelc", vocabularyPath = "vocab.json";
// The two compiled models, without the vocabulary.
NameSet requiredModels();
}  // namespace CTC

namespace Canary {
// Encoder and decoder exist once for each precision; the pair without a suffix is the fp16 one.
// requiredModels() spells these file names out itself, so a rename has to be made there too.
inline const std::string preprocessor = "Preprocessor", projection = "Projection",
                         encoder = "Encoder", encoderInt4 = "EncoderInt4",
                         encoderInt8 = "EncoderInt8", decoder = "Decoder",
                         decoderInt4 = "DecoderInt4", decoderInt8 = "DecoderInt8";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc",
                         projectionFile = "Projection.mlmodelc", vocabularyFile = "vocab.json";
// Five names at each precision, the vocabulary included.
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
// Three generations of the decoder share one encoder; the name without a number is the oldest,
// which requiredModelNames() selects with "v1".
inline const std::string encoder = "cohere_encoder",
                         decoderCacheExternal = "cohere_decoder_cache_external",
                         decoderCacheExternalV2 = "cohere_decoder_cache_external_v2",
                         decoderCacheExternalV3 = "cohere_decoder_cache_external_v3",
                         vocab = "vocab.json";
// Built from the stems above, which must stay defined first because these strings are initialised
// in the order they are written.
inline const std::string encoderCompiledFile = encoder + ".mlmodelc",
                         decoderCacheExternalCompiledFile = decoderCacheExternal + ".mlmodelc",
                         decoderCacheExternalV2CompiledFile = decoderCacheExternalV2 + ".mlmodelc",
                         decoderCacheExternalV3CompiledFile = decoderCacheExternalV3 + ".mlmodelc";
// The set with the v3 decoder, used when no older version is asked for.
NameSet requiredModels();
NameSet requiredModelsV2();
// The set with the unnumbered decoder.
NameSet requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace NemotronTranscribeLite {
// The stems carry no folder but the file names do, so a stem plus extension is not a usable path:
// the models lie under coreml and their data under assets.
inline const std::string encoder = "lite_encoder_w48", ctcHead = "lite_ctc_head_w48",
                         encoderFile = "coreml/lite_encoder_w48.mlmodelc",
                         ctcHeadFile = "coreml/lite_ctc_head_w48.mlmodelc",
                         vocabularyFile = "assets/vocab.json",
                         melWindowFile = "assets/mel_window.bin",
                         melFilterbankFile = "assets/mel_filterbank.bin";
// Two models and three data files. Vocabulary, mel window and mel filterbank belong to the set, so
// the models are not counted as complete without them.
NameSet requiredModels();
}  // namespace NemotronTranscribeLite

namespace SenseVoice {
// Three encoders share one preprocessor; the one without a suffix is the default.
inline const std::string preprocessor = "SenseVoicePreprocessor", encoder = "SenseVoiceSmall",
                         encoderInt8 = "SenseVoiceSmall_int8", encoderFp32 = "SenseVoiceSmall_fp32";
inline const std::string preprocessorFile = preprocessor + ".mlmodelc",
                         encoderFile = encoder + ".mlmodelc",
                         encoderInt8File = encoderInt8 + ".mlmodelc",
                         encoderFp32File = encoderFp32 + ".mlmodelc", vocabularyFile = "vocab.json";
NameSet requiredModels();
// Recognises "int8" and "fp32" exactly; anything else, or nothing, gives the same set as the
// overload without arguments.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParaformerZh {
inline const std::string preprocessor = "ParaformerPreprocessor", encoder = "ParaformerEncoder",
                         encoderInt8 = "ParaformerEncoder_int8", cifAlphas = "ParaformerCifAlphas",
                         decoder = "ParaformerDecoder", decoderInt8 = "ParaformerDecoder_int8";
// vocabularyFile is defined with the models but is not in the set below.
inline const std::string preprocessorFile = preprocessor + ".mlmodelc",
                         encoderFile = encoder + ".mlmodelc",
                         encoderInt8File = encoderInt8 + ".mlmodelc",
                         cifAlphasFile = cifAlphas + ".mlmodelc",
                         decoderFile = decoder + ".mlmodelc",
                         decoderInt8File = decoderInt8 + ".mlmodelc", vocabularyFile = "vocab.json";
// Six names, with both the unsuffixed and the int8 encoder and decoder.
NameSet requiredModels();
}  // namespace ParaformerZh

namespace ParakeetEOU {
// vocab already is a complete file name, unlike the three stems before it.
inline const std::string encoder = "streaming_encoder", decoder = "decoder",
                         joint = "joint_decision", vocab = "vocab.json";
inline const std::string encoderFile = "streaming_encoder.mlmodelc",
                         decoderFile = "decoder.mlmodelc", jointFile = "joint_decision.mlmodelc";
// Three models and the vocabulary. There is no preprocessor in this family's set.
NameSet requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline const std::string preprocessor = "preprocessor", encoder = "encoder", decoder = "decoder",
                         joint = "joint", tokenizer = "tokenizer.json", metadata = "metadata.json";
// The int8 encoder is the one in a subfolder, and the one that requiredModels() asks for;
// encoderFile is the name at the top level.
inline const std::string preprocessorFile = "preprocessor.mlmodelc",
                         encoderFile = "encoder.mlmodelc", decoderFile = "decoder.mlmodelc",
                         jointFile = "joint.mlmodelc", decoderJointFile = "decoder_joint.mlmodelc",
                         encoderInt8File = "encoder/encoder_int8.mlmodelc";
// Seven names, with tokenizer and metadata among them.
NameSet requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
inline const std::string preprocessor = "preprocessor", encoder = "encoder", decoder = "decoder",
                         joint = "joint", tokenizer = "tokenizer.json", metadata = "metadata.json";
inline const std::string preprocessorFile = "preprocessor.mlmodelc",
                         encoderFile = "encoder.mlmodelc", decoderFile = "decoder.mlmodelc",
                         jointFile = "joint.mlmodelc";
// Packages are the uncompiled form, which Core ML has to compile before it can load them; the
// .mlmodelc names above are the compiled form of the same four models.
inline const std::string preprocessorPackage = "preprocessor.mlpackage",
                         encoderPackage = "encoder.mlpackage", decoderPackage = "decoder.mlpackage",
                         jointPackage = "joint.mlpackage";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// The two streaming names hold one fixed context suffix, "70_13_13"; streamingEncoderFile() builds
// the same texts for that suffix and others for a different one. The fp16 files are the ones
// without a precision mark.
inline const std::string streamingEncoderInt8File =
                             "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
                         streamingEncoderFp16File =
                             "parakeet_unified_encoder_streaming_70_13_13.mlmodelc",
                         offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc",
                         offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc",
                         decoderFile = "parakeet_unified_decoder.mlmodelc",
                         jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc",
                         vocab = "vocab.json", metadata = "metadata.json";
// The suffix is inserted as given, without its own underscores at the ends: "70_13_13", not
// "_70_13_13_".
std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                 const std::string& contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// Names an encoder only for a variant that starts with "offline". A caller that streams has to add
// the result of streamingEncoderFile() itself.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace NemotronUnified {
// Reads the variant as ParakeetUnified does: "offline" selects the int8 encoder, and a text that
// also ends in "fp16" the fp16 one.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace NemotronUnified

namespace LFM3Audio {
// The language model's backbone in two parts. languageModels() reads exactly the entries 0 and 1.
inline const std::vector<std::string> backboneStages{"LFM3-A-C4160-int8b32",
                                                     "LFM3-B-C4160-int8b32"};
// Stems for compiledModelFile(), which adds the folder and the extension; on their own they are
// not paths.
inline const std::string head = "LFM3-Head-int8b32", encoder = "AudioEncoder-fp16",
                         depthDecoder = "DepthDecoder-fp16", codec = "CodecDecoder-fp16";
// Complete paths already, so these must not be passed through compiledModelFile().
inline const std::string packConfigFile = "assets/config.json",
                         tokenizerFile = "assets/tokenizer.json",
                         embeddingFile = "assets/embed_tokens.f16.bin",
                         codebookFile = "assets/codebook_embedding.f16.bin",
                         depthTablesFile = "assets/depth_tables.f16.bin",
                         codecHeadFile = "assets/codec_head.f32.bin";
// Stems for coreAIBundleFile(), which puts them under coreai with the extension .aimodel. They
// replace the compiled backbone, head and depth decoder.
inline const std::string coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23",
                         coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
std::string compiledModelFile(const std::string& name);
std::string coreAIBundleFile(const std::string& name);
// The three files inside one bundle, as paths from the repository folder.
NameSet coreAIBundleFiles(const std::string& name);
NameSet languageModels();
NameSet sharedRecognitionModels();
// languageModels() and sharedRecognitionModels() together, seven names.
NameSet recognitionModels();
NameSet speechCodecModels();
// The codec files with the depth decoder and its tables, five names.
NameSet speechModels();
NameSet requiredModels();
NameSet coreAIRequiredModels();
// Knows "recognition", "coreai" and "coreai-recognition". The "coreai" variants list only what is
// still needed beside the bundles, so they have to be combined with the matching
// coreAIRequiredModels() set.
NameSet requiredModels(const std::optional<std::string>& variant);
// "recognition" gives the language model's bundle alone. Any other text, or none, adds the depth
// decoder's bundle.
NameSet coreAIRequiredModels(const std::optional<std::string>& variant);
}  // namespace LFM3Audio

namespace ZorinForms {
// The file name repeats the stem instead of being built from it, so both change together.
inline const std::string model = "zorin_forms_fp16_options32",
                         modelFile = "zorin_forms_fp16_options32.mlmodelc";
NameSet requiredModels();
}  // namespace ZorinForms

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.2.1",
                         sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
NameSet requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline const std::string preprocessor = "FsmnVadPreprocessor", scorer = "FsmnVad",
                         preprocessorFile = "FsmnVadPreprocessor.mlmodelc",
                         scorerFile = "FsmnVad.mlmodelc";
NameSet requiredModels();
}  // namespace FsmnVad

namespace LocalVQE {
// One file for each pair of version and chunk length, four in all.
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);
// The text that requiredModels() recognises as its variant, such as "v1.3-16ms".
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);
NameSet allModels();
// A key from variantKey() narrows the set to one file; without a known key the set holds all four.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace LocalVQE

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation", embedding = "wespeaker_v2",
                         segmentationFile = "pyannote_segmentation.mlmodelc",
                         embeddingFile = "wespeaker_v2.mlmodelc";
NameSet requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation", fbank = "FBank", embedding = "Embedding",
                         pldaRho = "PldaRho", pldaParameters = "plda-parameters.json";
// The Path constants are equal copies of the File constants and must follow them, since each is
// initialised from the one before it.
inline const std::string segmentationFile = "Segmentation.mlmodelc",
                         segmentationPath = segmentationFile, fbankFile = "FBank.mlmodelc",
                         fbankPath = fbankFile, embeddingFile = "Embedding.mlmodelc",
                         embeddingPath = embeddingFile, pldaRhoFile = "PldaRho.mlmodelc",
                         pldaRhoPath = pldaRhoFile;
NameSet requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
inline const std::string preprocessor = "CamPlusPreprocessor_v2", model = "CamPlusPlus_v2",
                         preprocessorFile = "CamPlusPreprocessor_v2.mlmodelc",
                         modelFile = "CamPlusPlus_v2.mlmodelc";
NameSet requiredModels();
}  // namespace CampPlus

namespace Sortformer {
std::string subdirectory(ModelPrecision precision);
// Accepts what rawValue() returns, "fp16" or "palettized", and gives nullopt for anything else.
std::optional<ModelPrecision> modelPrecisionFromRawValue(const std::string& text);
std::string rawValue(ModelPrecision precision);
// The list that requiredModels() walks. The reference stays valid for the whole run.
const std::vector<Variant>& allVariants();
std::string name(Variant variant);
// A path with folder and extension, ready to be passed to requiredModelNames() as the variant.
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// defaultConfiguration, isCompatible and bundle of a configuration speak of the diarizer's
// configuration: Diarizer/Sortformer/SortformerConfig.h declares them.
inline const std::string modelsSubdirectory = "v3/fp16";
// With the default precision this makes defaultBundle() "v3/fp16/Sortformer_v2.1.mlmodelc".
inline constexpr Variant defaultVariant = Variant::fastV2_1;
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
std::string defaultBundle();
// The fp16 bundles of all variants; a caller that uses one bundle passes its path to
// requiredModelNames() instead.
NameSet requiredModels();
// Not one of the enumerated variants, so neither allVariants() nor requiredModels() includes it;
// its path comes from offlineBundle().
inline const std::string offlineModelName = "SortformerOffline_v2.1";
std::string offlineBundle(ModelPrecision precision);
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// The values run from 1 to 5 and count units of 100 ms. description() multiplies by 100 and
// stepSizeFromRawValue() checks this range, so the numbering must not change.
enum class StepSize { step100ms = 1, step200ms, step300ms, step400ms, step500ms };
std::string description(StepSize step);
// Takes the unit count, not milliseconds: 2 gives step200ms, while 200 gives nullopt.
std::optional<StepSize> stepSizeFromRawValue(int raw);
std::string name(Variant variant);
Repo repo(Variant variant);
std::string name(Variant variant, StepSize step);
// Step folder, name and extension. requiredModelNames() adds the extension itself, so its variant
// is this path without ".mlmodelc".
std::string fileName(Variant variant, StepSize step);
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// A list with a single path.
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
// Twenty paths, each of the four variants at each of the five steps.
NameSet requiredModels();
}  // namespace LSEEND

namespace Nemotron3 {
// The two .bin files are the required assets; the weights version and the name of its file are not
// part of that set.
inline const std::string silenceEmbeddingFile = "learnable_sil_emb.bin",
                         preEncodeProjectionFile = "pre_encode_proj_t.bin",
                         weightsVersion = "ga-2026-09-23",
                         weightsVersionFile = ".drovanaudio-nemotron3-weights";
NameSet requiredAssets();
}  // namespace Nemotron3

// ---- Synthesis families ----

namespace PocketTTS {
// Stems; the file names further down are built from them, so a rename here carries through.
inline const std::string condStep = "cond_step", condPrefill = "cond_prefill",
                         flowlmStep = "flowlm_step", flowlmStepV2 = "flowlm_stepv2",
                         flowDecoder = "flow_decoder", flowDecoderFused = "flow_decoder_fused";
// The ane models and the state model serve the placements ane and aneState in requiredModels().
inline const std::string flowlmStepAne = "flowlm_step_ane", condPrefillAne = "cond_prefill_ane",
                         pocketState = "pocket_state", mimiDecoder = "mimi_decoder",
                         mimiEncoder = "mimi_encoderv2", mimiEncoderV3 = "mimi_encoderv3";
inline const std::string condStepFile = condStep + ".mlmodelc",
                         condPrefillFile = condPrefill + ".mlmodelc",
                         flowlmStepFile = flowlmStep + ".mlmodelc",
                         flowlmStepV2File = flowlmStepV2 + ".mlmodelc",
                         flowDecoderFile = flowDecoder + ".mlmodelc",
                         flowDecoderFusedFile = flowDecoderFused + ".mlmodelc",
                         flowlmStepAneFile = flowlmStepAne + ".mlmodelc",
                         condPrefillAneFile = condPrefillAne + ".mlmodelc",
                         pocketStateFile = pocketState + ".mlmodelc",
                         mimiDecoderFile = mimiDecoder + ".mlmodelc",
                         mimiEncoderFile = mimiEncoder + ".mlmodelc",
                         mimiEncoderV3File = mimiEncoderV3 + ".mlmodelc";
// constantsBinDir names a folder and stands as such in the required sets; the two .bin names do
// not appear in them.
inline const std::string constantsBinDir = "constants_bin",
                         speakerProjWeightFile = "speaker_proj_weight.bin",
                         encoderRecoverPinvFile = "encoder_recover_pinv.bin";
namespace StateFunction {
inline const std::string writeState = "write_state", prefill = "prefill", generate = "generate",
                         decode = "decode", generateDecode = "generate_decode";
}  // namespace StateFunction
// Chooses between the step models for GPU placement; the ane placements do not use it.
std::string flowlmStepFileFor(PocketTtsPrecision precision);
NameSet requiredModels();
NameSet requiredModels(PocketTtsPrecision precision);
// The full choice. The overload without placement means GPU, and the one without arguments gives
// the same names as GPU at fp16.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline const std::string textEncoder = "text_encoder_fp16", bert = "bert_fp16",
                         refEncoder = "ref_encoder_fp16",
                         fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
// fusedF0nHarSource is the one stem of this family without "fp16" in its name.
inline const std::string durationPredictor = "duration_predictor_fp16",
                         fusedF0nHarSource = "fused_f0n_har_source",
                         decoderPre = "decoder_pre_fp16", decoderUpsample = "decoder_upsample_fp16";
inline const std::string textEncoderFile = textEncoder + ".mlmodelc", bertFile = bert + ".mlmodelc",
                         refEncoderFile = refEncoder + ".mlmodelc",
                         fusedDiffusionSamplerFile = fusedDiffusionSampler + ".mlmodelc",
                         durationPredictorFile = durationPredictor + ".mlmodelc",
                         fusedF0nHarSourceFile = fusedF0nHarSource + ".mlmodelc",
                         decoderPreFile = decoderPre + ".mlmodelc",
                         decoderUpsampleFile = decoderUpsample + ".mlmodelc";
// Fixed-length forms of BERT and the diffusion sampler. bucketModels() builds the same names from
// the number, so the spellings have to agree.
inline const std::string bertT64File = "bert_fp16_t64.mlmodelc",
                         bertT128File = "bert_fp16_t128.mlmodelc",
                         bertT256File = "bert_fp16_t256.mlmodelc",
                         fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc",
                         fusedDiffusionSamplerT128File =
                             "fused_diffusion_sampler_fp16_t128.mlmodelc",
                         fusedDiffusionSamplerT256File =
                             "fused_diffusion_sampler_fp16_t256.mlmodelc";
NameSet requiredModels();
NameSet allModels();
// Takes 64, 128 or 256 and gives the two files for that length; any other number gives an empty
// set.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
// The vocoder has no version mark, unlike the other three.
inline const std::string textEncoder = "TextEncoder_v2", durationPredictor = "DurationPredictor_v2",
                         vectorEstimator = "VectorEstimator_v2", vocoder = "Vocoder";
inline const std::string textEncoderFile = textEncoder + ".mlmodelc",
                         durationPredictorFile = durationPredictor + ".mlmodelc",
                         vectorEstimatorFile = vectorEstimator + ".mlmodelc",
                         vocoderFile = vocoder + ".mlmodelc";
inline const std::string configFile = "tts.json", unicodeIndexerFile = "unicode_indexer.json",
                         variantsSubdir = "VectorEstimatorVariants";
// The lengths at which an "ane-" variant needs its own estimator file; requiredFiles() adds one
// name for each entry.
inline const std::vector<int> aneBuckets{128, 256, 512};
NameSet requiredModels();
NameSet sharedModelFiles();
NameSet companionFiles();
// The four default models and both JSON files, six names.
NameSet requiredFiles();
// A stem without folder or extension; with neither argument set it equals vectorEstimator.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                std::optional<int> bucket);
// The path for loading: the variants folder is put in front as soon as a suffix or a bucket is
// given.
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix,
                                   std::optional<int> bucket);
// The variant is "dyn-" or "ane-" followed by the precision suffix. Without either prefix the
// plain estimator is used, which gives the same six names as the overload without arguments.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace Brennic {
inline const std::string encoderFile = "encoder.mlmodelc";
// 256 gives "synthesizer_f256.mlmodelc". The number is not checked against frameBuckets, so the
// caller has to pass one of them.
std::string synthesizerFile(int frames);
// In ascending order, but not evenly spaced: steps of 128 up to 1024, then 2048.
inline const std::vector<int> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
NameSet requiredModels();
}  // namespace Brennic

namespace Orvessa {
inline const std::string textFile = "OrvessaText.mlmodelc",
                         acousticFile = "OrvessaAcoustic.mlmodelc", vocabFile = "vocab.json";
NameSet requiredModels();
}  // namespace Orvessa

namespace LuxTts {
// These texts are also the folder names of the text encoder and the decoder.
inline const std::string gpuVariant = "gpu", aneVariant = "ane";
// The environment's choice (DROVANAUDIO_LUXTTS_VARIANT), read anew on every call.
std::string defaultVariant();
// Shared by both variants, which is why these paths have no variant folder.
inline const std::string tokensFile = "tokens.txt", configFile = "config.json",
                         vocoder282File = "vocoder/Vocoder282.mlmodelc",
                         vocoder555File = "vocoder/Vocoder555.mlmodelc";
std::string textEncoderFile(const std::string& variant);
std::string fmDecoderFile(const std::string& variant);
// Without a variant the set follows defaultVariant(), so two calls can differ if the environment
// changes in between. Both vocoders are required in either case.
NameSet requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

namespace MultilingualG2P {
inline const std::string encoder = "MultilingualG2PEncoder", decoder = "MultilingualG2PDecoder",
                         encoderFile = "MultilingualG2PEncoder.mlmodelc",
                         decoderFile = "MultilingualG2PDecoder.mlmodelc";
NameSet requiredModels();
}  // namespace MultilingualG2P

namespace G2P {
// vocabulary is a stem like the other two, though its file is JSON and not a compiled model.
inline const std::string encoder = "G2PEncoder", decoder = "G2PDecoder", vocabulary = "g2p_vocab",
                         encoderFile = "G2PEncoder.mlmodelc", decoderFile = "G2PDecoder.mlmodelc",
                         vocabularyFile = "g2p_vocab.json";
NameSet requiredModels();
}  // namespace G2P

namespace KokoroAne {
// File names despite the missing File ending; no extension may be added to them.
inline const std::string albert = "KokoroAlbert.mlmodelc", postAlbert = "KokoroPostAlbert.mlmodelc",
                         alignment = "KokoroAlignment.mlmodelc",
                         prosody = "KokoroProsody_v2.mlmodelc", noise = "KokoroNoise_v2.mlmodelc",
                         vocoder = "KokoroVocoder.mlmodelc", tail = "KokoroTail_v2.mlmodelc";
// The default voice lies at the top level, while the Chinese and Japanese ones lie in the voices
// folder.
inline const std::string vocab = "vocab.json", defaultVoiceFile = "af_heart.bin",
                         defaultVoiceFileZh = "voices/zf_001.bin",
                         defaultVoiceFileJa = "voices/jf_alpha.bin",
                         g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven models that all three language sets have in common.
NameSet requiredCoreMLModels();
NameSet requiredModels();
NameSet requiredModelsZh();
NameSet requiredModelsJa();
}  // namespace KokoroAne

namespace NeuTts {
// tokenizerFile is not in the set below, which holds the three models only.
inline const std::string prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc",
                         decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc",
                         codecFile = "NeuCodec-Decoder-fp16.mlmodelc",
                         tokenizerFile = "tokenizer.json";
NameSet requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline const std::string prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc",
                         decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc",
                         flowFile = "Flow-N500-fp16.mlmodelc",
                         vocoderFile = "HiFT-T1000-fp16.mlmodelc",
                         tablesFile = "tables/tables.safetensors",
                         defaultVoiceFile = "tables/voice-default.safetensors",
                         tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
NameSet requiredModels();
// Tables, default voice and tokenizer, which requiredModels() does not name.
std::vector<std::string> auxFiles();
}  // namespace Chatterbox

namespace ChatterboxNano {
// The extended files differ from the standard ones in length, N1000 against N500 for the flow and
// T2000 against T1000 for the vocoder, matching flowTokenBucket() and melFrameBucket().
inline const std::string prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                         decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                         flowFile = "FlowMean-N500-fp16.mlmodelc",
                         vocoderFile = "HiFT-T1000-fp16.mlmodelc",
                         flowFileExtended = "FlowMean-N1000-fp16.mlmodelc",
                         vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc",
                         tablesFile = "tables/tables.safetensors",
                         defaultVoiceFile = "tables/voice-default.safetensors",
                         vocabFile = "tokenizer/vocab.json", mergesFile = "tokenizer/merges.txt",
                         addedTokensFile = "tokenizer/added_tokens.json";
NameSet requiredModels();
// Flow and vocoder change together, so the frames the flow puts out fit the vocoder. standard
// gives the same set as the overload without arguments.
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
// Five companion files that are the same at both capacities.
std::vector<std::string> auxFiles();
}  // namespace ChatterboxNano

}  // namespace drovan::ModelNames
