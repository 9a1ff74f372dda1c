/*
 * Checks the socket radio's line protocol in both directions. Command lines parsed from text must
 * call the matching Radio operation, and encoded commands and events must survive a trip through
 * JSON text unchanged. Malformed messages, including overlong names, must be refused with no call,
 * and hex payloads must round-trip. RecordingRadio writes each operation down as a string, so
 * whole sequences compare as vectors. An EventEncoder with a capturing sink acts as both the
 * source and the observer of events.
 */
#include "platform/bluetooth/radio_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"

namespace platform::bluetooth {
namespace {

using foundation::Json;
using foundation::ParseJson;
using foundation::ToJsonText;

// Upper case on purpose: the connect case gives this identifier in lower case and still expects
// "connect P". RecordingRadio::Name matches it exactly, so the test requires decoding to hand the
// radio this upper-case form.
constexpr char kId[] = "6F1C2D3E-0000-4000-8000-00000000000A";

// A message line with "@" standing for the peripheral field.
Json Parse(const std::string& line) {
  std::string text = line;
  // Only the first "@" is replaced, and each line in these tests uses it at most once.
  if (size_t at = text.find('@'); at != std::string::npos) {
    text.replace(at, 1, std::string(R"("peripheral":")") + kId + "\"");
  }
  // A line that fails to parse fails the expectation but still yields a default Json, so the test
  // loop carries on and reports every case.
  std::optional<Json> message = ParseJson(text);
  EXPECT_TRUE(message) << text;
  return message.value_or(Json());
}

// Each UUID is followed by ";", so an empty filter gives an empty string and {EC01, EC02} gives
// "EC01;EC02;".
std::string Uuids(const std::vector<Uuid>& uuids) {
  std::string text;
  for (const Uuid& uuid : uuids) text += uuid.ToString() + ";";
  return text;
}

// Writes each operation down as one line.
class RecordingRadio : public Radio {
 public:
  std::vector<std::string> calls;

  // kId shows as "P".
  static std::string Name(const std::string& p) { return p == kId ? "P" : p; }

  // Neither is written down, so they can never appear in calls.
  void Start(std::shared_ptr<RadioObserver>) override {}
  std::optional<std::string> KnownPeripheralName(const std::string&) override {
    return std::nullopt;
  }
  void SetScanning(bool on) override { calls.push_back(on ? "scan on" : "scan off"); }
  void Connect(const std::string& p) override { calls.push_back("connect " + Name(p)); }
  void Disconnect(const std::string& p) override { calls.push_back("disconnect " + Name(p)); }
  void DiscoverServices(const std::string& p, const std::vector<Uuid>& filter) override {
    calls.push_back("discover_services " + Name(p) + " " + Uuids(filter));
  }
  void DiscoverCharacteristics(const std::string& p, const Uuid& s,
                               const std::vector<Uuid>& filter) override {
    calls.push_back("discover_characteristics " + Name(p) + " " + s.ToString() + " " +
                    Uuids(filter));
  }
  void SetNotify(const std::string& p, const Uuid& s, const Uuid& c, bool on) override {
    calls.push_back("set_notify " + Name(p) + " " + s.ToString() + " " + c.ToString() +
                    (on ? " on" : " off"));
  }
  void Write(const std::string& p, const Uuid& s, const Uuid& c, const Bytes& value) override {
    calls.push_back("write " + Name(p) + " " + s.ToString() + " " + c.ToString() + " " +
                    HexEncode(value));
  }
  void ReadRssi(const std::string& p) override { calls.push_back("read_rssi " + Name(p)); }
};

TEST(RadioProtocolTest, CommandsOfTheProtocolTextReachTheRadio) {
  struct Case {
    const char* line;
    const char* call;
  };
  // The expected calls show the normalisation a decode must do. Lower-case UUIDs arrive upper case
  // through Uuid::ToString, and a short form like "EC00" stays short. The mixed-case value
  // "00FFa5" is recorded as "00ffa5" through HexEncode, and a missing "services" list becomes an
  // empty filter.
  const Case cases[] = {
      {R"({"type":"scan","enabled":true})", "scan on"},
      {R"({"type":"connect","peripheral":"6f1c2d3e-0000-4000-8000-00000000000a"})", "connect P"},
      {R"({"type":"disconnect",@})", "disconnect P"},
      {R"({"type":"discover_services",@,)"
       R"("services":["00000211-b2d1-43f0-9b88-960cebf8b91e"]})",
       "discover_services P 00000211-B2D1-43F0-9B88-960CEBF8B91E;"},
      {R"({"type":"discover_services",@})", "discover_services P "},
      {R"({"type":"discover_characteristics",@,)"
       R"("service":"EC00","characteristics":["ec01","EC02"]})",
       "discover_characteristics P EC00 EC01;EC02;"},
      {R"({"type":"set_notify",@,)"
       R"("service":"EC00","characteristic":"EC02","enabled":false})",
       "set_notify P EC00 EC02 off"},
      {R"({"type":"write",@,)"
       R"("service":"EC00","characteristic":"EC01","value":"00FFa5"})",
       "write P EC00 EC01 00ffa5"},
      {R"({"type":"read_rssi",@})", "read_rssi P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingRadio radio;
    EXPECT_TRUE(DecodeCommand(Parse(c.line), radio));
    EXPECT_EQ(radio.calls, std::vector<std::string>{c.call});
  }
}

// The same operations are performed directly on one radio and through encode, text and decode on
// another, and the two records must match line for line. The empty write checks that an empty
// value survives the trip.
TEST(RadioProtocolTest, EncodedCommandsDecodeToTheSameOperation) {
  const Uuid service("EC00");
  const Uuid characteristic("EC01");
  const Json messages[] = {
      EncodeScan(false),
      EncodeConnect(kId),
      EncodeDisconnect(kId),
      EncodeDiscoverServices(kId, {service, Uuid("00000211-b2d1-43f0-9b88-960cebf8b91e")}),
      EncodeDiscoverCharacteristics(kId, service, {}),
      EncodeSetNotify(kId, service, characteristic, true),
      EncodeWrite(kId, service, characteristic, {0x00, 0x10, 0xFF}),
      EncodeWrite(kId, service, characteristic, {}),
      EncodeReadRssi(kId),
  };
  RecordingRadio direct;
  direct.SetScanning(false);
  direct.Connect(kId);
  direct.Disconnect(kId);
  direct.DiscoverServices(kId, {service, Uuid("00000211-b2d1-43f0-9b88-960cebf8b91e")});
  direct.DiscoverCharacteristics(kId, service, {});
  direct.SetNotify(kId, service, characteristic, true);
  direct.Write(kId, service, characteristic, {0x00, 0x10, 0xFF});
  direct.Write(kId, service, characteristic, {});
  direct.ReadRssi(kId);

  // One decoded radio receives every message, so the order of its calls is compared too.
  RecordingRadio decoded;
  for (const Json& message : messages) {
    // Through text, as on the socket.
    std::optional<Json> parsed = ParseJson(ToJsonText(message));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(DecodeCommand(*parsed, decoded)) << ToJsonText(message);
  }
  EXPECT_EQ(decoded.calls, direct.calls);
}

// Events go out through an encoder, back in through the decoder, and out again unchanged.
TEST(RadioProtocolTest, EventsSurviveEncodingAndDecoding) {
  const Uuid s("00000211-b2d1-43f0-9b88-960cebf8b91e");
  const Uuid c("00000212-b2d1-43f0-9b88-960cebf8b91e");
  // Captured by reference by the [&] lambdas below.
  const Error failed{ErrorCode::kWriteFailed, "rejected"};
  const std::function<void(RadioObserver&)> events[] = {
      [](RadioObserver& o) { o.OnStateChanged(CentralState::kPoweredOff); },
      [](RadioObserver& o) {
        o.OnAdvertisement(kId, "Car C", {"Car C", {Uuid("1122"), Uuid("ABCD")}}, -61);
      },
      [](RadioObserver& o) { o.OnAdvertisement(kId, "", {}, 0); },
      [](RadioObserver& o) { o.OnConnected(kId); },
      [](RadioObserver& o) {
        o.OnConnectFailed(kId, {ErrorCode::kConnectionFailed, "busy"});
      },
      [](RadioObserver& o) { o.OnDisconnected(kId, std::nullopt); },
      [](RadioObserver& o) {
        // An empty error message must still round-trip as an error, not as a clean disconnect.
        o.OnDisconnected(kId, Error{ErrorCode::kLinkLost, ""});
      },
      [&](RadioObserver& o) {
        o.OnServicesDiscovered(kId, {s, Uuid("1122")}, std::nullopt);
      },
      [&](RadioObserver& o) {
        // Properties are bit flags, so the second characteristic checks that a combined mask
        // survives.
        o.OnCharacteristicsDiscovered(
            kId, s, {{c, kPropertyWrite}, {Uuid("0213"), kPropertyNotify | kPropertyRead}},
            std::nullopt);
      },
      [&](RadioObserver& o) {
        o.OnCharacteristicsDiscovered(kId, s, {}, Error{ErrorCode::kAttributeNotFound, "x"});
      },
      [&](RadioObserver& o) { o.OnNotifyStateChanged(kId, s, c, true, std::nullopt); },
      [&](RadioObserver& o) { o.OnWriteAcknowledged(kId, s, c, failed); },
      [&](RadioObserver& o) {
        o.OnNotification(kId, s, c, {0xDE, 0xAD, 0x00});
      },
      [&](RadioObserver& o) { o.OnRssiRead(kId, -77, std::nullopt); },
  };
  // Each event gets a fresh encoder, so sent holds that event's message alone.
  for (const auto& event : events) {
    Json sent;
    EventEncoder encoder([&](const Json& m) { sent = m; });
    event(encoder);
    SCOPED_TRACE(ToJsonText(sent));
    std::optional<Json> parsed = ParseJson(ToJsonText(sent));
    ASSERT_TRUE(parsed);
    // The decoded event is compared by encoding it again rather than by inspecting the call.
    // Anything the decoder drops or alters then shows up as a difference between again and sent.
    Json again;
    EventEncoder second([&](const Json& m) { again = m; });
    EXPECT_TRUE(DecodeEvent(*parsed, second));
    EXPECT_EQ(again, sent);
  }
}

// Covers messages that are not objects or lack a type, unknown types, and missing or wrongly typed
// fields. Also covers a peripheral that is not UUID text, a service UUID that is too short, a
// value of odd length or with non-hex digits, and a write without a characteristic.
TEST(RadioProtocolTest, MalformedMessagesAreRefusedWithoutACall) {
  const char* kBadCommands[] = {
      "[]",
      "{}",
      R"({"type":"fly",@})",
      R"({"type":"scan"})",
      R"({"type":"scan","enabled":"yes"})",
      R"({"type":"connect"})",
      R"({"type":"connect","peripheral":"car"})",
      R"({"type":"connect","peripheral":42})",
      R"({"type":"discover_services",@,"services":"1122"})",
      R"({"type":"discover_services",@,"services":["11"]})",
      R"({"type":"discover_characteristics",@})",
      R"({"type":"set_notify",@,"service":"EC00","characteristic":"EC02"})",
      R"({"type":"write",@,"service":"EC00","characteristic":"EC01","value":"abc"})",
      R"({"type":"write",@,"service":"EC00","characteristic":"EC01","value":"zz"})",
      R"({"type":"write",@,"service":"EC00","value":"00"})",
  };
  for (const char* line : kBadCommands) {
    SCOPED_TRACE(line);
    RecordingRadio radio;
    EXPECT_FALSE(DecodeCommand(Parse(line), radio));
    EXPECT_TRUE(radio.calls.empty());
  }

  // Covers a state outside the accepted numbers or given as a string, and an error as a string or
  // without a code. Also covers an advertisement without rssi, a non-string local name, and a
  // fractional rssi or one beyond int range. The rest lack a required field, and the last is a
  // "peripheral" event, which DecodeEvent does not take.
  const char* kBadEvents[] = {
      R"("state")",
      R"({"type":"state","state":6})",
      R"({"type":"state","state":-1})",
      R"({"type":"state","state":"5"})",
      R"({"type":"connected"})",
      R"({"type":"connected",@,"error":"lost"})",
      R"({"type":"disconnected",@,"error":{"message":"x"}})",
      R"({"type":"advertisement",@,"name":"C"})",
      R"({"type":"advertisement",@,"name":"C","rssi":-50,"local_name":7})",
      R"({"type":"rssi",@,"rssi":-50.5})",
      R"({"type":"rssi",@,"rssi":99999999999})",
      R"({"type":"characteristics",@,"service":"EC00","characteristics":[{"uuid":"EC01"}]})",
      R"({"type":"notification",@,"service":"EC00","characteristic":"EC02"})",
      R"({"type":"notify_state",@,"service":"EC00","characteristic":"EC02"})",
      R"({"type":"write_ack",@,"service":"EC00"})",
      R"({"type":"peripheral",@,"name":"C"})",
  };
  for (const char* line : kBadEvents) {
    SCOPED_TRACE(line);
    int calls = 0;
    // The sink counts every report the decoder makes through the encoder, so zero proves no
    // observer call happened.
    EventEncoder observer([&](const Json&) { ++calls; });
    EXPECT_FALSE(DecodeEvent(Parse(line), observer));
    EXPECT_EQ(calls, 0);
  }
}

// A name is what the central keeps of a peripheral it has not connected to: one longer than a
// Bluetooth device name can be makes the message malformed, in every place a name travels.
TEST(RadioProtocolTest, NamesLongerThanADeviceNameAreRefused) {
  // 248 and 249 bytes, testing the limit from both sides.
  const std::string longest(kMaxPeripheralNameLength, 'n');
  const std::string too_long = longest + "n";
  const auto advertisement = [](const std::string& name, const std::string& local_name) {
    return R"({"type":"advertisement",@,"rssi":-50,"name":")" + name + R"(","local_name":")" +
           local_name + "\"}";
  };
  const auto known = [](const std::string& name) {
    return R"({"type":"peripheral",@,"name":")" + name + "\"}";
  };
  struct Case {
    std::string line;
    bool decodes;
  };
  const Case kCases[] = {
      {advertisement(longest, longest), true},
      {advertisement(too_long, "C"), false},
      {advertisement("C", too_long), false},
      {known(longest), true},
      {known(too_long), false},
  };
  for (const Case& c : kCases) {
    // Only a prefix and the length go into the trace, which keeps failure output short for these
    // long lines.
    SCOPED_TRACE(c.line.substr(0, 40) + "... of " + std::to_string(c.line.size()));
    const Json message = Parse(c.line);
    // DecodeEvent does not decode "peripheral" messages, so they go through DecodeKnownPeripheral
    // instead.
    if (message.value("type", "") == "peripheral") {
      EXPECT_EQ(DecodeKnownPeripheral(message).has_value(), c.decodes);
      continue;
    }
    int calls = 0;
    EventEncoder observer([&](const Json&) { ++calls; });
    EXPECT_EQ(DecodeEvent(message, observer), c.decodes);
    // A well-formed advertisement must cause exactly one report.
    EXPECT_EQ(calls, c.decodes ? 1 : 0);
  }
}

// Encoding is lower case, and decoding accepts mixed case. An empty string decodes to empty bytes
// rather than nullopt. Odd length, a non-hex digit, leading space and a "0x" prefix are all
// refused.
TEST(RadioProtocolTest, HexPayloads) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x7F, 0xA5, 0xFF}), "007fa5ff");
  EXPECT_EQ(HexDecode("007FA5ff"), (Bytes{0x00, 0x7F, 0xA5, 0xFF}));
  EXPECT_EQ(HexDecode(""), Bytes{});
  for (const char* bad : {"0", "0g", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::bluetooth
