#pragma once

#include <string_view>

namespace parlune::lens {

// Where the program's two output streams go.
class LensOutput {
 public:
  virtual ~LensOutput() = default;
  virtual void writeStandardOutput(std::string_view bytes) = 0;
  virtual void writeStandardError(std::string_view bytes) = 0;
};

// The process's own streams, written unbuffered so nothing is lost when the process
// ends right after.
class FileDescriptorOutput : public LensOutput {
 public:
  void writeStandardOutput(std::string_view bytes) override;
  void writeStandardError(std::string_view bytes) override;
};

}  // namespace parlune::lens
