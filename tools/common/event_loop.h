// One thread's loop over many sockets and timers: the simulator's devices
// and tavo-update's fleet. Each client owns one socket (or none) and one
// timer; the loop tells it when the socket is ready and when the timer is
// due. A timer may come early (the loop keeps one per client, the earliest
// asked for): a client keeps its own deadlines and sets its timer again.
// Clients are single-threaded with the loop; one that ends keeps living
// until the turn that ended it is over (a ready socket may still name it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/poller.h"

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  class Client {
   public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    virtual ~Client();
    // Its socket is ready for `events` (platform::SocketReady bits).
    virtual void OnReady(unsigned events) = 0;
    // Its timer came due (perhaps before the deadline it keeps).
    virtual void OnTimer() = 0;

   private:
    friend class EventLoop;
    EventLoop* loop_ = nullptr;
    std::uint64_t ticket_ = 0;  // its timer's; 0: none
    Clock::time_point due_{};
  };

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False with the system's reason when it gives no poller.
  bool Open(std::string& error);

  bool Watch(platform::SocketHandle socket, Client& client, unsigned wanted) {
    return poller_->Watch(socket, &client, wanted);
  }
  void Want(platform::SocketHandle socket, unsigned wanted) { poller_->Want(socket, wanted); }
  void Forget(platform::SocketHandle socket) { poller_->Forget(socket); }

  // Calls client.OnTimer at `when` at the latest.
  void SetTimer(Client& client, Clock::time_point when);
  void CancelTimer(Client& client);

  // Waits up to `mostMilliseconds` (no longer than the next timer), then
  // tells every ready socket and every due timer. False when the wait failed.
  bool Turn(int mostMilliseconds);

  // The time the present turn's wait ended, as its handlers see it.
  Clock::time_point Now() const { return now_; }

 private:
  struct Timer {
    Clock::time_point when;
    std::uint64_t ticket;
    Client* client;
    bool operator>(const Timer& other) const { return when > other.when; }
  };
  // Drops the timers no client holds any more, when they outnumber the rest.
  void Compact();

  std::unique_ptr<platform::Poller> poller_;
  std::vector<platform::ReadySocket> ready_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::vector<Timer> due_;
  std::unordered_set<std::uint64_t> held_;  // the tickets clients hold
  std::uint64_t nextTicket_ = 1;
  Clock::time_point now_ = Clock::now();
};
