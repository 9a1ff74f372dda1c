/*
 * Sends chunked command frames one at a time and gives each caller its own outcome. Send stamps a
 * deadline and hops onto the serial queue. There Enqueue numbers the frame, arms its timer and
 * calls Pump, which writes the next eligible frame; DidWrite counts down that frame's
 * acknowledgements before answering it and pumping again. TimedOut, LinkEnded and Stop each move a
 * completion out of whichever of waiting_, in_flight_ or abandoned_ holds it before using it, so
 * the other paths no longer find it. given_up_ keeps a link whose timed-out frame may still be
 * acknowledged out of play until LinkEnded clears it.
 */
#include "ble/command_writer.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/queue_check.h"
#include "platform/foundation/clock.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::TimePoint;

namespace {

nlohmann::json Failure(std::string_view code) { return PhoneKeyTransport::CommandFailure(code); }

}  // namespace

std::shared_ptr<CommandWriter> CommandWriter::Create(std::shared_ptr<DispatchQueue> queue,
                                                     LogFunction log, LinkDropper drop_link) {
  return std::shared_ptr<CommandWriter>(
      new CommandWriter(std::move(queue), std::move(log), std::move(drop_link)));
}

CommandWriter::CommandWriter(std::shared_ptr<DispatchQueue> queue, LogFunction log,
                             LinkDropper drop_link)
    : queue_(std::move(queue)), log_(std::move(log)), drop_link_(std::move(drop_link)) {}

void CommandWriter::CheckOnQueue() const {
  platform::dispatch::CheckOnQueue(*queue_, "CommandWriter");
}

void CommandWriter::Send(std::string link, std::span<const uint8_t> frame, ChunkWriter write,
                         CompletionHandler completion) {
  // The time-out counts from here, however long the frame then waits for its turn.
  const TimePoint deadline = platform::foundation::MonotonicNow() + kCommandTimeout;
  PhoneKeyTransport::NameCompletion(completion, "CommandWriter.Send");
  Frame queued{0,
               std::move(link),
               Bytes(frame.begin(), frame.end()),
               std::move(write),
               std::move(completion),
               deadline};
  // The weak pointer lets the writer be destroyed before the hop runs; the caller is then still
  // answered.
  queue_->Async([weak = weak_from_this(), queued = std::move(queued)]() mutable {
    if (std::shared_ptr<CommandWriter> self = weak.lock()) {
      self->Enqueue(std::move(queued));
    } else if (queued.completion) {
      queued.completion(Failure("PHONE_KEY_NOT_CONNECTED"));
    }
  });
}

void CommandWriter::Enqueue(Frame frame) {
  CheckOnQueue();
  if (stopped_) {
    if (frame.completion) frame.completion(Failure("PHONE_KEY_NOT_CONNECTED"));
    return;
  }
  // Ids start at 1 and never repeat, so a timer whose frame was already answered matches nothing
  // in TimedOut.
  frame.id = ++last_id_;
  const uint64_t id = frame.id;
  // The time spent hopping queues is deducted, clamped at zero. For example, a frame sent at 0 ms
  // and enqueued at 50 ms gets a 5950 ms timer.
  const auto remaining = std::max<platform::dispatch::Duration>(
      frame.deadline - platform::foundation::MonotonicNow(), platform::dispatch::Duration::zero());
  waiting_.push_back(std::move(frame));
  // The timer holds only a weak pointer, so a pending time-out does not keep the writer alive.
  DispatchQueue::Main()->AsyncAfter(remaining, [weak = weak_from_this(), queue = queue_, id] {
    queue->Async([weak, id] {
      if (std::shared_ptr<CommandWriter> self = weak.lock()) self->TimedOut(id);
    });
  });
  Pump();
}

void CommandWriter::Pump() {
  CheckOnQueue();
  while (!in_flight_) {
    // A frame for a link given up on waits for that link's end (or its own time-out).
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [this](const Frame& frame) {
      // Frames for other links may overtake a blocked link's frames, but each link's own frames
      // keep their order.
      return !given_up_.contains(frame.link);
    });
    if (next == waiting_.end()) return;
    Frame frame = std::move(*next);
    waiting_.erase(next);
    if (platform::foundation::MonotonicNow() >= frame.deadline) {
      // Its time ran out while it waited (its timer may not have run yet): never written.
      log_("[DADOD] command timed out before it could be written");
      if (frame.completion) frame.completion(Failure("PHONE_KEY_COMMAND_TIMEOUT"));
      continue;
    }
    size_t written = 0;
    // Rounds up: 45 bytes make (45 + 19) / 20 = 3 chunks of 20, 20 and 5 bytes.
    const size_t chunks = (frame.bytes.size() + kChunkSize - 1) / kChunkSize;
    // Marked in flight before the first chunk goes out: its acknowledgement may come inline.
    in_flight_ = InFlight{frame.id, frame.link, chunks, false, std::move(frame.completion)};
    for (size_t offset = 0; offset < frame.bytes.size(); offset += kChunkSize) {
      const size_t end = std::min(frame.bytes.size(), offset + kChunkSize);
      if (!frame.write(Bytes(frame.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             frame.bytes.begin() + static_cast<std::ptrdiff_t>(end)))) {
        // Chunks written before a refusal stay counted as unacknowledged. The frame then waits for
        // LinkEnded and its time-out.
        break;
      }
      ++written;
    }
    // The id check ensures that only this frame is answered here, not a frame that a nested call
    // may have answered or replaced.
    if (written == 0 && in_flight_ && in_flight_->id == frame.id) {
      // The link went away while the frame waited: nothing of it reached the vehicle.
      log_("[DADOD] could not write a queued command - its peripheral is no longer connected");
      CompletionHandler completion = std::move(in_flight_->completion);
      in_flight_.reset();
      if (completion) completion(Failure("PHONE_KEY_NOT_CONNECTED"));
    }
    // A link lost in the middle of the frame is reported by LinkEnded.
  }
}

void CommandWriter::DidWrite(const std::string& link, bool failed) {
  CheckOnQueue();
  if (given_up_.contains(link)) {
    log_("[DADOD] ignoring a write acknowledgement owed to a command that timed out");
    return;
  }
  // Acknowledgements from a link with no frame in flight are dropped uncounted.
  if (!in_flight_ || in_flight_->link != link) return;  // its frame timed out or was abandoned
  in_flight_->failed = in_flight_->failed || failed;
  // With 3 chunks, only the third acknowledgement gets past this line.
  if (--in_flight_->unacknowledged > 0) return;
  CompletionHandler completion = std::move(in_flight_->completion);
  const bool frame_failed = in_flight_->failed;
  in_flight_.reset();
  if (completion) {
    // One failed chunk fails the whole frame, even if later chunks succeeded.
    Complete(completion, frame_failed ? Failure("PHONE_KEY_TRANSMISSION_FAILURE")
                                      : nlohmann::json{{"success", true}});
  }
  Pump();
}

void CommandWriter::Complete(CompletionHandler& completion, const nlohmann::json& result) {
  log_("[DADOD] handling completed command");
  completion(result);
}

void CommandWriter::TimedOut(uint64_t id) {
  CheckOnQueue();
  CompletionHandler completion;
  std::optional<std::string> given_up;
  // The id identifies whichever of the three places still holds the frame; if none does, it was
  // already answered.
  if (in_flight_ && in_flight_->id == id) {
    completion = std::move(in_flight_->completion);
    // Its acknowledgements may yet come, and would be taken for the next frame's.
    given_up = in_flight_->link;
    // From now on Pump skips this link and DidWrite ignores it, until LinkEnded erases it.
    given_up_.insert(*given_up);
    in_flight_.reset();
    log_("[DADOD] command timed out waiting for its write acknowledgement");
  } else if (auto it = abandoned_.find(id); it != abandoned_.end()) {
    completion = std::move(it->second);
    abandoned_.erase(it);
  } else if (auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                         [id](const Frame& frame) { return frame.id == id; });
             waiting != waiting_.end()) {
    // Never written: the vehicle will not see a command whose caller was told it timed out.
    log_("[DADOD] command timed out before it could be written");
    completion = std::move(waiting->completion);
    waiting_.erase(waiting);
  } else {
    return;  // completed in time
  }
  if (completion) completion(Failure("PHONE_KEY_COMMAND_TIMEOUT"));
  // drop_link_ may call LinkEnded inline, which clears given_up_ and pumps; the caller has already
  // been answered by then.
  if (given_up) drop_link_(*given_up);
  Pump();
}

void CommandWriter::LinkEnded(const std::string& link) {
  CheckOnQueue();
  // A later link with the same identifier is a new one, so it is unblocked.
  given_up_.erase(link);
  if (in_flight_ && in_flight_->link == link) {
    if (in_flight_->completion)
      abandoned_.emplace(in_flight_->id, std::move(in_flight_->completion));
    in_flight_.reset();
  }
  // The handlers are gathered first and called only after waiting_ has been fully pruned.
  std::vector<CompletionHandler> unwritten;
  for (auto frame = waiting_.begin(); frame != waiting_.end();) {
    if (frame->link != link) {
      ++frame;
      continue;
    }
    if (frame->completion) unwritten.push_back(std::move(frame->completion));
    frame = waiting_.erase(frame);
  }
  for (CompletionHandler& completion : unwritten) {
    completion(Failure("PHONE_KEY_NOT_CONNECTED"));
  }
  Pump();
}

// Completions are handed back rather than called. Timers that fire later find nothing, and
// stopped_ makes Enqueue refuse new frames.
std::vector<CommandWriter::CompletionHandler> CommandWriter::Stop() {
  CheckOnQueue();
  stopped_ = true;
  given_up_.clear();
  std::vector<CompletionHandler> unanswered;
  if (in_flight_ && in_flight_->completion) unanswered.push_back(std::move(in_flight_->completion));
  in_flight_.reset();
  for (Frame& frame : waiting_) {
    if (frame.completion) unanswered.push_back(std::move(frame.completion));
  }
  waiting_.clear();
  for (auto& [id, completion] : abandoned_) unanswered.push_back(std::move(completion));
  abandoned_.clear();
  return unanswered;
}

size_t CommandWriter::PendingCountForTesting() {
  size_t count = 0;
  // Reads the state on queue_ through Sync; abandoned frames still awaiting their time-out count
  // as pending.
  queue_->Sync([&] { count = waiting_.size() + (in_flight_ ? 1 : 0) + abandoned_.size(); });
  return count;
}
