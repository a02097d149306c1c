#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace coreml::mil {

// The one CPU engine of the runtime.
const dnnl::engine& dnnlEngine();

// A stream for the calling thread (streams are not shared between threads).
dnnl::stream& dnnlStream();

// Sizes the calling thread's OpenMP team (threadTeamSize) before a primitive is created or
// run, so that it is made for and runs on the runtime's thread setting; returns the size.
int syncDnnlThreads();

}  // namespace coreml::mil
