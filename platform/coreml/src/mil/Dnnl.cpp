/*
 * Creates one oneDNN CPU engine on first use and keeps a separate stream on it for each thread.
 */
#include "mil/Dnnl.h"

#include "mil/OpsCommon.h"

namespace coreml::mil {

const dnnl::engine& dnnlEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& dnnlStream() {
  thread_local dnnl::stream stream(dnnlEngine());
  return stream;
}

int syncDnnlThreads() { return threadTeamSize(); }

}  // namespace coreml::mil
