/*
 * Each pass tests the condition, polls the open sockets once, hands readiness to their clients,
 * then ticks every client, so message and state handlers run on the calling thread.
 */
#include "tests/tools/hostctl/nats/loop.h"

#include <poll.h>

#include <algorithm>

namespace hostagent::nats {

bool RunUntil(const std::vector<Client*>& clients, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
  using Clock = Client::Clock;
  const Clock::time_point end = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    Clock::time_point now = Clock::now();
    if (now >= end) return false;
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    Clock::time_point next = end;
    for (Client* c : clients) {
      next = std::min(next, c->NextDeadline());
      if (c->Fd() < 0) continue;
      short events = 0;
      if (c->WantsRead()) events |= POLLIN;
      if (c->WantsWrite()) events |= POLLOUT;
      fds.push_back(pollfd{c->Fd(), events, 0});
      owners.push_back(c);
    }
    // Rounding up keeps a deadline 0.4 ms away from becoming a zero wait that spins. The clamp
    // turns an overdue deadline into 0, since poll takes a negative timeout as forever, and has
    // done() tested again after at most about 50 ms of waiting.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    int ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 50));
    int n = poll(fds.data(), fds.size(), ms);
    now = Clock::now();
    for (size_t i = 0; n > 0 && i < fds.size(); i++) {
      // A handler of an earlier client may have moved this one's socket.
      if (owners[i]->Fd() != fds[i].fd) continue;
      if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) owners[i]->HandleWritable(now);
      // HandleWritable may itself have closed or replaced the socket, which makes these revents
      // stale.
      if (owners[i]->Fd() != fds[i].fd) continue;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) owners[i]->HandleReadable(now);
    }
    for (Client* c : clients) c->Tick(Clock::now());
  }
}

void RunFor(const std::vector<Client*>& clients, std::chrono::milliseconds d) {
  RunUntil(
      clients, [] { return false; }, d);
}

}  // namespace hostagent::nats
