// WSAPoll over one array of every watched socket: no FD_SETSIZE, and a
// change of what an owner waits for is a change in that array. WSAPoll
// tells an error or a hang-up whatever is asked for, and for as long as it
// lasts: a socket that told one is polled no more, and is told ready again
// only while its owner wants something of it (its reads and writes then
// fail at once, which tells the owner what happened).
#include "platform/poller.h"

#include <winsock2.h>

#include <unordered_map>

namespace platform {
namespace {

SHORT EventsOf(unsigned wanted) {
  SHORT events = 0;
  if ((wanted & SocketReady::kRead) != 0) events |= POLLRDNORM;
  if ((wanted & SocketReady::kWrite) != 0) events |= POLLWRNORM;
  return events;
}

class WsaPoller final : public Poller {
 public:
  bool Watch(SocketHandle socket, void* key, unsigned wanted) override {
    try {
      Entry& entry = index_[static_cast<SOCKET>(socket)];
      entry = Entry{key, wanted, false, polled_.size()};
      polled_.push_back(WSAPOLLFD{static_cast<SOCKET>(socket), EventsOf(wanted), 0});
    } catch (const std::exception&) {
      index_.erase(static_cast<SOCKET>(socket));
      WSASetLastError(WSAENOBUFS);
      return false;
    }
    return true;
  }

  void Want(SocketHandle socket, unsigned wanted) override {
    const auto it = index_.find(static_cast<SOCKET>(socket));
    if (it == index_.end()) return;
    it->second.wanted = wanted;
    if (!it->second.hungUp) polled_[it->second.at].events = EventsOf(wanted);
  }

  void Forget(SocketHandle socket) override {
    const auto it = index_.find(static_cast<SOCKET>(socket));
    if (it == index_.end()) return;
    if (!it->second.hungUp) Unpoll(it->second.at);
    index_.erase(it);
  }

  int Wait(int timeoutMs, std::vector<ReadySocket>& ready) override {
    ready.clear();
    for (const auto& [socket, entry] : index_)
      if (entry.hungUp && entry.wanted != 0) ready.push_back(ReadySocket{entry.key, Hung(entry.wanted)});
    if (!ready.empty()) timeoutMs = 0;
    if (polled_.empty()) {
      if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
      return static_cast<int>(ready.size());
    }
    const int n = WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()), timeoutMs);
    if (n == SOCKET_ERROR) return -1;
    for (std::size_t i = 0; n > 0 && i < polled_.size();) {
      const SHORT got = polled_[i].revents;
      polled_[i].revents = 0;
      Entry& entry = index_[polled_[i].fd];
      if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        ready.push_back(ReadySocket{entry.key, Hung(SocketReady::kRead | SocketReady::kWrite)});
        entry.hungUp = true;
        Unpoll(i);  // the last entry comes to `i`: looked at next
        continue;
      }
      unsigned events = 0;
      if ((got & POLLRDNORM) != 0) events |= SocketReady::kRead;
      if ((got & POLLWRNORM) != 0) events |= SocketReady::kWrite;
      if (events != 0) ready.push_back(ReadySocket{entry.key, events});
      ++i;
    }
    return static_cast<int>(ready.size());
  }

 private:
  struct Entry {
    void* key;
    unsigned wanted;
    bool hungUp;
    std::size_t at;  // its place in polled_ while it is polled
  };

  static unsigned Hung(unsigned events) { return events | SocketReady::kHangUp; }

  // Takes polled_[at] out, the last entry in its place.
  void Unpoll(std::size_t at) {
    const std::size_t last = polled_.size() - 1;
    if (at != last) {
      polled_[at] = polled_[last];
      index_[polled_[at].fd].at = at;
    }
    polled_.pop_back();
  }

  std::vector<WSAPOLLFD> polled_;
  std::unordered_map<SOCKET, Entry> index_;
};

}  // namespace

std::unique_ptr<Poller> OpenPoller(std::string&) { return std::make_unique<WsaPoller>(); }

}  // namespace platform
