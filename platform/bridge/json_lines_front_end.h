#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge/bridge.h"

namespace platform::bridge {

// The script's side of the bridge as JSON lines (docs/host-protocol.md): reads one call per line
// from `in` and writes one answer or event per line to `out`, each line whole, in the order they
// happen, from whichever thread they happen on.
//
//   in:  {"id": 7, "module": "DADOD", "method": "commandUnlock", "args": []}
//        {"id": 8, "module": "DADOD", "method": "scanForPeripherals", "args": [...], "await": true}
//        {"id": 9, "await_event": "status", "matching": {"locked": false}, "timeout_ms": 5000}
//   out: {"type":"ready","modules":{...},"components":{...}}
//        {"type":"resolve","id":7,"value":{"success":true}}
//        {"type":"reject","id":7,"code":"E_...","message":"..."}
//        {"type":"callback","id":7,"args":[...]}
//        {"type":"event","name":"status","body":{...}}
//        {"type":"view_event","tag":3,"name":"onPress","body":{...}}
//        {"type":"error","id":7,"message":"..."}
//
// Pacing: a call with "await": true holds the reading of the next line until the call has
// answered (a void method: until it has run on its module's queue); an "await_event" line holds
// it until an event of that name whose body contains "matching" has been written since the
// previous call line was read. Both give up after "timeout_ms" (default kDefaultTimeout) on the
// dispatch clock, with an error line, and reading goes on.
//
// Bounds: a line longer than kMaxLineBytes is refused whole (its rest read and dropped) before
// it is parsed, and one whose arrays and objects nest deeper than kMaxNesting is refused before
// it is parsed; each refusal carries the line's "id" when it could be read. Of the events
// written since the last call line, the latest kMaxKeptEvents are kept for "await_event" lines,
// within kMaxKeptEventBytes of names and bodies (the latest one always). Reading stops while the
// lines read and still in hand (calls not yet started on their queues, host lines not yet
// answered) number kMaxReadAheadCalls or hold kMaxReadAheadBytes of line text, and goes on once
// they are down to half of both.
//
// Output that is not read: lines that come while one thread writes wait, joined, for that thread
// to take them, within kMaxPendingOutputBytes. A thread whose line would pass that waits until
// the writing thread has taken what waits (a line is always taken when nothing waits, however
// long). The reader reads no further while the output not yet written, the lines being written
// included, reaches a quarter of that bound: a long answer being written is enough, since the
// answers of the calls read next would queue behind it on its queue, out of the bound's sight.
// So while the output is not read, the threads that answer wait, the calls and host lines behind
// them fill the read-ahead, and reading stops; nothing is dropped, and once the output is read
// again every line is written, in the order it came. Calls read before the output stopped still
// run, and their answers wait for it.
//
// End of input: every call read that answers (a promise or callback method) gets exactly one
// answer. Run waits for the queued calls, then gives those still unanswered up to the answer
// grace to answer by themselves; the owner then settles what waits on something outside in its
// own ways (writing goes on meanwhile), and Finish answers what is left as stopped
// (kHostStoppedCode) before it closes the output.
//
// Output that fails: a write after which the stream is bad closes the output. The reader then
// takes no more lines and stops waiting (for an answer, an event or room), Run returns as at the
// end of input but without the grace, and the output-failed handler is told, so that its owner
// can end a read that waits for input.
//
// Memory that runs out: a line that cannot be queued for writing is not written at all, never in
// part, and the lines after it go on, each on its own line; the std::bad_alloc goes on to the
// thread that wrote. A call whose answer was that line stays in hand, and Finish answers it as
// stopped.
class JsonLinesFrontEnd {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};
  static constexpr std::chrono::milliseconds kMaxTimeout{86'400'000};
  // A megabyte: a call's arguments (a snapshot, a product list, a stored value) take a few
  // kilobytes; more is no call, and its parse tree would take tens of times its size.
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;
  // Script values nest a few levels.
  static constexpr int kMaxNesting = 64;
  // A wait looks for an event that the last call set off: a few, or a few dozen during a scan;
  // the vehicle alone decides how many come while the script sends nothing.
  static constexpr size_t kMaxKeptEvents = 1024;
  // Of names and bodies as written: a status body is about 800 bytes.
  static constexpr size_t kMaxKeptEventBytes = size_t{1} << 20;
  // A call waiting for its queue keeps its arguments, several times its line's size (and a small
  // call a kilobyte or so): a thousand small calls, or four of the longest, keep a queue busy.
  static constexpr size_t kMaxReadAheadCalls = 1024;
  static constexpr size_t kMaxReadAheadBytes = 4 * kMaxLineBytes;
  // Output lines that wait while another thread writes: a burst of answers and events takes a few
  // kilobytes, and one answer may take a few megabytes (a storage read answers with up to 4 MiB of
  // values), taken alone when nothing else waits.
  static constexpr size_t kMaxPendingOutputBytes = 4 * kMaxLineBytes;
  // At the end of input, how long the calls and host lines still unanswered have to answer by
  // themselves: local work takes milliseconds, and so does a peer on the loopback; one that takes
  // longer waits on something outside (a vehicle, a person, a silent service, a back-off).
  static constexpr std::chrono::milliseconds kAnswerGrace{1000};
  // The answer of a call the host stopped before it answered: a promise rejects with them; a
  // callback is called with one argument, {"code": ..., "message": ...}.
  static constexpr const char* kHostStoppedCode = "E_HOST_STOPPED";
  static constexpr const char* kHostStoppedMessage = "the host stopped before the call answered";

  // The bounds above; tests pass smaller ones.
  struct Limits {
    size_t kept_events = kMaxKeptEvents;
    size_t kept_event_bytes = kMaxKeptEventBytes;
    size_t read_ahead_calls = kMaxReadAheadCalls;
    size_t read_ahead_bytes = kMaxReadAheadBytes;
    size_t pending_output_bytes = kMaxPendingOutputBytes;
    // On the dispatch clock; zero: no grace.
    std::chrono::milliseconds answer_grace = kAnswerGrace;
  };

  // `in` and `out` must outlive Run.
  JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in, std::ostream& out);
  JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in, std::ostream& out,
                    const Limits& limits);
  ~JsonLinesFrontEnd();
  JsonLinesFrontEnd(const JsonLinesFrontEnd&) = delete;
  JsonLinesFrontEnd& operator=(const JsonLinesFrontEnd&) = delete;

  // Writes the ready line and from then on the bridge's events; serves calls until the end of
  // input (or until the output fails); waits for the queued calls (Bridge::WaitForQueuedCalls),
  // then up to the answer grace for the calls and host lines still unanswered, and returns.
  // Answers and events are still written until Finish. Call it once, from a thread other than
  // the main run loop's (or in a test, under manual time, from a thread other than the one that
  // runs the environment when lines await something, when calls may be unanswered at the end of
  // input, when more calls may wait for their queues or more host lines for their answers than
  // the read-ahead takes, or when the output may not be read).
  void Run();
  // After Run (the destructor calls it): answers every call still unanswered as stopped (a
  // `reject` line with kHostStoppedCode and kHostStoppedMessage, or for a callback method a
  // `callback` line whose one argument carries them), stops listening for events and closes the
  // output: nothing more is written. From the end of Run on, a promise or callback dropped
  // unsettled is answered so at once. Host lines still unanswered are their handler's to settle
  // first. A call whose stopped answer cannot be made or queued (memory ran out) gets nothing
  // more; Finish never throws.
  void Finish();

  // Whether a write to the output failed (it is closed since).
  bool output_failed() const;
  // Stops taking calls (any thread), as when the output fails but with the output still open:
  // the reader reads no further line and waits for nothing more, Run returns without the grace,
  // and from now on a promise or callback dropped unsettled is answered as stopped at once. Its
  // owner ends a read of the input that waits.
  void Stop();
  // Runs once, on the thread that wrote, when a write to the output fails; it ends a read of the
  // input that waits, so that Run returns. Set before Run.
  void SetOutputFailedHandler(std::function<void()> handler);

  // {"type": type, then `members` in order} as the text of one line (without its newline).
  static std::string FormatLine(std::string_view type,
                                const std::vector<std::pair<std::string, Json>>& members);
  // Writes FormatLine(type, members) as one line; any thread; nothing once Run has returned.
  // A line that cannot be made or queued (std::bad_alloc) is not written at all, and the
  // exception goes on to the caller; so for answers and events.
  void WriteLine(std::string_view type, const std::vector<std::pair<std::string, Json>>& members);
  // Writes one line of the type and members that FormatLine takes.
  using LineWriter =
      std::function<void(std::string_view type, const std::vector<std::pair<std::string, Json>>&)>;

  // Host lines: a line that has the member `member` goes to `handler`, on the reading thread,
  // instead of being a call. `reply` (any thread, may outlive the front end) writes a line about
  // it: {"type": type, "id": the line's "id" exactly as written, as a call's answers echo it
  // (null when it has none, or one that is no number or text), then `members`}. The handler
  // calls `answered` (any thread, once) when the line's outcome has been written, or at once when
  // it refuses the line; a host line with "await": true holds the reading until then, like an
  // awaited call (with "timeout_ms" and the same error lines). Until then the line counts toward
  // the read-ahead, by its text's size; a later call of `answered` changes nothing, and one
  // dropped uncalled counts the line off when its last copy goes. Set before Run.
  using LineHandler =
      std::function<void(const Json& line, LineWriter reply, std::function<void()> answered)>;
  void SetLineHandler(std::string member, LineHandler handler);
  // Runs once, right after the ready line is written and before any input is read. Set before Run.
  void SetAfterReady(std::function<void()> after_ready);

  // Whether an event body contains `pattern`: an object pattern matches an object that has each
  // of its members with a matching value (other members are ignored); any other pattern must
  // equal the body (numbers compare by value: 1 equals 1.0).
  static bool BodyMatches(const Json& body, const Json& pattern);

  // For tests of an output that is not read: how many threads wait to hand over an output line,
  // and whether the reader waits (for the read-ahead or the output) before it reads on. For tests
  // on the manual clock: whether the reader waits with its time-out armed (for an awaited answer
  // or event, or for the answers at the end of input).
  struct Waiting {
    size_t writers = 0;
    bool reader = false;
    bool timed = false;
  };
  Waiting WaitingForTesting() const;

 private:
  class Writer;
  class Listener;
  class Monitor;
  class ReadAhead;
  class HostLineInHand;
  struct CallInHand;

  // FormatLine with "id" (JSON text, written as it is) right after "type" when there is one.
  static std::string FormatLineWithId(std::string_view type, const std::optional<std::string>& id,
                                      const std::vector<std::pair<std::string, Json>>& members);
  void HandleLine(const std::string& line);
  void HandleCall(const Json& call, const std::string& line);
  void HandleAwaitEvent(const Json& wait, const std::string& line);
  void HandleHostLine(const Json& host_line, const std::string& line);
  // Holds the reading until `answered()` (called under the monitor's lock) or the time-out (an
  // error line for `id` then).
  void AwaitAnswer(const std::string& id, const std::function<bool()>& answered,
                   std::chrono::milliseconds timeout);
  // `id` is JSON text: the call's "id" as it came, or null.
  void WriteError(const std::string& id, const std::string& message);
  // The call's answers, each written unless another has answered it.
  Replies RepliesFor(const std::shared_ptr<CallInHand>& call) const;
  // Writes `line` as the call's one answer, unless another answer has claimed it. A line that
  // cannot be queued (std::bad_alloc) is not written: the call is in hand again, unclaimed, for
  // Finish to answer as stopped, and the exception goes on.
  static void AnswerCall(Writer& writer, Monitor& monitor, const std::shared_ptr<CallInHand>& call,
                         const std::string& line);
  // The line that answers a call the host stopped before it answered.
  static std::string StoppedAnswer(const CallInHand& call);

  std::shared_ptr<Bridge> bridge_;
  std::istream& in_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<ReadAhead> read_ahead_;
  const std::chrono::milliseconds answer_grace_;
  std::function<void()> output_failed_;
  bool finished_ = false;
  std::atomic<bool> stopped_{false};
  Json description_;  // the ready line's modules and components
  std::string host_line_member_;
  LineHandler host_line_handler_;
  std::function<void()> after_ready_;
};

}  // namespace platform::bridge
