#include "cli/client/main/agent.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/client/handler/os/cpu_count.h"
#include "cli/client/handler/os/identity.h"
#include "cli/client/handler/os/os_info.h"
#include "cli/client/handler/process/scan.h"
#include "cli/client/handler/process/socket_list.h"
#include "cli/client/main/ping.h"
#include "cli/client/network/client/client.h"
#include "cli/client/service/heartbeat/heartbeat.h"
#include "pkg/logger/logger.h"
#include "procinfo/process.h"

// Builds with AddressSanitizer check for leaks before the immediate exit, which skips the
// sanitizer's own check at process end.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTAGENT_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTAGENT_LEAK_CHECK 1
#endif
#endif
#ifdef HOSTAGENT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace hostagent::agent {
namespace {

constexpr const char* kClientID = "cli-client-1";
constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 128 * 1024;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::shared_ptr<rpc::Router> NewAgentRouter() {
  std::shared_ptr<rpc::Router> router = rpc::NewRouter();
  router->Register("ping", HandlePing);
  router->Register("system.os_info", handler::HandleGetOSInfo);
  router->Register("process.scan", handler::HandleScan);
  router->Register("socket.list", handler::HandleSocketList);
  router->Register("system.identity", handler::HandleGetIdentity);
  return router;
}

void RunAgent(const std::string& serverAddr) {
#ifdef M_MMAP_THRESHOLD
  // A scan's answer and the texts behind it can run to megabytes. The allocator would raise its
  // threshold after freeing such a block and then keep the next ones in the heap, so the agent
  // would stay at its peak size after a large scan; a fixed threshold gives them back at once.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
  // Facts taken once, before any thread exists.
  handler::InitCPUCount();
  procinfo::Init();
  // Every thread inherits this mask, so SIGINT and SIGTERM reach only the signal thread's wait
  // and never end the process by their default action. A peer that closes its end must not
  // kill the agent with SIGPIPE either.
  sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<rpc::Router> router = NewAgentRouter();

  std::shared_ptr<client::Client> link = client::NewClient(serverAddr, router);
  link->Start();

  std::shared_ptr<heartbeat::HeartbeatService> beat =
      heartbeat::NewHeartbeatService(link, kClientID, kHeartbeatInterval);
  std::thread([beat] { beat->Start(); }).detach();

  std::thread([signals, beat, link] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    logger::Print("Shutting down...");
    beat->Stop();
    link->Stop();
#ifdef HOSTAGENT_LEAK_CHECK
    // Reports unreachable memory and exits with the sanitizer's failure status if there is any;
    // does nothing when leak detection is off.
    __lsan_do_leak_check();
#endif
    // Ends the process at once: no task is waited for, nothing queued is sent, and no static
    // destructor runs under a live thread.
    _exit(0);
  }).detach();

  for (;;) pause();
}

}  // namespace hostagent::agent
