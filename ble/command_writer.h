#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/phone_key_transport.h"
#include "platform/dispatch/dispatch_queue.h"

// Writes the session logic's frames to the vehicle's command endpoint in chunks, one frame in
// flight at a time, and answers each command with its own outcome.
//
// A write acknowledgement names only the characteristic, never the frame, so the chunks of the
// next frame go out only once every chunk of the frame before it is acknowledged, or that frame
// failed or ran out of time (frames sent without a completion included). A link's frames keep
// their order. Each frame's time-out counts from its Send: a frame still waiting when its time
// runs out is answered "PHONE_KEY_COMMAND_TIMEOUT" and never written. A frame whose link ends
// before it is written is answered "PHONE_KEY_NOT_CONNECTED"; the one in flight then waits for its
// time-out.
//
// A frame in flight that runs out of time is answered "PHONE_KEY_COMMAND_TIMEOUT", but the
// acknowledgements of its chunks may still come, and the link delivers them before those of any
// later write. The writer therefore gives up on that link: it asks for the link to be dropped,
// ignores every acknowledgement from it and writes nothing more to it until the link ends; its
// waiting frames are then answered by LinkEnded (or by their time-out). A new link starts afresh.
//
// Threading: all state belongs to the writer's serial queue (the transport's
// "ble_cbcentral_queue"); debug builds check it. Send may be called from any queue and hops onto
// it; DidWrite and LinkEnded are called on it. Completions run on it. Time-out timers run on the
// main queue and hand their work to the writer's queue.
class CommandWriter : public std::enable_shared_from_this<CommandWriter> {
 public:
  using CompletionHandler = PhoneKeyTransport::CompletionHandler;
  using Bytes = std::vector<uint8_t>;
  // Writes one chunk (with response) to the frame's link; false when the link is gone and nothing
  // was written.
  using ChunkWriter = std::function<bool(const Bytes& chunk)>;
  using LogFunction = std::function<void(std::string_view line)>;
  // Ends the link `link` (a disconnection); its end must then be reported through LinkEnded,
  // then or later.
  using LinkDropper = std::function<void(const std::string& link)>;

  static constexpr size_t kChunkSize = 20;
  static constexpr std::chrono::milliseconds kCommandTimeout{6000};

  // `drop_link` is called on the queue for a link given up on.
  static std::shared_ptr<CommandWriter> Create(
      std::shared_ptr<platform::dispatch::DispatchQueue> queue, LogFunction log,
      LinkDropper drop_link);
  CommandWriter(const CommandWriter&) = delete;
  CommandWriter& operator=(const CommandWriter&) = delete;

  // Queues `frame` (not empty) for the link `link` (the endpoint's identifier); `write` writes
  // its chunks. `completion`, when given, is called exactly once.
  void Send(std::string link, std::span<const uint8_t> frame, ChunkWriter write,
            CompletionHandler completion);
  // One write acknowledgement from `link`; `failed` when it carries an error.
  void DidWrite(const std::string& link, bool failed);
  // The link ended: its outstanding acknowledgements will never come. A link of the same
  // identifier made afterwards is a new one.
  void LinkEnded(const std::string& link);

  // On the queue, at the application's end: hands back the completions of every frame not yet
  // answered (queued, in flight, or waiting for its time-out) for the caller to answer; frames
  // sent afterwards are answered "PHONE_KEY_NOT_CONNECTED" unwritten.
  std::vector<CompletionHandler> Stop();

  // Frames queued or in flight (tests).
  size_t PendingCountForTesting();

 private:
  struct Frame {
    uint64_t id = 0;
    std::string link;
    Bytes bytes;
    ChunkWriter write;
    CompletionHandler completion;  // empty for frames sent without one
    platform::dispatch::TimePoint deadline{};
  };
  struct InFlight {
    uint64_t id = 0;
    std::string link;
    size_t unacknowledged = 0;  // chunks
    bool failed = false;        // some chunk was acknowledged with an error
    CompletionHandler completion;
  };

  CommandWriter(std::shared_ptr<platform::dispatch::DispatchQueue> queue, LogFunction log,
                LinkDropper drop_link);

  void CheckOnQueue() const;
  void Enqueue(Frame frame);
  // Writes the next waiting frame while none is in flight (skipping those for links given up on).
  void Pump();
  void TimedOut(uint64_t id);
  void Complete(CompletionHandler& completion, const nlohmann::json& result);

  const std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
  const LogFunction log_;
  const LinkDropper drop_link_;

  // On queue_ only.
  uint64_t last_id_ = 0;
  std::deque<Frame> waiting_;
  std::optional<InFlight> in_flight_;
  // Written frames whose link ended before they were acknowledged: answered by their time-out.
  std::map<uint64_t, CompletionHandler> abandoned_;
  // Links on which a frame in flight ran out of time, until they end: whatever they acknowledge
  // belongs to a frame already answered.
  std::set<std::string> given_up_;
  bool stopped_ = false;
};
