#include "tools/hostctl/hub/serve.h"

#include <sys/resource.h>

#include "tools/hostctl/hub/hub.h"

namespace hostagent::hostctl {
namespace {

// Each agent costs one descriptor: allow as many as the hard limit lets this process have.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int RunServe(const ServeSettings& settings, Listener& listener, ControlSocket& control,
             std::ostream& log, Interrupt& interrupt) {
  RaiseDescriptorLimit();
  Hub hub(settings.limits, listener, control, log, interrupt, settings.tls, settings.web,
          settings.fleet);
  return hub.Run();
}

}  // namespace hostagent::hostctl
