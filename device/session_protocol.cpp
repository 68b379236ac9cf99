#include "device/session_protocol.h"

#include <cstdio>

SessionProtocol::SessionProtocol(const SessionOptions& options, ProgressSink& progress)
    : options_(options), progress_(progress), detail_(options.detail != nullptr ? *options.detail : unused_) {}

SessionStep SessionProtocol::Ask(SessionStep step) {
  step_ = step;
  return step_;
}

SessionClock::time_point SessionProtocol::StallDeadline(SessionClock::time_point now) const {
  return now + std::chrono::milliseconds(options_.replyWaitMilliseconds);
}

// ---- the connection

SessionStep SessionProtocol::Open(const std::uint8_t octets[4], SessionClock::time_point) {
  for (int i = 0; i < 4; ++i) address_[i] = octets[i];
  state_ = State::MakingSocket;
  SessionStep step;
  step.kind = SessionStep::Kind::MakeSocket;
  return Ask(step);
}

SessionStep SessionProtocol::SocketFailed(int systemError) {
  detail_.systemError = systemError;
  state_ = State::Ended;
  SessionStep step;
  step.outcome = Outcome::kSocketCreateFailed;
  step.close = SessionStep::Close::None;  // nothing to close
  return Ask(step);
}

SessionStep SessionProtocol::SocketMade(SessionClock::time_point now) {
  // 0.0.0.0 (what a cleared address field reads) names no device; some
  // systems would connect it to this machine.
  if (address_[0] == 0 && address_[1] == 0 && address_[2] == 0 && address_[3] == 0) return End(Outcome::kConnectFailed);
  state_ = State::Connecting;
  SessionStep step;
  step.kind = SessionStep::Kind::Connect;
  step.address = address_;
  // No limit of the system's own for the window's connect; the tools set one.
  if (options_.connectWaitMilliseconds > 0) step.deadline = now + std::chrono::milliseconds(options_.connectWaitMilliseconds);
  return Ask(step);
}

SessionStep SessionProtocol::Connected() {
  state_ = State::Opened;
  SessionStep step;
  step.kind = SessionStep::Kind::Opened;
  return Ask(step);
}

// ---- the session

SessionStep SessionProtocol::Begin(UpdateJob& job, bool safeboot, SessionClock::time_point now) {
  // The Safeboot box comes first, before the command is looked up.
  if (safeboot) job.phase += kBackupOffset;
  const char* command = CommandForPhase(job.phase);
  if (command == nullptr) return End(Outcome::kRefused);  // nothing has been sent
  slot_ = SlotOfPhase(job.phase);
  payload_ = job.payload.data;
  length_ = job.payload.length;
  sent_ = 0;
  commandLength_ = static_cast<std::size_t>(std::snprintf(commandLine_, sizeof commandLine_, "%s\r\n", command));
  state_ = State::SendingCommand;
  SessionStep step;
  step.kind = SessionStep::Kind::Send;
  step.data = reinterpret_cast<const std::uint8_t*>(commandLine_);
  step.length = commandLength_;
  step.deadline = StallDeadline(now);
  return Ask(step);
}

SessionStep SessionProtocol::Sent(std::size_t count, SessionClock::time_point now) {
  if (state_ == State::SendingCommand) {
    // One send; a count below the line's length is not made up.
    anythingSent_ = true;
    detail_.commandSent = true;
    return Await(Awaited::StartOk, now);
  }
  if (state_ != State::SendingData) return step_;
  // A short send is continued from the first unsent byte.
  sent_ += static_cast<std::uint32_t>(count);
  progress_.Transferred(sent_, length_);
  return SendData(now);
}

SessionStep SessionProtocol::SendData(SessionClock::time_point now) {
  if (sent_ < length_) {
    const std::uint32_t most = options_.sendChunkBytes > 0 ? options_.sendChunkBytes : kChunkSize;
    state_ = State::SendingData;
    SessionStep step;
    step.kind = SessionStep::Kind::Send;
    step.data = payload_ + sent_;
    step.length = length_ - sent_ < most ? length_ - sent_ : most;
    step.deadline = StallDeadline(now);
    return Ask(step);
  }
  if (AwaitsFileOk(slot_)) return Await(Awaited::FileOk, now);
  if (AwaitsWriteStart(slot_)) return Await(Awaited::WriteStart, now);
  return Await(Awaited::WriteOk, now);
}

SessionStep SessionProtocol::Await(Awaited awaited, SessionClock::time_point now) {
  // The device is programming what it confirmed: said before its last reply is awaited.
  if (awaited == Awaited::WriteOk) progress_.Programming();
  state_ = State::AwaitingReply;
  awaited_ = awaited;
  line_ = ReplyLine(reply_, awaited == Awaited::StartOk ? ReplyMode::Raw : ReplyMode::Line);
  SessionStep step;
  step.kind = SessionStep::Kind::Receive;
  step.length = kReplyReadBytes;
  // The stall limit for the whole line, the bytes skipped ahead of it included.
  step.deadline = StallDeadline(now);
  Ask(step);
  return kept_.empty() ? step_ : TakeKept(now);
}

SessionStep SessionProtocol::TakeKept(SessionClock::time_point now) {
  std::string kept;
  kept.swap(kept_);
  return Received(kept.data(), kept.size(), now);
}

SessionStep SessionProtocol::Received(const char* bytes, std::size_t count, SessionClock::time_point now) {
  if (state_ != State::AwaitingReply) return step_;
  for (std::size_t i = 0; i < count; ++i) {
    switch (line_.Feed(bytes[i])) {
      case ReplyLine::Fed::More: break;
      case ReplyLine::Fed::Overflow: return End(Outcome::kReceiveFailed);
      case ReplyLine::Fed::Ended:
        // What came after the line's end is the next line's, as if still unread.
        kept_.assign(bytes + i + 1, count - i - 1);
        return ReplyCame(now);
    }
  }
  // Checked after the bytes a wait gave, so that bytes that never make a
  // line (a flood of zero bytes) cannot hold the wait past its limit.
  if (now >= step_.deadline) return WaitFailed(0, true);
  return step_;
}

SessionStep SessionProtocol::ReplyCame(SessionClock::time_point now) {
  switch (awaited_) {
    case Awaited::StartOk:
      if (!ReplyBegins(reply_, Reply::kStartOk)) {
        detail_.commandRefused = ReplyBegins(reply_, Reply::kStartNg);
        return End(Outcome::kNotConfirmed);
      }
      detail_.commandConfirmed = true;
      return SendData(now);
    case Awaited::FileOk:
      if (!ReplyBegins(reply_, Reply::kFileOk)) return End(Outcome::kRefused);
      return Await(AwaitsWriteStart(slot_) ? Awaited::WriteStart : Awaited::WriteOk, now);
    case Awaited::WriteStart:
      if (!ReplyBegins(reply_, Reply::kWriteStart)) return End(Outcome::kNotConfirmed);
      return Await(Awaited::WriteOk, now);
    case Awaited::WriteOk: break;
  }
  return End(ReplyBegins(reply_, Reply::kWriteOk) ? Outcome::kWritten : Outcome::kNotConfirmed);
}

// ---- failures and waits

SessionStep SessionProtocol::Closed() {
  // No bytes: the device closed the connection, and there is no byte to examine.
  return WaitFailed(0, false);
}

SessionStep SessionProtocol::Failed(int systemError) { return WaitFailed(systemError, false); }

SessionStep SessionProtocol::Cancelled() { return WaitFailed(0, false); }

SessionStep SessionProtocol::Waited(SessionClock::time_point now) {
  const bool waiting = state_ == State::Connecting || state_ == State::SendingCommand ||
                       state_ == State::SendingData || state_ == State::AwaitingReply;
  if (waiting && step_.deadline != SessionStep::kNoDeadline && now >= step_.deadline) return WaitFailed(0, true);
  return step_;
}

SessionStep SessionProtocol::WaitFailed(int systemError, bool timedOut) {
  if (systemError != 0) detail_.systemError = systemError;
  if (timedOut) detail_.timedOut = true;
  switch (state_) {
    case State::Connecting: return End(Outcome::kConnectFailed);
    case State::SendingCommand: return End(Outcome::kCommandSendFailed);
    case State::SendingData: return End(Outcome::kDataSendFailed);
    case State::AwaitingReply: return End(Outcome::kReceiveFailed);
    default: return step_;
  }
}

SessionStep SessionProtocol::End(int outcome) {
  SessionStep step;
  step.outcome = outcome;
  // In order only where the session ended as the protocol says (WRITE OK
  // came) or nothing was sent; any other end resets the connection, so that
  // bytes still queued never reach the device after the session said it failed.
  step.close = outcome == Outcome::kWritten || !anythingSent_ ? SessionStep::Close::Orderly : SessionStep::Close::Reset;
  if (step.close == SessionStep::Close::Reset) detail_.reset = true;
  state_ = State::Ended;
  kept_.clear();
  return Ask(step);
}
