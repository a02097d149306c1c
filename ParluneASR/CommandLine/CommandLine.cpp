#include "CommandLine/CommandLine.h"

#include <charconv>
#include <exception>
#include <filesystem>

#include "CommandLine/Ticker.h"
#include "Engine/LocalASR.h"
#include "Engine/LocalEngineKind.h"
#include "Engine/ParluneError.h"
#include "Transcript/LocalTranscript.h"
#include "platform/Error.h"

namespace parlune {
namespace {

std::string describe(const std::exception& e) {
  if (auto* p = dynamic_cast<const platform::Error*>(&e)) return p->description();
  return e.what();
}

// A missing model set and unreadable audio are reported by their own text alone.
bool isOwnLine(const std::exception& e) {
  auto* own = dynamic_cast<const ParluneError*>(&e);
  return own && (own->errorCode() == ParluneError::Code::noModel ||
                 own->errorCode() == ParluneError::Code::badAudio);
}

}  // namespace

std::optional<std::string> optionValue(const std::vector<std::string>& args,
                                       const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[i + 1];
    }
  }
  return std::nullopt;
}

std::int32_t parseLangId(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<std::int32_t>(value);
}

int runCommandLine(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  return runCommandLine(args, LocalASR::Setup{}, out, err);
}

int runCommandLine(const std::vector<std::string>& args, const LocalASR::Setup& setup,
                   std::FILE* out, std::FILE* err) {
  auto die = [&](const std::string& message) {
    // One line whatever a description holds: a line break inside it is shown escaped.
    std::string line;
    for (char c : message) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    return 1;
  };

  try {
    const std::string command = args.size() >= 2 ? args[1] : std::string();
    const auto engine = optionValue(args, "--engine");
    if (!engine) return die("bad-args");
    const auto kind = localEngineKindFromRawValue(*engine);
    if (!kind) return die("bad-args");

    if (command == "status") {
      std::fputs(LocalASR::installed(*kind, setup.modelsFolder) ? "installed\n" : "missing\n", out);
      return 0;
    }
    if (command == "remove") {
      try {
        LocalASR::remove(*kind, setup.modelsFolder);
      } catch (const std::exception& e) {
        return die("remove: " + describe(e));
      }
      std::fputs("removed\n", out);
      return 0;
    }

    auto loadingLine = [out] {
      std::fputs("model = loading\n", out);
      std::fflush(out);
    };

    if (command == "prepare") {
      LocalASR asr(*kind, setup);
      Ticker ticker("model", out);
      try {
        asr.prepare(loadingLine, [&](double f) { ticker.tick(f); });
      } catch (const std::exception& e) {
        return die("download: " + describe(e));
      }
      std::fputs("ready\n", out);
      return 0;
    }

    if (command == "transcribe") {
      const auto in = optionValue(args, "--in");
      if (!in) return die("bad-args");
      const auto outPath = optionValue(args, "--out");
      if (!outPath) return die("bad-args");
      const auto lang = optionValue(args, "--lang");
      if (!lang) return die("bad-args");
      const std::int32_t langId = parseLangId(optionValue(args, "--lang-id").value_or("0"));

      LocalASR asr(*kind, setup);
      Ticker modelTicker("model", out);
      // The loaders remove a model set that fails to load before fetching it again, so a
      // damaged set may be gone by the time the failure is reported.
      const bool completeBefore = LocalASR::installed(*kind, setup.modelsFolder);
      try {
        asr.prepare(loadingLine, [&](double f) { modelTicker.tick(f); });
      } catch (const std::exception& e) {
        if (completeBefore || LocalASR::installed(*kind, setup.modelsFolder))
          return die("load: " + describe(e));
        // The shell reads this line as it is: whatever kept the set from being installed (a
        // models folder that cannot be made among them), the description is dropped.
        return die("no-model");
      }

      // An output that cannot be written is refused before the work, not after it.
      try {
        LocalTranscript::checkDestination(*outPath, *in);
      } catch (const std::exception& e) {
        return die("failed: " + describe(e));
      }

      Ticker progressTicker("progress", out);
      try {
        const auto transcript = asr.transcribe(std::filesystem::absolute(*in), *lang, langId,
                                               [&](double f) { progressTicker.tick(f); });
        transcript.write(*outPath);
      } catch (const std::exception& e) {
        if (isOwnLine(e)) return die(describe(e));
        return die("failed: " + describe(e));
      }
      return 0;
    }
    return die("bad-args");
  } catch (const std::exception& e) {
    return die("failed: " + describe(e));
  }
}

}  // namespace parlune
