#include "platform/bridge/json_lines_front_end.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/json.h"

namespace platform::bridge {
namespace {

// Output lines are written by hand so that "type" comes first whatever the JSON library's key
// order, each appended to one string as it goes.

// `{"type":TYPE` (the rest of the line follows).
std::string StartLine(std::string_view type) {
  std::string line = R"({"type":)";
  line += foundation::ToJsonText(Json(type));
  return line;
}

// `,"KEY":TEXT`: a member whose value is already JSON text.
void AppendMember(std::string* line, std::string_view key, std::string_view text) {
  line->push_back(',');
  line->append(foundation::ToJsonText(Json(key)));
  line->push_back(':');
  line->append(text);
}

// One output line: {"type": ..., then the members in the order given, each value as JSON text}.
std::string Line(std::string_view type,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string line = StartLine(type);
  for (const auto& [key, text] : members) AppendMember(&line, key, text);
  line.push_back('}');
  return line;
}

std::string Text(const Json& value) { return foundation::ToJsonText(value); }

bool IsId(const Json& value) { return value.is_number() || value.is_string(); }

// A signed integer as JSON text. The reading takes a literal with a minus sign as signed, one
// without as unsigned, so a signed zero was written "-0", which printing would make "0".
std::string SignedIntegerText(int64_t value) { return value == 0 ? "-0" : Text(Json(value)); }

// A number beyond the range of a double (1E400): valid JSON that the reading refuses.
constexpr int kNumberOverflowError = 406;

// Finds the JSON text of a line's top-level "id" member, when that is a number or a text, as
// far as the line can be read: a number read as a double keeps the digits the line wrote, and so
// does one too large for a double, at which the reading ends. Builds no tree, so it also serves
// lines refused before they are parsed. A later "id" member replaces an earlier one, as in the
// parsed line, unless `first_only` stops the reading at the first.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  explicit IdFinder(bool first_only) : first_only_(first_only) {}

  const std::optional<std::string>& text() const { return text_; }
  // Whether the reading ended at a number too large for a double.
  bool number_too_large() const { return number_too_large_; }

  bool null() override { return Value(); }
  bool boolean(bool /*value*/) override { return Value(); }
  bool number_integer(number_integer_t value) override {
    return id_next_ ? Id(SignedIntegerText(value)) : Value();
  }
  bool number_unsigned(number_unsigned_t value) override {
    return id_next_ ? Id(Text(Json(value))) : Value();
  }
  bool number_float(number_float_t /*value*/, const string_t& text) override {
    return id_next_ ? Id(text) : Value();
  }
  bool string(string_t& value) override { return id_next_ ? Id(Text(Json(value))) : Value(); }
  bool binary(binary_t& /*value*/) override { return Value(); }
  bool start_object(std::size_t /*elements*/) override {
    Value();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    Value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    id_next_ = depth_ == 1 && key == "id";
    if (id_next_) text_.reset();  // a later "id" member replaces an earlier one
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& last_token,
                   const nlohmann::detail::exception& error) override {
    number_too_large_ = error.id == kNumberOverflowError;
    if (number_too_large_ && id_next_) text_ = last_token;
    return false;
  }

 private:
  // The value of the "id" member: kept; the reading ends here when only the first is wanted.
  bool Id(std::string text) {
    text_ = std::move(text);
    id_next_ = false;
    return !first_only_;
  }
  // Any other value.
  bool Value() {
    id_next_ = false;
    return true;
  }

  const bool first_only_;
  int depth_ = 0;
  bool id_next_ = false;
  bool number_too_large_ = false;
  std::optional<std::string> text_;
};

// The "id" as JSON text, exactly as the line wrote it: a number that the parsed value holds as a
// double (with a fraction or an exponent, or an integer beyond 64 bits) is copied from the line,
// since printing the double could change it.
std::string IdText(const Json& id, const std::string& line) {
  if (id.is_number_float()) {
    IdFinder finder(/*first_only=*/false);
    Json::sax_parse(line, &finder);
    if (finder.text()) return *finder.text();
  }
  if (id.type() == Json::value_t::number_integer) return SignedIntegerText(id.get<int64_t>());
  return Text(id);
}

constexpr const char* kNullId = "null";

// The id of a line refused before it is parsed: the first top-level "id" read from `text` (the
// line, or as much of it as was kept), or null.
std::string RefusedLineId(std::string_view text) {
  IdFinder finder(/*first_only=*/true);
  Json::sax_parse(text, &finder);
  return finder.text().value_or(kNullId);
}

enum class LineRead { kLine, kTooLong, kEnd };

// Reads call lines as std::getline would, keeping at most `limit` bytes of a line: the rest of a
// longer one is read and dropped, so that no line takes more memory than that. It takes what the
// input already holds without waiting, and before it waits for more it releases the reading
// thread's held wake-ups: the writer may be waiting for the answers of the calls read so far.
class CallLineReader {
 public:
  CallLineReader(std::istream& in, size_t limit) : in_(in), limit_(limit) {}

  // `*line` holds the line, or the kept start of one too long.
  LineRead Next(std::string* line) {
    line->clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
      const char* begin = chunk_ + start_;
      const size_t size = end_ - start_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', size));
      const size_t taken = newline != nullptr ? static_cast<size_t>(newline - begin) : size;
      if (line->size() + taken > limit_) too_long = true;
      line->append(begin, std::min(taken, limit_ - line->size()));
      start_ += newline != nullptr ? taken + 1 : taken;
      any = any || newline != nullptr || taken > 0;
      if (newline != nullptr || !Fill()) break;
    }
    if (!any) return LineRead::kEnd;
    return too_long ? LineRead::kTooLong : LineRead::kLine;
  }

 private:
  // Replaces the (consumed) chunk with what the input holds; false at the end of input.
  bool Fill() {
    start_ = 0;
    end_ = 0;
    std::streamsize got = in_.readsome(chunk_, sizeof chunk_);
    if (got <= 0) {
      dispatch::ReleaseHeldWakeups();
      if (in_.peek() == std::char_traits<char>::eof()) return false;  // waits for input
      got = in_.readsome(chunk_, sizeof chunk_);
      if (got <= 0) {
        // A stream buffer that cannot tell what it holds: one character at a time.
        const int c = in_.get();
        if (c == std::char_traits<char>::eof()) return false;
        chunk_[0] = static_cast<char>(c);
        got = 1;
      }
    }
    end_ = static_cast<size_t>(got);
    return true;
  }

  std::istream& in_;
  const size_t limit_;
  char chunk_[16384];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The kind of `method` of `module` as the ready line's description lists it; nullopt for a
// method it does not list.
std::optional<MethodKind> KindOfMethod(const Json& description, const std::string& module,
                                       const std::string& method) {
  const Json* node = &description;
  for (const std::string& key :
       {std::string("modules"), module, std::string("methods"), method, std::string("kind")}) {
    if (!node->is_object()) return std::nullopt;
    auto member = node->find(key);
    if (member == node->end()) return std::nullopt;
    node = &*member;
  }
  for (MethodKind kind : {MethodKind::kVoid, MethodKind::kPromise, MethodKind::kCallback}) {
    if (*node == MethodKindName(kind)) return kind;
  }
  return std::nullopt;
}

// The "timeout_ms" of a line: the default when absent, nullopt when it is not a number of
// milliseconds from 1 to the maximum.
std::optional<std::chrono::milliseconds> TimeoutOf(const Json& line) {
  auto timeout = line.find("timeout_ms");
  if (timeout == line.end()) return JsonLinesFrontEnd::kDefaultTimeout;
  if (!timeout->is_number()) return std::nullopt;
  const double millis = timeout->get<double>();
  if (!(millis >= 1 && millis <= static_cast<double>(JsonLinesFrontEnd::kMaxTimeout.count()))) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

const char kBadTimeout[] = "\"timeout_ms\" must be a number from 1 to 86400000";
const char kNumberTooLarge[] =
    "malformed call: a number is out of range (beyond 1.7976931348623157e308 either way)";

}  // namespace

// Writes whole lines in the order they come, from any thread; nothing once closed. Lines that
// come while one thread is writing are written by that thread, joined, in one write: a burst of
// answers costs one wake-up of the output, not one per line, and a lone line is written at once
// by the thread that has it.
//
// The lines that wait for the writing thread are bounded by `max_pending` bytes: a thread whose
// line would take them past it waits until the writing thread has taken them; a line is always
// taken when nothing waits, however long. Each line takes a ticket as it comes and joins in
// ticket order, so a short line never passes a long one that waits for room. Nothing waits on a
// thread that writes: it holds no lock while it writes to the stream.
//
// A write that fails (the stream is bad once the lines are written and flushed) closes it as
// Close does: those lines and every later one are dropped, the threads waiting for room go on,
// and `on_failure` runs once, on the thread that wrote.
//
// A line that cannot join (memory ran out, or a wait's release of held wake-ups threw) is not
// written at all, and Write throws that on: nothing of the line is queued, and its ticket's turn
// passes to the next one, so that the lines after it go on and Close does not wait for it.
class JsonLinesFrontEnd::Writer {
 public:
  Writer(std::ostream& out, size_t max_pending) : out_(&out), max_pending_(max_pending) {}

  // Set before the first line is written.
  void SetFailureHandler(std::function<void()> on_failure) { on_failure_ = std::move(on_failure); }

  bool failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  // Writes `line` whole, or, when it cannot join (std::bad_alloc), nothing of it and throws.
  void Write(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (out_ == nullptr) return;
    const size_t bytes = line.size() + 1;
    Ticket ticket(*this, lock);
    if (!MayJoin(ticket.number, bytes)) {
      ticket.WaitFor(bytes, [&] { return out_ == nullptr || MayJoin(ticket.number, bytes); });
    }
    if (out_ == nullptr) return;  // closed while it waited: dropped, as after the close
    // Room first (the string's reserve changes nothing when it throws), so that the line joins
    // whole or not at all.
    if (pending_.capacity() - pending_.size() < bytes) {
      pending_.reserve(std::max(pending_.size() + bytes, 2 * pending_.capacity()));
    }
    pending_.append(line).push_back('\n');
    ticket.Joined();
    changed_.notify_all();  // the next ticket's turn
    if (writing_) return;   // the writing thread takes it along
    writing_ = true;
    std::string batch;
    std::ostream* const out = out_;
    bool written = true;
    while (written && !pending_.empty()) {
      batch.clear();
      batch.swap(pending_);
      writing_bytes_ = batch.size();
      changed_.notify_all();  // room for the lines that wait
      lock.unlock();
      out->write(batch.data(), static_cast<std::streamsize>(batch.size()));
      out->flush();
      written = out->good();
      lock.lock();
      writing_bytes_ = 0;
    }
    writing_ = false;
    if (!written) {
      failed_ = true;
      out_ = nullptr;
      pending_.clear();
    }
    changed_.notify_all();
    if (!written && on_failure_) {
      lock.unlock();
      on_failure_();
    }
  }

  // Returns at once while the output not yet written (the lines being written, taken or
  // waiting for room) is within a quarter of the bound, else once enough of it has been written.
  // The reader's: while a long answer waits in an output that is not read, the next calls, whose
  // answers would queue behind it on the same queue, are not read.
  void WaitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (HasRoom()) return;
    reader_waits_ = true;
    Wait(lock, [this] { return HasRoom(); });
    reader_waits_ = false;
  }

  // The reader waits for room no more (the front end stopped); the lines still go out.
  void StopReaderWait() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reader_released_ = true;
    }
    changed_.notify_all();
  }

  // Lines handed to Write before it are written before it returns; those handed over later are
  // dropped, a thread that waits for room with one included. It waits only for threads already in
  // Write (no held block), and throws nothing.
  void Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (out_ == nullptr) return;
    const uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return out_ == nullptr || (ticket == serving_ && !writing_); });
    out_ = nullptr;
    changed_.notify_all();
  }

  // How many threads wait in Write, and whether the reader waits in WaitForRoom.
  std::pair<size_t, bool> Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {waiting_writers_, reader_waits_};
  }

 private:
  // A line's place in the order, taken under the writer's lock. Until the line has joined, an
  // exception that leaves gives up its turn (the tickets after it go on) and its count among the
  // lines that wait for room.
  class Ticket {
   public:
    Ticket(Writer& writer, std::unique_lock<std::mutex>& lock)
        : number(writer.TakeTicket()), writer_(writer), lock_(lock) {}
    ~Ticket() {
      if (joined_) return;
      if (!lock_.owns_lock()) lock_.lock();  // an exception left a wait, unlocked
      if (waiting_bytes_ > 0) StopWaiting();
      writer_.GiveUp(number);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Waits, counted among the lines that wait for room with its `bytes`, until `ready`.
    template <typename Ready>
    void WaitFor(size_t bytes, Ready ready) {
      ++writer_.waiting_writers_;
      writer_.waiting_bytes_ += bytes;
      waiting_bytes_ = bytes;
      writer_.Wait(lock_, ready);
      StopWaiting();
    }
    // The line has joined the lines that wait to be written: the next ticket's turn.
    void Joined() {
      joined_ = true;
      writer_.NextTurn();
    }

    const uint64_t number;

   private:
    void StopWaiting() {
      --writer_.waiting_writers_;
      writer_.waiting_bytes_ -= waiting_bytes_;
      waiting_bytes_ = 0;
    }

    Writer& writer_;
    std::unique_lock<std::mutex>& lock_;
    size_t waiting_bytes_ = 0;
    bool joined_ = false;
  };

  // The next ticket. Room to give it up is made first: what throws here takes no ticket.
  uint64_t TakeTicket() {
    given_up_.reserve(next_ticket_ - serving_ + 1);
    return next_ticket_++;
  }
  // The line of `ticket` does not join: its turn passes on, now or when it comes.
  void GiveUp(uint64_t ticket) {
    if (ticket == serving_) {
      NextTurn();
    } else {
      given_up_.push_back(ticket);  // within the room TakeTicket made
    }
    changed_.notify_all();
  }
  void NextTurn() {
    ++serving_;
    for (auto given_up = std::find(given_up_.begin(), given_up_.end(), serving_);
         given_up != given_up_.end();
         given_up = std::find(given_up_.begin(), given_up_.end(), serving_)) {
      given_up_.erase(given_up);
      ++serving_;
    }
  }

  // Whether the line of `ticket` may join the lines that wait: its turn, and room for it.
  bool MayJoin(uint64_t ticket, size_t bytes) const {
    return ticket == serving_ && (pending_.empty() || pending_.size() + bytes <= max_pending_);
  }
  bool HasRoom() const {
    const size_t unwritten = writing_bytes_ + pending_.size() + waiting_bytes_;
    return out_ == nullptr || reader_released_ || unwritten < std::max<size_t>(max_pending_ / 4, 1);
  }

  // Waits on `changed_` until `ready`. The waiting thread may be the reader, which holds the
  // wake-ups of the calls it has read: they are released first, as before any wait of the reader.
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    lock.unlock();
    dispatch::ReleaseHeldWakeups();
    lock.lock();
    changed_.wait(lock, ready);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::ostream* out_;
  const size_t max_pending_;
  std::function<void()> on_failure_;
  std::string pending_;  // lines handed over while another thread writes
  bool writing_ = false;
  bool failed_ = false;
  size_t writing_bytes_ = 0;        // of the lines the writing thread is writing
  uint64_t next_ticket_ = 0;        // of the next line (or close) that comes
  uint64_t serving_ = 0;            // the ticket whose line joins next
  std::vector<uint64_t> given_up_;  // tickets after `serving_` whose lines will not join
  size_t waiting_writers_ = 0;
  size_t waiting_bytes_ = 0;  // of the lines that wait to join
  bool reader_waits_ = false;
  bool reader_released_ = false;
};

// A call of a promise or callback method, from when it is handed to its module until its answer
// is written. Its flags are the monitor's.
struct JsonLinesFrontEnd::CallInHand {
  std::string id;         // as JSON text
  bool callback = false;  // answers with a callback line, else with a resolve or reject line
  bool claimed = false;   // its answer, or the host's stop, has claimed it
  bool written = false;   // that answer is written
  uint64_t serial = 0;    // in reading order
};

// What the reading thread waits for: the answers of awaited calls and the events written since
// the last call line, each wait bounded by a time-out on the dispatch clock. Changed from any
// thread.
//
// Of the events it keeps the latest: at most `max_events`, and at most `max_bytes` of their
// names and bodies, though always the latest one. A body is kept as the text that was written,
// a fraction of the memory of its tree, and read again when a wait starts; an event that comes
// while a wait goes on is matched as it comes.
//
// It also keeps the calls and host lines read and not yet answered, so that the end of input can
// wait for them and then settle what is left.
class JsonLinesFrontEnd::Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  Monitor(size_t max_events, size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  // ---- Calls and host lines in hand

  void AddCall(const std::shared_ptr<CallInHand>& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    call->serial = ++last_call_;
    calls_.emplace(call->serial, call);
  }

  // A call that was refused: it answers nothing.
  void Forget(const CallInHand& call) {
    Change([&] { calls_.erase(call.serial); });
  }

  // Claims the call's one answer: true for the first caller, who then writes it and calls
  // Written.
  bool Claim(CallInHand& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (call.claimed) return false;
    call.claimed = true;
    ++answers_being_written_;
    return true;
  }
  bool Claimed(const CallInHand& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return call.claimed;
  }
  void Written(const std::shared_ptr<CallInHand>& call) {
    Change([&] {
      call->written = true;
      calls_.erase(call->serial);
      --answers_being_written_;
    });
  }
  // The claimed answer could not be written: the call is in hand again, unclaimed, for the host's
  // stop to answer.
  void GiveBack(CallInHand& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call.claimed = false;
      --answers_being_written_;
    }
    cv_.notify_all();
  }
  // The host's stop could not answer the call: it gets nothing more.
  void GiveUp(CallInHand& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    call.claimed = true;
    calls_.erase(call.serial);
  }

  void AddHostLine() {
    Change([&] { ++host_lines_; });
  }
  void HostLineAnswered() {
    Change([&] { --host_lines_; });
  }

  // Waits until every call and host line in hand has answered, or `timeout` has passed.
  void WaitForAnswers(dispatch::Duration timeout) {
    WaitUntil([&] { return calls_.empty() && host_lines_ == 0; }, timeout);
  }
  // For the host's stop, one at a time in reading order from after `*serial` (0 at first): the
  // next call whose answer nobody has claimed, its serial then in `*serial`. With none left, it
  // waits for the answers being written (one that cannot be queued gives its call back) and looks
  // again from the first call; null once every call in hand is claimed and none is being written.
  std::shared_ptr<CallInHand> NextUnanswered(uint64_t* serial) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (auto call = calls_.upper_bound(*serial); call != calls_.end(); ++call) {
        if (!call->second->claimed) {
          *serial = call->first;
          return call->second;
        }
      }
      if (*serial == 0 && answers_being_written_ == 0) return nullptr;
      if (answers_being_written_ > 0) cv_.wait(lock);
      *serial = 0;
    }
  }

  // From the end of Run on, an answer dropped unsettled is settled as the host's stop.
  void SetStopping() {
    Change([&] { stopping_ = true; });
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  bool timed_wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_wait_;
  }

  // The output failed: the reader waits for nothing more.
  void StopWaits() {
    Change([&] { waits_stopped_ = true; });
  }

  // ---- Events

  // Runs `change` under the lock and wakes the reader.
  void Change(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }

  // An event as it was written (`body_text` is `body` as JSON text).
  void AddEvent(const std::string& name, const Json& body, std::string body_text) {
    bool seen = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wait_ != nullptr && !wait_->seen && name == wait_->name &&
          (wait_->pattern == nullptr || BodyMatches(body, *wait_->pattern))) {
        wait_->seen = seen = true;
      }
      kept_bytes_ += name.size() + body_text.size();
      events_.push_back({name, std::move(body_text)});
      while (events_.size() > 1 && (events_.size() > max_events_ || kept_bytes_ > max_bytes_)) {
        kept_bytes_ -= events_.front().name.size() + events_.front().body.size();
        events_.pop_front();
      }
    }
    if (seen) cv_.notify_all();
  }

  // Forgets the events kept so far: a call or host line was read.
  void ForgetEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    kept_bytes_ = 0;
  }

  // Whether an event named `name` whose body matches `pattern` (nullptr: any body) is kept, or
  // comes before `timeout` has passed.
  bool WaitForEvent(const std::string& name, const Json* pattern, dispatch::Duration timeout) {
    EventWait wait{name, pattern};
    std::vector<std::string> bodies;  // of the kept events of that name
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const KeptEvent& event : events_) {
        if (event.name == name) bodies.push_back(event.body);
      }
      wait_ = &wait;  // from here on, events are matched as they come
    }
    bool seen = std::any_of(bodies.begin(), bodies.end(), [&](const std::string& text) {
      if (pattern == nullptr) return true;
      std::optional<Json> body = foundation::ParseJson(text);
      return body.has_value() && BodyMatches(*body, *pattern);
    });
    if (!seen) seen = WaitUntil([&] { return wait.seen; }, timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    wait_ = nullptr;
    return seen;
  }

  // Waits until `ready` (called under the lock) holds, `timeout` has passed or the waits are
  // stopped; whether it holds. The time-out's timer is released as soon as the wait ends.
  bool WaitUntil(const std::function<bool()>& ready, dispatch::Duration timeout) {
    dispatch::ReleaseHeldWakeups();  // what is waited for may come from a held call
    uint64_t serial;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready() || waits_stopped_) return ready();
      serial = ++last_wait_;
    }
    std::shared_ptr<dispatch::Timer> timer = dispatch::Timer::Schedule(
        timeout, /*repeats=*/false,
        [weak = weak_from_this(), serial](dispatch::Timer&) {
          if (std::shared_ptr<Monitor> self = weak.lock()) {
            {
              std::lock_guard<std::mutex> lock(self->mutex_);
              self->expired_ = std::max(self->expired_, serial);
            }
            self->cv_.notify_all();
          }
        },
        dispatch::DispatchQueue::Global());
    bool held;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      timed_wait_ = true;
      cv_.wait(lock, [&] { return ready() || expired_ >= serial || waits_stopped_; });
      timed_wait_ = false;
      held = ready();
    }
    timer->Invalidate();
    return held;
  }

 private:
  struct KeptEvent {
    std::string name;
    std::string body;  // as JSON text
  };
  struct EventWait {
    const std::string& name;
    const Json* pattern;
    bool seen = false;
  };

  const size_t max_events_;
  const size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<KeptEvent> events_;
  size_t kept_bytes_ = 0;      // of the kept events' names and bodies
  EventWait* wait_ = nullptr;  // the reader's wait for an event, while it goes on
  uint64_t last_wait_ = 0;
  uint64_t expired_ = 0;  // the latest wait whose time ran out
  bool waits_stopped_ = false;
  bool timed_wait_ = false;  // the reader waits in WaitUntil, its timer armed
  std::map<uint64_t, std::shared_ptr<CallInHand>> calls_;  // by serial
  uint64_t last_call_ = 0;
  size_t host_lines_ = 0;
  size_t answers_being_written_ = 0;
  bool stopping_ = false;
};

// The lines read whose memory is still in hand: calls handed to their queues that have not
// started yet, and host lines whose handler has not answered yet. The reader stops while they
// number `max_calls` or hold `max_bytes` of line text, and goes on once they are down to half of
// both, so that a busy queue wakes it once for many lines rather than once for each.
class JsonLinesFrontEnd::ReadAhead {
 public:
  ReadAhead(size_t max_calls, size_t max_bytes) : max_calls_(max_calls), max_bytes_(max_bytes) {}

  // A line of `bytes` is about to be handed on. Reader only.
  void Add(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    bytes_ += bytes;
  }

  // A line of `bytes` no longer counts: its call started or was refused, its host line was
  // answered. Any thread, once for each Add.
  void Remove(size_t bytes) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --calls_;
      bytes_ -= bytes;
      wake = waiting_ && Drained();
    }
    if (wake) cv_.notify_one();
  }

  // Returns at once while the lines in hand are within bounds, else once they have drained to
  // half. Reader only.
  void WaitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (calls_ < max_calls_ && bytes_ < max_bytes_) return;
    lock.unlock();
    dispatch::ReleaseHeldWakeups();  // the calls waited for may be held
    lock.lock();
    waiting_ = true;
    cv_.wait(lock, [this] { return Drained() || stopped_; });
    waiting_ = false;
  }

  // The reader waits for room no more.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_one();
  }

  bool waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  bool Drained() const { return calls_ <= max_calls_ / 2 && bytes_ <= max_bytes_ / 2; }

  const size_t max_calls_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  size_t bytes_ = 0;
  bool waiting_ = false;
  bool stopped_ = false;
};

// A host line's place in the read-ahead and among the lines in hand, from when it is read until
// it is answered: counted off once, by the first call of Answered, or when the last copy of its
// handler's `answered` goes without one (a handler that forgets to answer must not shrink the
// read-ahead for good).
class JsonLinesFrontEnd::HostLineInHand {
 public:
  HostLineInHand(std::shared_ptr<ReadAhead> read_ahead, std::shared_ptr<Monitor> monitor,
                 size_t bytes)
      : read_ahead_(std::move(read_ahead)), monitor_(std::move(monitor)), bytes_(bytes) {
    read_ahead_->Add(bytes_);
    monitor_->AddHostLine();
  }
  ~HostLineInHand() { Answered(); }
  HostLineInHand(const HostLineInHand&) = delete;
  HostLineInHand& operator=(const HostLineInHand&) = delete;

  // Whether this was the first call.
  bool Answered() {
    if (answered_.exchange(true)) return false;
    read_ahead_->Remove(bytes_);
    monitor_->HostLineAnswered();
    return true;
  }

 private:
  const std::shared_ptr<ReadAhead> read_ahead_;
  const std::shared_ptr<Monitor> monitor_;
  const size_t bytes_;
  std::atomic<bool> answered_{false};
};

class JsonLinesFrontEnd::Listener : public EventListener {
 public:
  Listener(std::shared_ptr<Writer> writer, std::shared_ptr<Monitor> monitor)
      : writer_(std::move(writer)), monitor_(std::move(monitor)) {}

  void OnDeviceEvent(const std::string& name, const Json& body) override {
    std::string body_text = Text(body);
    writer_->Write(Line("event", {{"name", Text(name)}, {"body", body_text}}));
    monitor_->AddEvent(name, body, std::move(body_text));
  }

  void OnViewEvent(int64_t tag, const std::string& name, const Json& body) override {
    std::string body_text = Text(body);
    writer_->Write(
        Line("view_event", {{"tag", Text(tag)}, {"name", Text(name)}, {"body", body_text}}));
    monitor_->AddEvent(name, body, std::move(body_text));
  }

 private:
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Monitor> monitor_;
};

JsonLinesFrontEnd::JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in,
                                     std::ostream& out)
    : JsonLinesFrontEnd(std::move(bridge), in, out, Limits()) {}

JsonLinesFrontEnd::JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in,
                                     std::ostream& out, const Limits& limits)
    : bridge_(std::move(bridge)),
      in_(in),
      writer_(std::make_shared<Writer>(out, limits.pending_output_bytes)),
      monitor_(std::make_shared<Monitor>(limits.kept_events, limits.kept_event_bytes)),
      read_ahead_(std::make_shared<ReadAhead>(limits.read_ahead_calls, limits.read_ahead_bytes)),
      answer_grace_(limits.answer_grace) {}

JsonLinesFrontEnd::~JsonLinesFrontEnd() { Finish(); }

void JsonLinesFrontEnd::Run() {
  description_ = bridge_->Describe();
  writer_->SetFailureHandler(
      [monitor = monitor_, read_ahead = read_ahead_, output_failed = output_failed_] {
        monitor->StopWaits();
        read_ahead->Stop();
        if (output_failed) output_failed();
      });
  writer_->Write(Line("ready", {{"modules", Text(description_["modules"])},
                                {"components", Text(description_["components"])}}));
  if (after_ready_) after_ready_();
  bridge_->SetEventListener(std::make_shared<Listener>(writer_, monitor_));
  // Calls read from input that had already come are handed to their queues' workers together,
  // once the input runs dry or the read-ahead is full: a burst of calls wakes each module's queue
  // once.
  dispatch::HeldWakeups held_calls;
  CallLineReader reader(in_, kMaxLineBytes);
  std::string line;
  const auto taking_calls = [this] { return !writer_->failed() && !stopped_.load(); };
  for (;;) {
    read_ahead_->WaitForRoom();
    writer_->WaitForRoom();
    if (!taking_calls()) break;
    const LineRead read = reader.Next(&line);
    // A line read once the output has failed or the front end stopped is not taken: its reading
    // may have been cut short.
    if (read == LineRead::kEnd || !taking_calls()) break;
    if (read == LineRead::kTooLong) {
      // Refused whole, before anything parses it.
      WriteError(RefusedLineId(line),
                 "malformed call: longer than " + std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    HandleLine(line);
  }
  held_calls.Release();
  bridge_->WaitForQueuedCalls();
  // What answers by itself in a moment answers now; with no output there is nothing to wait for,
  // and a front end stopped waits for nothing more.
  if (answer_grace_.count() > 0 && taking_calls()) monitor_->WaitForAnswers(answer_grace_);
  monitor_->SetStopping();
}

void JsonLinesFrontEnd::Finish() {
  if (finished_) return;
  finished_ = true;
  monitor_->SetStopping();
  uint64_t serial = 0;
  while (std::shared_ptr<CallInHand> call = monitor_->NextUnanswered(&serial)) {
    try {
      AnswerCall(*writer_, *monitor_, call, StoppedAnswer(*call));
    } catch (const std::exception&) {
      // Its line could not be made or queued (memory ran out): nothing of it was written, and
      // it gets nothing more; the others are still answered.
      monitor_->GiveUp(*call);
    }
  }
  bridge_->SetEventListener(nullptr);
  writer_->Close();
}

bool JsonLinesFrontEnd::output_failed() const { return writer_->failed(); }

void JsonLinesFrontEnd::Stop() {
  stopped_.store(true);
  monitor_->SetStopping();
  monitor_->StopWaits();
  read_ahead_->Stop();
  writer_->StopReaderWait();
}

void JsonLinesFrontEnd::SetOutputFailedHandler(std::function<void()> handler) {
  output_failed_ = std::move(handler);
}

void JsonLinesFrontEnd::AnswerCall(Writer& writer, Monitor& monitor,
                                   const std::shared_ptr<CallInHand>& call,
                                   const std::string& line) {
  if (!monitor.Claim(*call)) return;
  try {
    writer.Write(line);
  } catch (...) {
    monitor.GiveBack(*call);  // nothing of the line was written
    throw;
  }
  monitor.Written(call);
}

std::string JsonLinesFrontEnd::StoppedAnswer(const CallInHand& call) {
  if (call.callback) {
    return Line("callback", {{"id", call.id},
                             {"args", Text(Json::array({{{"code", kHostStoppedCode},
                                                         {"message", kHostStoppedMessage}}}))}});
  }
  return Line(
      "reject",
      {{"id", call.id}, {"code", Text(kHostStoppedCode)}, {"message", Text(kHostStoppedMessage)}});
}

JsonLinesFrontEnd::Waiting JsonLinesFrontEnd::WaitingForTesting() const {
  const auto [writers, reader_waits_for_output] = writer_->Waiting();
  return {writers, reader_waits_for_output || read_ahead_->waiting(), monitor_->timed_wait()};
}

bool JsonLinesFrontEnd::BodyMatches(const Json& body, const Json& pattern) {
  if (!pattern.is_object()) return body == pattern;
  if (!body.is_object()) return false;
  for (const auto& [key, value] : pattern.items()) {
    auto member = body.find(key);
    if (member == body.end() || !BodyMatches(*member, value)) return false;
  }
  return true;
}

void JsonLinesFrontEnd::WriteError(const std::string& id, const std::string& message) {
  writer_->Write(Line("error", {{"id", id}, {"message", Text(message)}}));
}

void JsonLinesFrontEnd::HandleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // Refused before it is parsed into a tree; copying or writing one back would recurse.
  if (foundation::JsonTextNestsDeeperThan(line, kMaxNesting)) {
    return WriteError(RefusedLineId(line), "malformed call: nested more than " +
                                               std::to_string(kMaxNesting) + " levels deep");
  }
  std::optional<Json> parsed = foundation::ParseJson(line);
  if (!parsed) {
    // JSON that holds a number beyond a double's range is refused by its own message.
    IdFinder finder(/*first_only=*/false);
    Json::sax_parse(line, &finder);
    if (finder.number_too_large()) {
      return WriteError(finder.text().value_or(kNullId), kNumberTooLarge);
    }
  }
  if (!parsed || !parsed->is_object()) {
    return WriteError(kNullId, "malformed call: not a JSON object");
  }
  if (parsed->contains("await_event")) return HandleAwaitEvent(*parsed, line);
  if (host_line_handler_ && parsed->contains(host_line_member_)) {
    return HandleHostLine(*parsed, line);
  }
  HandleCall(*parsed, line);
}

void JsonLinesFrontEnd::SetLineHandler(std::string member, LineHandler handler) {
  host_line_member_ = std::move(member);
  host_line_handler_ = std::move(handler);
}

void JsonLinesFrontEnd::SetAfterReady(std::function<void()> after_ready) {
  after_ready_ = std::move(after_ready);
}

std::string JsonLinesFrontEnd::FormatLine(
    std::string_view type, const std::vector<std::pair<std::string, Json>>& members) {
  return FormatLineWithId(type, std::nullopt, members);
}

std::string JsonLinesFrontEnd::FormatLineWithId(
    std::string_view type, const std::optional<std::string>& id,
    const std::vector<std::pair<std::string, Json>>& members) {
  std::string line = StartLine(type);
  if (id) AppendMember(&line, "id", *id);
  for (const auto& [key, value] : members) {
    AppendMember(&line, key, foundation::ToJsonText(value));
  }
  line.push_back('}');
  return line;
}

void JsonLinesFrontEnd::WriteLine(std::string_view type,
                                  const std::vector<std::pair<std::string, Json>>& members) {
  writer_->Write(FormatLine(type, members));
}

void JsonLinesFrontEnd::HandleHostLine(const Json& host_line, const std::string& line) {
  // Events are awaited from the last call or host line on.
  monitor_->ForgetEvents();
  auto id_member = host_line.find("id");
  const std::string id =
      id_member != host_line.end() && IsId(*id_member) ? IdText(*id_member, line) : kNullId;
  auto await = host_line.find("await");
  if (await != host_line.end() && !await->is_boolean()) {
    return WriteError(id, "malformed line: \"await\" must be true or false");
  }
  const std::optional<std::chrono::milliseconds> timeout = TimeoutOf(host_line);
  if (!timeout) return WriteError(id, std::string("malformed line: ") + kBadTimeout);
  const bool awaited = await != host_line.end() && await->get<bool>();
  auto answered = std::make_shared<bool>(false);
  LineWriter reply = [writer = writer_, id](
                         std::string_view type,
                         const std::vector<std::pair<std::string, Json>>& members) {
    writer->Write(FormatLineWithId(type, id, members));
  };
  auto in_hand = std::make_shared<HostLineInHand>(read_ahead_, monitor_, line.size());
  dispatch::ReleaseHeldWakeups();  // the handler may wait for the calls read before
  host_line_handler_(host_line, std::move(reply),
                     [monitor = monitor_, answered, in_hand = std::move(in_hand)] {
                       if (in_hand->Answered()) monitor->Change([&] { *answered = true; });
                     });
  const auto written = [&] { return *answered; };
  if (awaited) AwaitAnswer(id, written, *timeout);
}

void JsonLinesFrontEnd::AwaitAnswer(const std::string& id, const std::function<bool()>& answered,
                                    std::chrono::milliseconds timeout) {
  if (!monitor_->WaitUntil(answered, timeout)) {
    WriteError(id, "await: no answer within " + std::to_string(timeout.count()) + " ms");
  }
}

void JsonLinesFrontEnd::HandleCall(const Json& call, const std::string& line) {
  // Events are awaited from the last call line on.
  monitor_->ForgetEvents();
  auto id_member = call.find("id");
  if (id_member == call.end() || !IsId(*id_member)) {
    return WriteError(kNullId, "malformed call: \"id\" must be a number or text");
  }
  const std::string id = IdText(*id_member, line);
  auto module = call.find("module");
  auto method = call.find("method");
  if (module == call.end() || !module->is_string() || method == call.end() ||
      !method->is_string()) {
    return WriteError(id, "malformed call: \"module\" and \"method\" must be text");
  }
  auto args = call.find("args");
  const Json no_args = Json::array();
  if (args != call.end() && !args->is_array()) {
    return WriteError(id, "malformed call: \"args\" must be an array");
  }
  auto await = call.find("await");
  if (await != call.end() && !await->is_boolean()) {
    return WriteError(id, "malformed call: \"await\" must be true or false");
  }
  const std::optional<std::chrono::milliseconds> timeout = TimeoutOf(call);
  if (!timeout) return WriteError(id, std::string("malformed call: ") + kBadTimeout);

  const bool awaited = await != call.end() && await->get<bool>();
  const std::string& module_name = module->get_ref<const std::string&>();
  const std::string& method_name = method->get_ref<const std::string&>();
  const std::optional<MethodKind> kind = KindOfMethod(description_, module_name, method_name);
  // A call that answers is in hand until its answer is written; added before it is handed over,
  // since its queue may answer it at once.
  std::shared_ptr<CallInHand> in_hand;
  Replies replies;
  if (kind == MethodKind::kPromise || kind == MethodKind::kCallback) {
    in_hand = std::make_shared<CallInHand>();
    in_hand->id = id;
    in_hand->callback = kind == MethodKind::kCallback;
    monitor_->AddCall(in_hand);
    replies = RepliesFor(in_hand);
  }
  // Counted before it is handed over, since its queue may start it at once.
  const size_t bytes = line.size();
  read_ahead_->Add(bytes);
  foundation::Result<void> accepted = bridge_->Invoke(
      module_name, method_name, args == call.end() ? no_args : *args, std::move(replies),
      [read_ahead = read_ahead_, bytes] { read_ahead->Remove(bytes); });
  if (!accepted) {
    read_ahead_->Remove(bytes);
    if (in_hand) monitor_->Forget(*in_hand);
    return WriteError(id, accepted.error().message);
  }
  if (!awaited) return;
  if (in_hand) {
    const auto written = [&] { return in_hand->written; };
    return AwaitAnswer(id, written, *timeout);
  }

  // A void method answers nothing: it has done its part once its module's queue has run it.
  auto ran = std::make_shared<bool>(false);
  std::shared_ptr<Module> target = bridge_->ModuleNamed(module_name);
  std::shared_ptr<dispatch::DispatchQueue> queue = target ? target->method_queue() : nullptr;
  if (queue) queue->Async([monitor = monitor_, ran] { monitor->Change([&] { *ran = true; }); });
  const auto has_run = [&] { return *ran; };
  AwaitAnswer(id, has_run, *timeout);
}

void JsonLinesFrontEnd::HandleAwaitEvent(const Json& wait, const std::string& line) {
  auto id = wait.find("id");
  if (id != wait.end() && !IsId(*id)) {
    return WriteError(kNullId, "malformed await_event: \"id\" must be a number or text");
  }
  const std::string id_json = id == wait.end() ? kNullId : IdText(*id, line);
  const Json& name = wait["await_event"];
  if (!name.is_string()) {
    return WriteError(id_json, "malformed await_event: \"await_event\" must be text");
  }
  const std::optional<std::chrono::milliseconds> timeout = TimeoutOf(wait);
  if (!timeout) return WriteError(id_json, std::string("malformed await_event: ") + kBadTimeout);
  auto matching = wait.find("matching");
  const Json* pattern = matching == wait.end() ? nullptr : &*matching;

  const bool seen = monitor_->WaitForEvent(name.get_ref<const std::string&>(), pattern, *timeout);
  if (!seen) {
    WriteError(id_json, "await_event: no " + foundation::ToJsonText(name) + " event" +
                            (pattern ? " matching " + foundation::ToJsonText(*pattern) : "") +
                            " within " + std::to_string(timeout->count()) + " ms");
  }
}

Replies JsonLinesFrontEnd::RepliesFor(const std::shared_ptr<CallInHand>& call) const {
  Replies replies;
  replies.resolve = [writer = writer_, monitor = monitor_, call](const Json& value) {
    AnswerCall(*writer, *monitor, call,
               Line("resolve", {{"id", call->id}, {"value", Text(value)}}));
  };
  replies.reject = [writer = writer_, monitor = monitor_, call](const std::string& code,
                                                                const std::string& message) {
    AnswerCall(
        *writer, *monitor, call,
        Line("reject", {{"id", call->id}, {"code", Text(code)}, {"message", Text(message)}}));
  };
  replies.callback = [writer = writer_, monitor = monitor_, call](const std::vector<Json>& args) {
    AnswerCall(*writer, *monitor, call,
               Line("callback", {{"id", call->id}, {"args", Text(Json(args))}}));
  };
  // Dropped unanswered while the host stops (a timer of its dropped): answered as stopped now.
  // Before, the drop is a defect, and the call stays in hand until the host stops.
  replies.dropped = [writer = writer_, monitor = monitor_, call] {
    if (monitor->Claimed(*call)) return true;
    if (!monitor->stopping()) return false;
    try {
      AnswerCall(*writer, *monitor, call, StoppedAnswer(*call));
    } catch (const std::exception&) {
      // Its line could not be made or queued (memory ran out): still in hand, for Finish. A drop
      // happens in a destructor, which must not throw.
    }
    return true;
  };
  return replies;
}

}  // namespace platform::bridge
