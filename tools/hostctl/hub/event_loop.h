// The hub's connections and its loop, without what they carry: one epoll set, the accept path
// of its listeners (acceptor.h), and its log. Every registration is tagged with the kind of
// what it watches and a serial that is never used twice, so that an event or a callback meant
// for a connection closed since finds nothing under its serial and is dropped. Lines that a
// peer can cause again and again are rate limited by a key.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/hostctl/hub/acceptor.h"

namespace hostagent::hostctl {

class EventLoop {
 public:
  // What a registration watches; the top byte of its epoll token.
  enum class Kind : uint64_t {
    kListener = 1,
    kControlListener,
    kInterrupt,
    kAgent,
    kControl,
    kWebListener,
    kWeb,
    kNats,
    kPool
  };

  explicit EventLoop(std::ostream& log);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Opens the epoll set; false (and logged) when it cannot.
  bool openLoop();
  // Waits up to `timeoutMs` for events, as epoll_wait does.
  int waitEvents(epoll_event* events, int max, int timeoutMs);
  static Kind KindOf(const epoll_event& ev) { return static_cast<Kind>(ev.data.u64 >> 56); }
  static uint64_t SerialOf(const epoll_event& ev) { return ev.data.u64 & kSerialMask; }

  // A serial no other connection or call has had.
  uint64_t newSerial() { return nextSerial_++; }
  // Adds `fd` to the set for `events`, tagged with `kind` and `serial`; false (errno set) when
  // it cannot.
  bool watch(int fd, Kind kind, uint64_t serial, uint32_t events);
  // Changes what `fd`, already in the set, is watched for.
  bool rewatch(int fd, Kind kind, uint64_t serial, uint32_t events);
  // Watches a connection for output as well as input when `want`; `*polling` tells which.
  void setOutput(int fd, Kind kind, uint64_t serial, bool* polling, bool want);

  // The listening socket `fd` as watched under `kind` and `index`; see Door.
  Door doorOf(int fd, Kind kind, uint64_t index, bool shedWhenFull) const;
  // What a door's accept path logs when out of descriptors, and when accept fails ("": nothing).
  struct DoorLines {
    std::string fullKey;
    std::function<std::string()> full;
    std::string failKey;
    std::string failText;
  };
  // Takes the connections waiting at `door`, a bounded batch per wake-up, and hands each to
  // `admit`, which holds it or closes it.
  void acceptAll(const Door& door, const DoorLines& lines,
                 const std::function<void(Taken&)>& admit);
  // Watches again the doors paused while out of descriptors or failing: at every sweep.
  void resumeDoors();
  // Forgets the paused doors: their sockets are about to close.
  void forgetDoors();

  void logLine(std::string_view text);
  // Logs `text` unless a line of the same `key` went out within the last 10 s; the lines held
  // back are counted in the next one.
  void logLimited(const std::string& key, std::string_view text);
  // Forgets the keys quiet for a while, with nothing held back.
  void forgetQuietKeys(std::chrono::steady_clock::time_point t);
  int64_t now() const;  // seconds since the Unix epoch

 private:
  static constexpr uint64_t kSerialMask = (1ull << 56) - 1;
  static uint64_t Token(Kind kind, uint64_t serial);

  std::ostream& log_;
  int epfd_ = -1;
  std::unique_ptr<Acceptor> acceptor_;
  uint64_t nextSerial_ = 1;

  struct Limited {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };
  std::unordered_map<std::string, Limited> limited_;
};

}  // namespace hostagent::hostctl
