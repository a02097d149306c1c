/*
 * Tests how the pinned v3 speech assets are downloaded, verified and repaired, using a loopback
 * HTTP server in place of the real hub. The fixture keeps the files, the manifest data and the
 * base repository listing in memory. Publishing routes that content on the server and sets the
 * pins to its digests, so a test must change the data first and publish afterwards. The tests then
 * run the asset code against a temporary directory, compare the files it leaves there and count
 * the requests the server saw. The pins are static state, which the fixture saves and restores
 * around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "KokoroTestModels.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneV3Assets.h"
#include "cryptokit/SHA256.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace v3_assets_test {
namespace {

namespace fs = std::filesystem;
using Assets = KokoroAneV3Assets;
using foundation::FileManager;
using nlohmann::json;
using testsupport::ScriptedResponse;

// Two distinct revisions of 40 characters, the length of a Git commit hash, make each URL show
// whether a file was asked for at the v3 or at the base revision.
const std::string kV3(40, 'a');
const std::string kBase(40, 'b');
const std::string kV3RepoPath = "/DrovanInference/kokoro-82m-coreml";

// Returns the first word a command prints. Both git hash-object and sha256sum print the digest
// first, followed by a newline or by spaces and the file name, so cutting at the first space or
// newline leaves the digest. If the pipe cannot be opened, the result is an empty string.
std::string shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out.substr(0, out.find_first_of(" \n"));
}

// Turns a thrown platform::Error into its text so that a test can compare it in one expression. A
// call that succeeds gives "no error", which then shows up in the failed comparison. Exceptions of
// other types pass through.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "no error";
}

// The hub side of the English v3 assets: a manifest with the five packages and the source
// parameters, the base listing of the seven packages, the vocabulary and the default voice.
class KokoroAneV3AssetsTest : public ::testing::Test {
 protected:
  KokoroAneV3AssetsTest() {
    // Clears the pins and keeps the former ones for the destructor. Until publish() sets new ones,
    // an ensure() call fails because the pins are unset.
    previousPins_ = Assets::setPinsForTesting({});
    // A manifest that lacks one of the required packages is refused as incomplete, so each gets at
    // least one file here.
    for (const auto& package : Assets::requiredV3Packages()) {
      addV3File(package + ".mlpackage/Manifest.json", "manifest of " + package);
    }
    addV3File("fast/KokoroAlbert_32.mlpackage/Data/weights.bin", std::string(5000, 'w'));
    addV3File("fast/native-source.json", "{\"harmonics\": 9}");
    // Listed in the manifest but outside the expected folders, so the installer must accept the
    // manifest and still leave these two files out.
    v3Files_.push_back({"notes.txt", "ignored"});
    v3Files_.push_back({"sub/inner.bin", "ignored"});
    // These are the names the manifest uses. They are not always the folder names: KokoroProsody
    // and KokoroTail are stored below as compiled _v2 packages.
    models_ = json::array({"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
                           "KokoroNoise_v2", "KokoroVocoder", "KokoroTail"});
    // Five source packages with three files each and two compiled packages with three files each
    // give the 21 entries that the base index must hold.
    for (const char* source : {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment",
                               "KokoroNoise_v2", "KokoroVocoder"}) {
      for (const char* file : {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                               "Data/com.apple.CoreML/weights/weight.bin"}) {
        addBaseFile(std::string("ANE/") + source + ".mlpackage/" + file, true);
      }
    }
    for (const char* compiled : {"KokoroProsody_v2", "KokoroTail_v2"}) {
      for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
        addBaseFile(std::string("ANE/") + compiled + ".mlmodelc/" + file, false);
      }
    }
    // A directory entry and a file outside the packages belong to the listing but must not reach
    // the index.
    tree_.push_back({{"type", "directory"}, {"path", "ANE/KokoroAlbert.mlpackage"}});
    tree_.push_back({{"type", "file"}, {"path", "ANE/README.md"}, {"size", 3}, {"oid", "x"}});
    // Only the length has to be right, because the digest of this text is pinned when it is
    // published.
    vocab_ = std::string(Assets::englishVocabBytes, 'v');
  }
  // Without this, later tests in the same process would run with the pins of this one.
  ~KokoroAneV3AssetsTest() override { Assets::setPinsForTesting(previousPins_); }

  void addV3File(const std::string& path, const std::string& body) {
    v3Files_.push_back({path, body});
  }
  // Adds one file to both the listing and the served content, so size and digest agree. An LFS
  // entry carries the SHA-256 of the content, and any other entry carries its Git blob id.
  void addBaseFile(const std::string& path, bool lfs) {
    const std::string body = "base " + path;
    json entry = {{"type", "file"}, {"path", path}, {"size", body.size()}};
    if (lfs) {
      entry["lfs"] = {{"oid", cryptokit::SHA256::hash(body)}};
    } else {
      entry["oid"] = gitBlob(body);
    }
    tree_.push_back(entry);
    baseFiles_[path] = body;
  }
  // Asks git itself for the expected id, so the test does not depend on the hashing code it
  // checks. A blob id also covers a header with the size, so a plain SHA-1 of the body would
  // differ. The scratch file is overwritten on each call.
  std::string gitBlob(const std::string& body) {
    const auto file = dir_.path() / "blob";
    FileManager::writeFile(file, body);
    return shell("git hash-object '" + file.string() + "'");
  }
  // Built anew from the current members on each call, so files or models changed beforehand are
  // reflected in the sizes and digests.
  json manifest() const {
    json files = json::array();
    for (const auto& [path, body] : v3Files_) {
      files.push_back(
          {{"path", path}, {"bytes", body.size()}, {"sha256", cryptokit::SHA256::hash(body)}});
    }
    return {{"schema_version", 1},
            {"language", "en"},
            {"base",
             {{"repo_id", "DrovanInference/kokoro-82m-coreml"},
              {"revision", kBase},
              {"directory", "ANE"},
              {"models", models_}}},
            {"files", files}};
  }
  // Serves everything and pins the manifest `text`.
  void publish(const std::string& text) {
    // The v3 files are served under the v3 revision, while the vocabulary, voices and base
    // packages are served under the base revision. A request that mixes the two finds no route.
    hub_.server.route(kV3RepoPath + "/resolve/" + kV3 + "/ANE-v3/manifest.json",
                      ScriptedResponse::file(text));
    for (const auto& [path, body] : v3Files_) {
      hub_.server.route(kV3RepoPath + "/resolve/" + kV3 + "/ANE-v3/" + path,
                        ScriptedResponse::file(body));
    }
    for (const auto& [path, body] : baseFiles_) {
      hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/" + path,
                        ScriptedResponse::file(body));
    }
    hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/ANE/vocab.json",
                      ScriptedResponse::file(vocab_));
    hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/ANE/af_heart.bin",
                      ScriptedResponse::file(kokorotest::voiceBytes()));
    hub_.server.route(listingPath(), ScriptedResponse::file(tree_.dump()));
    // The pin is the digest of this exact text, not of the parsed content, so a deliberately
    // altered manifest passes the checksum and reaches the checks on its fields.
    Assets::setPinsForTesting({kV3,
                               kBase,
                               {{KokoroAneVariant::english, cryptokit::SHA256::hash(text)}},
                               cryptokit::SHA256::hash(vocab_)});
  }
  void publish() { publish(manifest().dump()); }
  std::string listingPath() const {
    return "/api/models" + kV3RepoPath + "/tree/" + kBase + "/ANE";
  }
  // The revision and the language are both part of the path, so another pinned revision would be
  // installed beside this one and not over it.
  fs::path folder() const { return dir_.path() / "kokoro-82m-coreml" / "ANE-v3" / kV3 / "en"; }
  std::size_t requests() const { return hub_.server.requests().size(); }
  // Counts the requests for a single v3 file, which lets a test tell a repeated download of that
  // file from other traffic.
  std::size_t requests(const std::string& v3Path) const {
    return hub_.server.requests(kV3RepoPath + "/resolve/" + kV3 + "/ANE-v3/" + v3Path).size();
  }
  fs::path ensure(bool includeDecoder = true) {
    return Assets::ensure(KokoroAneVariant::english, dir_.path(), includeDecoder);
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  Assets::Pins previousPins_;
  std::vector<std::pair<std::string, std::string>> v3Files_;
  std::map<std::string, std::string> baseFiles_;
  json models_;
  json tree_ = json::array();
  std::string vocab_;
};

TEST_F(KokoroAneV3AssetsTest, InstallsVerifiesAndRepairsTheLanguageFolder) {
  publish();
  EXPECT_EQ(ensure(), folder());
  EXPECT_EQ(FileManager::readFile(folder() / "fast/native-source.json"), "{\"harmonics\": 9}");
  EXPECT_EQ(FileManager::readFile(folder() / "vocab.json"), vocab_);
  // 510 rows of 256 floats at 4 bytes each make 522240 bytes.
  EXPECT_EQ(FileManager::readFile(folder() / "voices/af_heart.bin").size(), 522240u);
  // Base files lose their "ANE/" prefix and are placed below "base/" in the language folder.
  EXPECT_EQ(FileManager::readFile(folder() / "base/KokoroTail_v2.mlmodelc/model.mil"),
            "base ANE/KokoroTail_v2.mlmodelc/model.mil");
  EXPECT_TRUE(FileManager::fileExists(folder() / "manifest.json"));
  EXPECT_FALSE(FileManager::itemExists(folder() / "notes.txt"));
  EXPECT_FALSE(FileManager::itemExists(folder() / "sub"));
  EXPECT_FALSE(FileManager::itemExists(folder() / "base/README.md"));
  const auto index =
      Assets::TreeFile::decodeList(FileManager::readFile(folder() / "base-index-v3.json"));
  EXPECT_EQ(index.size(), 21u);

  // Everything in place: no request at all.
  const auto before = requests();
  EXPECT_EQ(ensure(), folder());
  EXPECT_EQ(requests(), before);

  // One changed byte is fetched again; a compiled package covers its source files.
  const auto weights = folder() / "fast/KokoroAlbert_32.mlpackage/Data/weights.bin";
  std::string changed = FileManager::readFile(weights);
  // The size stays at 5000 bytes, so the change can be found only by comparing digests.
  changed[10] = 'x';
  FileManager::writeFile(weights, changed);
  // The 64 package now has a compiled folder and has lost a source file. The later request count
  // of 1 shows that the missing source was not downloaded again, while the damaged 32 weights
  // reach a count of 2.
  FileManager::createDirectory(folder() / "fast/KokoroAlbert_64.mlmodelc");
  FileManager::writeFile(folder() / "fast/KokoroAlbert_64.mlmodelc/coremldata.bin", "c");
  fs::remove(folder() / "fast/KokoroAlbert_64.mlpackage/Manifest.json");
  ensure();
  EXPECT_EQ(FileManager::readFile(weights), std::string(5000, 'w'));
  EXPECT_EQ(requests("fast/KokoroAlbert_32.mlpackage/Data/weights.bin"), 2u);
  EXPECT_EQ(requests("fast/KokoroAlbert_64.mlpackage/Manifest.json"), 1u);
  EXPECT_FALSE(FileManager::itemExists(folder() / "fast/KokoroAlbert_64.mlpackage/Manifest.json"));

  // Without the decoder, its side is neither read nor fetched.
  fs::remove_all(folder() / "decoder");
  fs::remove(folder() / "fast/native-source.json");
  ensure(false);
  EXPECT_FALSE(FileManager::itemExists(folder() / "decoder"));
  EXPECT_FALSE(FileManager::itemExists(folder() / "fast/native-source.json"));
  // The single request dates from the first install, so the removed file was not fetched again.
  EXPECT_EQ(requests("fast/native-source.json"), 1u);
}

TEST_F(KokoroAneV3AssetsTest, AFetchedFileOfTheWrongDigestFailsAndKeepsTheLocalOne) {
  publish();
  ensure();
  const auto file = folder() / "fast/native-source.json";
  // Three versions are in play: the manifest expects 9, the local file says 8 and the server now
  // sends 7. The local mismatch triggers a download, and the fetched bytes must be checked before
  // they replace anything, or the 8 would be lost.
  FileManager::writeFile(file, "{\"harmonics\": 8}");
  hub_.server.route(kV3RepoPath + "/resolve/" + kV3 + "/ANE-v3/fast/native-source.json",
                    ScriptedResponse::file("{\"harmonics\": 7}"));
  EXPECT_EQ(errorOf([&] { ensure(); }),
            "KokoroAne download failed: Checksum mismatch: fast/native-source.json");
  EXPECT_EQ(FileManager::readFile(file), "{\"harmonics\": 8}");
}

TEST_F(KokoroAneV3AssetsTest, ManifestChecks) {
  const std::string prefix = "KokoroAne download failed: ";
  // Unfilled pins are reported as such, before any request or folder is made.
  hub_.server.route(kV3RepoPath + "/resolve//ANE-v3/manifest.json", ScriptedResponse::file("{}"));
  EXPECT_EQ(errorOf([&] { ensure(); }),
            prefix + "Pinned v3 revisions and manifest checksum are unset");
  // The route above answers for an empty revision, so a request sent too early would have been
  // recorded here.
  EXPECT_TRUE(hub_.server.requests().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "kokoro-82m-coreml"));

  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  // Each case alters a valid manifest in one way. A repeated file counts as incomplete just like a
  // missing one, and the base section is refused if a model is missing or added or if the revision
  // differs from the pin.
  const Case cases[] = {
      {[](json& m) { m["schema_version"] = 2; }, "Unsupported v3 manifest"},
      {[](json& m) {
         // The dot-dot segment could lead out of the install folder, so the path itself is
         // refused.
         m["files"].push_back({{"path", "a/../b.txt"}, {"bytes", 1}, {"sha256", "x"}});
       },
       "Unsafe asset path: a/../b.txt"},
      {[](json& m) {
         auto& files = m["files"];
         for (auto it = files.begin(); it != files.end(); ++it) {
           if ((*it)["path"] == "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json") {
             // Erasing invalidates the iterator, so the loop has to stop right after it.
             files.erase(it);
             break;
           }
         }
       },
       "Incomplete v3 manifest"},
      {[](json& m) { m["files"].push_back(m["files"][0]); }, "Incomplete v3 manifest"},
      {[](json& m) { m["base"]["models"].erase(0); }, "Unexpected v3 checkpoint dependencies"},
      {[](json& m) { m["base"]["models"].push_back("KokoroExtra"); },
       "Unexpected v3 checkpoint dependencies"},
      {[](json& m) { m["base"]["revision"] = kV3; }, "Unexpected v3 checkpoint dependencies"},
      {[](json& m) { m["language"] = "zh"; }, "Unexpected v3 checkpoint dependencies"},
  };
  for (const auto& c : cases) {
    auto m = manifest();
    c.change(m);
    // Publishing pins the digest of the altered text, which makes the named check fail and not the
    // checksum.
    publish(m.dump());
    EXPECT_EQ(errorOf([&] { ensure(); }), prefix + c.error) << c.error;
  }
  // Nothing was touched by a refused manifest; the models in another order, repeated, pass.
  EXPECT_FALSE(FileManager::itemExists(folder() / "fast"));
  // The model names are compared as a set: eight entries in reverse order, with KokoroTail twice,
  // still match the seven expected names.
  models_ = json::array({"KokoroTail", "KokoroTail", "KokoroVocoder", "KokoroNoise_v2",
                         "KokoroProsody", "KokoroAlignment", "KokoroPostAlbert", "KokoroAlbert"});
  publish();
  EXPECT_EQ(ensure(), folder());

  // A local manifest that is not the pinned one is replaced.
  FileManager::writeFile(folder() / "manifest.json", "{\"old\": true}");
  ensure();
  // The local file must match the pinned text byte for byte. Dumping again gives the same text
  // because the JSON library keeps object keys sorted.
  EXPECT_EQ(FileManager::readFile(folder() / "manifest.json"), manifest().dump());

  // Spanish is a valid variant elsewhere but is not offered for v3. It is reported as an input
  // error, not as a failed download.
  EXPECT_EQ(errorOf([&] { Assets::ensure(KokoroAneVariant::spanish, dir_.path(), true); }),
            "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and "
            "Mandarin");
}

TEST_F(KokoroAneV3AssetsTest, Voices) {
  publish();
  const std::string prefix = "KokoroAne voice pack is invalid: ";
  // The refused names contain a capital letter, contain a hyphen, or are well formed but carry the
  // prefix of another language.
  const std::pair<std::string, KokoroAneVariant> refused[] = {
      {"af_Bella", KokoroAneVariant::english},
      {"af_be-lla", KokoroAneVariant::english},
      {"zf_001", KokoroAneVariant::japanese},
      {"ef_dora", KokoroAneVariant::english}};
  for (const auto& [voice, variant] : refused) {
    const auto error = errorOf([&] { Assets::validateVoice(voice, variant); });
    // Only the start of the sentence is fixed, and the rest of the message is left open.
    EXPECT_NE(error.find("Voice '" + voice + "' does not belong to "), std::string::npos) << error;
  }
  EXPECT_NE(errorOf([&] {
              Assets::validateVoice("ff_siwis", KokoroAneVariant::french);
            }).find("Unsupported ANE-v3 language"),
            std::string::npos);

  // JSON rows: all 510 with extra keys, and one without row 37.
  json rows = {{"511", std::vector<float>{0.5f}}, {"note", std::vector<float>{}}};
  // 0.25 is exact in binary, so it passes through JSON text and back without rounding.
  for (int r = 1; r <= 510; ++r) rows[std::to_string(r)] = std::vector<float>(256, 0.25f);
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/voices/af_bella.json",
                    ScriptedResponse::file(rows.dump()));
  const auto bella = Assets::ensureVoice("af_bella", KokoroAneVariant::english, folder());
  EXPECT_EQ(bella, folder() / "voices/af_bella.bin");
  const auto bytes = FileManager::readFile(bella);
  // The size is asserted before the read below, which takes the last 4 of the 522240 bytes. That
  // float belongs to row 510, so finding 0.25 there shows that the final row was written.
  ASSERT_EQ(bytes.size(), 522240u);
  float value = 0;
  std::memcpy(&value, bytes.data() + 522236, 4);
  EXPECT_EQ(value, 0.25f);
  rows.erase("37");
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/voices/af_nova.json",
                    ScriptedResponse::file(rows.dump()));
  // The server now offers a voice with row 37 removed, and the error must name that row.
  EXPECT_EQ(errorOf([&] { Assets::ensureVoice("af_nova", KokoroAneVariant::english, folder()); }),
            prefix + "Invalid English voice row 37");
  // A value past the float range is refused, not narrowed.
  rows["37"] = std::vector<double>(256, 1e39);
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/voices/af_sarah.json",
                    ScriptedResponse::file(rows.dump()));
  // This failure arrives as a JsonError and not as a voice pack error, which is why it has its own
  // catch. Its detail gives the key and the position, here element 0 of row 37.
  try {
    Assets::ensureVoice("af_sarah", KokoroAneVariant::english, folder());
    ADD_FAILURE() << "a voice past the float range was accepted";
  } catch (const foundation::JsonError& error) {
    EXPECT_EQ(error.detail(), "Parsed JSON number <1e+39> does not fit in Float. (at \"37[0]\")");
  }
  // A refused voice must leave no file behind, since a later call could mistake it for an
  // installed one.
  EXPECT_FALSE(FileManager::itemExists(folder() / "voices/af_sarah.bin"));

  // A local voice 4 bytes short, or holding a NaN, is fetched again into "voices/".
  auto nan = kokorotest::voiceBytes();
  const float quiet = std::numeric_limits<float>::quiet_NaN();
  // Byte 400 is the start of float 100. The length stays correct, so only a check of the values
  // can reject this pack.
  std::memcpy(nan.data() + 400, &quiet, 4);
  const auto zhFolder = dir_.path() / "zh";
  FileManager::createDirectory(zhFolder / "voices");
  // Both places where a local voice may lie hold a bad copy: the folder itself has the NaN, and
  // "voices/" has the short file. Neither may be accepted.
  FileManager::writeFile(zhFolder / "zf_001.bin", nan);
  FileManager::writeFile(zhFolder / "voices/zf_001.bin", kokorotest::voiceBytes().substr(4));
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/ANE-zh/voices/zf_001.bin",
                    ScriptedResponse::file(kokorotest::voiceBytes(0.5f)));
  EXPECT_EQ(Assets::ensureVoice("zf_001", KokoroAneVariant::mandarin, zhFolder),
            zhFolder / "voices/zf_001.bin");
  // The served pack is built with a different value, so equality shows that the short file was
  // replaced by the download.
  EXPECT_EQ(FileManager::readFile(zhFolder / "voices/zf_001.bin"), kokorotest::voiceBytes(0.5f));
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/ANE-ja/voices/jf_gongitsune.bin",
                    ScriptedResponse::file(nan));
  // This pack has its full length and contains the NaN, so the message covers bad values as well.
  EXPECT_EQ(
      errorOf([&] { Assets::ensureVoice("jf_gongitsune", KokoroAneVariant::japanese, zhFolder); }),
      prefix + "Invalid downloaded voice size");
}

TEST_F(KokoroAneV3AssetsTest, BaseListingPagesAndTheIndexCache) {
  publish();
  // The index code is called directly with a decoded manifest and an empty folder of its own, so
  // no earlier index can answer the first call.
  const auto m = Assets::Manifest::decode(manifest().dump());
  const auto folder = dir_.path() / "base-test";
  FileManager::createDirectory(folder);
  // These are the addresses of the first and second listing page. The first is used again below as
  // a link that leads back to the start.
  const std::string first = hub_.server.url(listingPath() + "?recursive=true&limit=1000");
  const std::string second = hub_.server.url(listingPath() + "?recursive=true&limit=1000&cursor=2");
  // The address of the following page travels in the Link header with rel="next", and a page
  // without that header ends the listing.
  auto page = [](const json& entries, const std::optional<std::string>& next) {
    auto response = ScriptedResponse::file(entries.dump());
    if (next) response.header("Link", "<" + *next + ">; rel=\"next\"");
    return response;
  };
  json firstHalf = json::array(), secondHalf = json::array();
  // The 23 entries are split into 10 and 13, so an index of 21 files is possible only if both
  // pages were read.
  for (std::size_t i = 0; i < tree_.size(); ++i)
    (i < 10 ? firstHalf : secondHalf).push_back(tree_[i]);

  // Two pages, with a repository override in force: every page comes from the literal id.
  ModelRegistry::setRepoOverrides({{"DrovanInference/kokoro-82m-coreml", "Mirror/kokoro"}});
  // Only the literal repository id has routes here. If the override were applied, the requests
  // would go to the mirror path and would not be counted below.
  hub_.server.routeSequence(listingPath(),
                            {page(firstHalf, second), page(secondHalf, std::nullopt)});
  EXPECT_EQ(Assets::ensureBaseIndex(m, folder).size(), 21u);
  EXPECT_EQ(hub_.server.requests(listingPath()).size(), 2u);
  ModelRegistry::setRepoOverrides({});
  // The index is used from now on.
  EXPECT_EQ(Assets::ensureBaseIndex(m, folder).size(), 21u);
  // The count is still 2, so the second call was answered from the saved index.
  EXPECT_EQ(hub_.server.requests(listingPath()).size(), 2u);

  struct Case {
    std::vector<ScriptedResponse> pages;
    std::string error;
    std::size_t requests;
  };
  // A link back to a page already read must stop after two requests instead of looping. Links to
  // another host or to another repository on the same server are refused without being followed,
  // so one request is seen. The last case ends after the first page and leaves files missing.
  const Case cases[] = {
      {{page(firstHalf, second), page(secondHalf, first)}, "Repeated asset listing page", 2},
      {{page(firstHalf, "http://127.0.0.2:1/api/models/DrovanInference/kokoro-82m-coreml/x")},
       "Invalid pagination URL",
       1},
      {{page(firstHalf, hub_.server.url("/api/models/Other/repo/tree/x"))},
       "Invalid pagination URL",
       1},
      {{ScriptedResponse::withStatus(500)}, "Unable to list pinned base packages", 1},
      {{page(firstHalf, std::nullopt)}, "Pinned base packages are incomplete", 1},
  };
  for (const auto& c : cases) {
    // An index that cannot be parsed forces a new listing for each case; otherwise the index saved
    // earlier would be used and no page requested.
    FileManager::writeFile(folder / "base-index-v3.json", "not json");
    const auto before = hub_.server.requests(listingPath()).size();
    hub_.server.routeSequence(listingPath(), c.pages);
    EXPECT_EQ(errorOf([&] { Assets::ensureBaseIndex(m, folder); }),
              "KokoroAne download failed: " + c.error);
    // The server's log keeps growing across the cases, so only the difference is compared.
    EXPECT_EQ(hub_.server.requests(listingPath()).size() - before, c.requests) << c.error;
  }

  // Mandarin's noise package is compiled.
  auto zh = m;
  // Only the directory is changed, and the same name then maps to a compiled package and not to a
  // source package. The Tail name gains its _v2 suffix in this mapping.
  zh.base.directory = "ANE-zh";
  EXPECT_EQ(Assets::basePackagePrefix("KokoroNoise_v2", zh), "ANE-zh/KokoroNoise_v2.mlmodelc/");
  EXPECT_EQ(Assets::basePackagePrefix("KokoroNoise_v2", m), "ANE/KokoroNoise_v2.mlpackage/");
  EXPECT_EQ(Assets::basePackagePrefix("KokoroTail", m), "ANE/KokoroTail_v2.mlmodelc/");
}

TEST_F(KokoroAneV3AssetsTest, BaseFilesMatchBySha256OrGitBlob) {
  const std::string body = "small config\n";
  // An entry without LFS data is compared by size and Git blob id.
  Assets::TreeFile entry{"file", "ANE/x.mlmodelc/model.mil", std::int64_t(body.size()),
                         gitBlob(body), std::nullopt};
  EXPECT_TRUE(Assets::matches(body, entry));
  EXPECT_FALSE(Assets::matches(body + " ", entry));
  const auto file = dir_.path() / "lfs";
  FileManager::writeFile(file, body);
  auto lfs = entry;
  // The digest comes from the sha256sum tool, and the blob id is then made wrong on purpose to
  // show that it is ignored once LFS data is present.
  lfs.lfs = Assets::TreeFile::LFS{shell("sha256sum '" + file.string() + "'")};
  lfs.oid = "0000";
  EXPECT_TRUE(Assets::matches(body, lfs));
  // Changes the first digit to another hexadecimal digit whatever it was, so the digest is sure to
  // differ.
  lfs.lfs->oid[0] = lfs.lfs->oid[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(Assets::matches(body, lfs));  // the SHA-256 alone decides
  auto sizeless = entry;
  // A listing entry without a size is treated as a mismatch even though its blob id is right.
  sizeless.size.reset();
  EXPECT_FALSE(Assets::matches(body, sizeless));

  // Such an entry never matches: fetched, then refused.
  publish();
  hub_.server.route(kV3RepoPath + "/resolve/" + kBase + "/ANE/x.mlmodelc/model.mil",
                    ScriptedResponse::file(body));
  // The file is downloaded and refused although the served body is the right one. The message
  // names the local path below "base/".
  EXPECT_EQ(
      errorOf([&] { Assets::ensureBaseFile("base/x.mlmodelc/model.mil", dir_.path(), sizeless); }),
      "KokoroAne download failed: Checksum mismatch: base/x.mlmodelc/model.mil");
  // The same route and body succeed once the entry carries its size, so the missing size alone
  // caused the refusal.
  Assets::ensureBaseFile("base/x.mlmodelc/model.mil", dir_.path(), entry);
  EXPECT_EQ(FileManager::readFile(dir_.path() / "base/x.mlmodelc/model.mil"), body);
}

TEST_F(KokoroAneV3AssetsTest, OfflineSendsNothing) {
  publish();
  // All content is already routed, so an install would get its answers if it sent anything. The
  // request count of zero shows that offline mode stops it before the first one.
  ModelHub::setOfflineMode(true);
  try {
    ensure();
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    // The offline refusal reaches the caller as a DownloadError and is not wrapped in the
    // KokoroAne download error.
    EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
  }
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace v3_assets_test
}  // namespace drovan
