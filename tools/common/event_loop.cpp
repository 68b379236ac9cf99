#include "tools/common/event_loop.h"

EventLoop::Client::~Client() {
  if (loop_ != nullptr) loop_->CancelTimer(*this);
}

bool EventLoop::Open(std::string& error) {
  poller_ = platform::OpenPoller(error);
  return poller_ != nullptr;
}

void EventLoop::SetTimer(Client& client, Clock::time_point when) {
  // An earlier timer already set stays: the client sets it again when it comes.
  if (client.ticket_ != 0 && client.due_ <= when) return;
  CancelTimer(client);
  const std::uint64_t ticket = nextTicket_++;
  timers_.push(Timer{when, ticket, &client});
  held_.insert(ticket);
  client.loop_ = this;
  client.ticket_ = ticket;
  client.due_ = when;
  Compact();
}

void EventLoop::CancelTimer(Client& client) {
  if (client.ticket_ == 0) return;
  held_.erase(client.ticket_);
  client.ticket_ = 0;
}

void EventLoop::Compact() {
  if (timers_.size() < 2 * held_.size() + 1024) return;
  std::vector<Timer> kept;
  kept.reserve(held_.size());
  while (!timers_.empty()) {
    if (held_.count(timers_.top().ticket) != 0) kept.push_back(timers_.top());
    timers_.pop();
  }
  timers_ = decltype(timers_)(std::greater<Timer>(), std::move(kept));
}

bool EventLoop::Turn(int mostMilliseconds) {
  while (!timers_.empty() && held_.count(timers_.top().ticket) == 0) timers_.pop();
  int wait = mostMilliseconds;
  if (!timers_.empty()) {
    const auto until = timers_.top().when - Clock::now();
    // Rounded up: a wait that ends before its timer is due only turns again.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(until).count();
    if (milliseconds < wait) wait = milliseconds < 0 ? 0 : static_cast<int>(milliseconds);
  }
  const int n = poller_->Wait(wait, ready_);
  now_ = Clock::now();
  if (n < 0) return false;
  for (const platform::ReadySocket& ready : ready_) static_cast<Client*>(ready.key)->OnReady(ready.events);
  // Those due now, taken first: a timer a handler sets for now comes next turn.
  due_.clear();
  while (!timers_.empty() && timers_.top().when <= now_) {
    if (held_.count(timers_.top().ticket) != 0) due_.push_back(timers_.top());
    timers_.pop();
  }
  for (const Timer& timer : due_) {
    // One handler may have set another's timer again before it came to it.
    if (timer.client->ticket_ != timer.ticket) continue;
    CancelTimer(*timer.client);
    timer.client->OnTimer();
  }
  return true;
}
