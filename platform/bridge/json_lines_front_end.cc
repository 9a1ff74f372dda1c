#include "platform/bridge/json_lines_front_end.h"

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/foundation/json.h"

namespace platform::bridge {
namespace {

// One output line: {"type": ..., then the members in the order given}. Written by hand so that
// "type" comes first whatever the JSON library's key order.
std::string Line(std::string_view type,
                 std::initializer_list<std::pair<std::string_view, const Json*>> members) {
  std::string line = R"({"type":)" + foundation::ToJsonText(Json(type));
  for (const auto& [key, value] : members) {
    line += "," + foundation::ToJsonText(Json(key)) + ":" + foundation::ToJsonText(*value);
  }
  line += "}";
  return line;
}

}  // namespace

// Writes whole lines, one at a time, from any thread; nothing once closed.
class JsonLinesFrontEnd::Writer {
 public:
  explicit Writer(std::ostream& out) : out_(&out) {}

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_ == nullptr) return;
    *out_ << line << '\n';
    out_->flush();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::ostream* out_;
};

class JsonLinesFrontEnd::Listener : public EventListener {
 public:
  explicit Listener(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

  void OnDeviceEvent(const std::string& name, const Json& body) override {
    Json name_json = name;
    writer_->Write(Line("event", {{"name", &name_json}, {"body", &body}}));
  }

  void OnViewEvent(int64_t tag, const std::string& name, const Json& body) override {
    Json tag_json = tag;
    Json name_json = name;
    writer_->Write(Line("view_event", {{"tag", &tag_json}, {"name", &name_json}, {"body", &body}}));
  }

 private:
  std::shared_ptr<Writer> writer_;
};

JsonLinesFrontEnd::JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in,
                                     std::ostream& out)
    : bridge_(std::move(bridge)), in_(in), writer_(std::make_shared<Writer>(out)) {}

JsonLinesFrontEnd::~JsonLinesFrontEnd() { writer_->Close(); }

void JsonLinesFrontEnd::Run() {
  Json description = bridge_->Describe();
  writer_->Write(Line(
      "ready", {{"modules", &description["modules"]}, {"components", &description["components"]}}));
  bridge_->SetEventListener(std::make_shared<Listener>(writer_));
  std::string line;
  while (std::getline(in_, line)) HandleLine(line);
  bridge_->WaitForQueuedCalls();
  bridge_->SetEventListener(nullptr);
  writer_->Close();
}

void JsonLinesFrontEnd::HandleLine(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  const Json null_id;
  auto error = [this](const Json& id, const std::string& message) {
    Json message_json = message;
    writer_->Write(Line("error", {{"id", &id}, {"message", &message_json}}));
  };

  std::optional<Json> call = foundation::ParseJson(line);
  if (!call || !call->is_object()) return error(null_id, "malformed call: not a JSON object");
  auto id = call->find("id");
  if (id == call->end() || !(id->is_number() || id->is_string())) {
    return error(null_id, "malformed call: \"id\" must be a number or text");
  }
  auto module = call->find("module");
  auto method = call->find("method");
  if (module == call->end() || !module->is_string() || method == call->end() ||
      !method->is_string()) {
    return error(*id, "malformed call: \"module\" and \"method\" must be text");
  }
  auto args = call->find("args");
  const Json no_args = Json::array();
  if (args != call->end() && !args->is_array()) {
    return error(*id, "malformed call: \"args\" must be an array");
  }
  std::optional<std::string> refusal =
      bridge_->Invoke(module->get_ref<const std::string&>(), method->get_ref<const std::string&>(),
                      args == call->end() ? no_args : *args, RepliesFor(*id));
  if (refusal) error(*id, *refusal);
}

Replies JsonLinesFrontEnd::RepliesFor(const Json& id) const {
  Replies replies;
  replies.resolve = [writer = writer_, id](const Json& value) {
    writer->Write(Line("resolve", {{"id", &id}, {"value", &value}}));
  };
  replies.reject = [writer = writer_, id](const std::string& code, const std::string& message) {
    Json code_json = code;
    Json message_json = message;
    writer->Write(Line("reject", {{"id", &id}, {"code", &code_json}, {"message", &message_json}}));
  };
  replies.callback = [writer = writer_, id](const std::vector<Json>& args) {
    Json args_json = args;
    writer->Write(Line("callback", {{"id", &id}, {"args", &args_json}}));
  };
  return replies;
}

}  // namespace platform::bridge
