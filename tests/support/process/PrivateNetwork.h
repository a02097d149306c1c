#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into a network namespace of its own that has only the loopback
// interface (brought up), so that nothing it or its children do can reach another host.
// Call before any other thread starts: threads that already run keep the old namespace.
// Returns false with the reason when the namespace cannot be made (no privilege, no kernel
// support); the process is then unchanged.
bool enterPrivateNetwork(std::string& reason);

}  // namespace testsupport
