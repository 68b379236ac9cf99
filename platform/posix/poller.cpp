#include "platform/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Every socket is registered once for both directions, edge triggered: a
// change of what its owner waits for costs no system call.
class EpollPoller final : public Poller {
 public:
  explicit EpollPoller(int fd) : fd_(fd) {}
  ~EpollPoller() override { ::close(fd_); }
  EpollPoller(const EpollPoller&) = delete;
  EpollPoller& operator=(const EpollPoller&) = delete;

  bool Watch(SocketHandle socket, void* key, unsigned) override {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = key;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
  }
  void Want(SocketHandle, unsigned) override {}
  // Closing the socket takes it out of the set.
  void Forget(SocketHandle) override {}

  int Wait(int timeoutMs, std::vector<ReadySocket>& ready) override {
    ready.clear();
    const int n = ::epoll_wait(fd_, events_, kBatch, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t got = events_[i].events;
      unsigned events = 0;
      if ((got & EPOLLIN) != 0) events |= SocketReady::kRead;
      if ((got & EPOLLOUT) != 0) events |= SocketReady::kWrite;
      // The peer's end (its close), told once: reads give what is left, then the end.
      if ((got & EPOLLRDHUP) != 0) events |= SocketReady::kHangUp | SocketReady::kRead;
      // An error or the end both ways: whichever way the owner goes next tells it.
      if ((got & (EPOLLERR | EPOLLHUP)) != 0) events |= SocketReady::kHangUp | SocketReady::kRead | SocketReady::kWrite;
      ready.push_back(ReadySocket{events_[i].data.ptr, events});
    }
    return n;
  }

 private:
  static constexpr int kBatch = 1024;
  int fd_;
  epoll_event events_[kBatch];
};

}  // namespace

std::unique_ptr<Poller> OpenPoller(std::string& error) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<EpollPoller>(fd);
}

}  // namespace platform
