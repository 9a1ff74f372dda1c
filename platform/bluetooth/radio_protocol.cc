/*
 * Converts between the radio's calls and the JSON messages of the socket protocol, in both
 * directions. EventEncoder turns each RadioObserver report into one message handed to `sink_`, and
 * the Encode functions build the central's command messages. DecodeCommand turns a command message
 * into one Radio call, and DecodeEvent turns an event message into one observer call.
 * DecodeKnownPeripheral reads the message naming a known peripheral. The anonymous-namespace
 * readers check each field a decoder uses, so a malformed message is refused before any radio or
 * observer call is made.
 */
#include "platform/bluetooth/radio_protocol.h"

#include <cctype>
#include <climits>

#include "platform/foundation/uuid.h"

namespace platform::bluetooth {
namespace {

using foundation::Json;

// One table serves both directions. Encoding writes the name of each listed bit that is set, in
// table order: read|notify becomes ["read","notify"]. Decoding ORs in the bit of each listed name,
// skips names it does not list, and drops bits that have no entry here.
constexpr struct {
  uint32_t bit;
  const char* name;
} kPropertyNames[] = {
    {kPropertyRead, "read"}, {kPropertyWrite, "write"}, {kPropertyNotify, "notify"}};

// Keeps the input order. An empty input gives [], not a missing field; GetUuidList reads both of
// these as an empty list.
Json UuidList(const std::vector<Uuid>& uuids) {
  Json list = Json::array();
  for (const Uuid& uuid : uuids) list.push_back(uuid.ToString());
  return list;
}

// Every message except "state" and "scan" starts from this, so each decoder can read "peripheral"
// before it looks at type-specific fields.
Json Message(const char* type, const std::string& peripheral) {
  return Json{{"type", type}, {"peripheral", peripheral}};
}

Json Attribute(const char* type, const std::string& peripheral, const Uuid& service,
               const Uuid& characteristic) {
  Json message = Message(type, peripheral);
  message["service"] = service.ToString();
  message["characteristic"] = characteristic.ToString();
  return message;
}

// With no error the field is left out entirely. GetError reads a missing or null "error" as no
// error. The code goes out through ErrorCodeName and comes back through ErrorCodeFromName.
void PutError(Json& message, const std::optional<Error>& error) {
  if (!error) return;
  message["error"] = Json{{"code", ErrorCodeName(error->code)}, {"message", error->message}};
}

// Readers of one field; nullopt when it is missing or of the wrong kind.
const Json* Field(const Json& message, const char* key) {
  // Returns a pointer so that callers can tell a missing field from one of the wrong kind.
  // GetUuidList and the advertisement's "local_name" need that difference.
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

std::optional<std::string> GetString(const Json& message, const char* key) {
  const Json* field = Field(message, key);
  if (!field || !field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

// A peripheral's name or local name, at most kMaxPeripheralNameLength bytes.
std::optional<std::string> GetName(const Json& message, const char* key) {
  std::optional<std::string> name = GetString(message, key);
  // A name that is too long is refused as a whole rather than cut short, so the message carrying
  // it fails to decode.
  if (name && name->size() > kMaxPeripheralNameLength) return std::nullopt;
  return name;
}

std::optional<bool> GetBool(const Json& message, const char* key) {
  const Json* field = Field(message, key);
  if (!field || !field->is_boolean()) return std::nullopt;
  return field->get<bool>();
}

std::optional<int> GetInt(const Json& message, const char* key) {
  const Json* field = Field(message, key);
  if (!field || !field->is_number_integer()) return std::nullopt;
  // The value is read at 64 bits and range-checked, so 3000000000 is refused instead of wrapping
  // to a negative int.
  int64_t value = field->get<int64_t>();
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> GetPeripheral(const Json& message) {
  std::optional<std::string> text = GetString(message, "peripheral");
  // The text must have UUID form, and it is upper-cased to match the upper-case identifiers that
  // RadioObserver uses. A lower-case "ab…" identifier arrives as "AB…", so both spellings name the
  // same peripheral.
  if (!text || !foundation::IsUuidString(*text)) return std::nullopt;
  for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<Uuid> GetUuid(const Json& message, const char* key) {
  std::optional<std::string> text = GetString(message, key);
  return text ? Uuid::Parse(*text) : std::nullopt;
}

// An absent list is empty.
std::optional<std::vector<Uuid>> GetUuidList(const Json& message, const char* key) {
  const Json* field = Field(message, key);
  std::vector<Uuid> uuids;
  // A missing list is empty. A list that is present must be an array, and any item that is not a
  // parsable UUID string fails the whole list: ["EC00", 5] gives nullopt.
  if (!field) return uuids;
  if (!field->is_array()) return std::nullopt;
  for (const Json& item : *field) {
    std::optional<Uuid> uuid =
        item.is_string() ? Uuid::Parse(item.get<std::string>()) : std::nullopt;
    if (!uuid) return std::nullopt;
    uuids.push_back(*uuid);
  }
  return uuids;
}

std::optional<Bytes> GetHex(const Json& message, const char* key) {
  std::optional<std::string> text = GetString(message, key);
  return text ? HexDecode(*text) : std::nullopt;
}

// The outer optional fails on a malformed "error"; the inner one is the error, if any.
std::optional<std::optional<Error>> GetError(const Json& message) {
  const Json* field = Field(message, "error");
  // A null "error" counts as no error, the same as a missing one.
  if (!field || field->is_null()) return std::optional<Error>();
  if (!field->is_object()) return std::nullopt;
  std::optional<std::string> code = GetString(*field, "code");
  // "code" is required, while "message" is optional and defaults to "".
  if (!code) return std::nullopt;
  Error error{ErrorCodeFromName(*code), GetString(*field, "message").value_or("")};
  return std::optional<Error>(error);
}

std::optional<std::vector<CharacteristicInfo>> GetCharacteristics(const Json& message) {
  const Json* field = Field(message, "characteristics");
  // Unlike the UUID filter lists, this list is required: a "characteristics" event without it
  // fails.
  if (!field || !field->is_array()) return std::nullopt;
  std::vector<CharacteristicInfo> found;
  for (const Json& item : *field) {
    if (!item.is_object()) return std::nullopt;
    std::optional<Uuid> uuid = GetUuid(item, "uuid");
    const Json* properties = Field(item, "properties");
    if (!uuid || !properties || !properties->is_array()) return std::nullopt;
    // Properties start at zero and are ORed in, so a name listed twice does no harm.
    CharacteristicInfo info{*uuid, 0};
    for (const Json& name : *properties) {
      if (!name.is_string()) return std::nullopt;
      for (const auto& known : kPropertyNames) {
        if (name.get<std::string>() == known.name) info.properties |= known.bit;
      }
    }
    found.push_back(info);
  }
  return found;
}

}  // namespace

void EventEncoder::OnStateChanged(CentralState state) {
  // The state travels as its integer value. DecodeEvent accepts only values from 0 up to
  // kPoweredOn.
  sink_(Json{{"type", "state"}, {"state", static_cast<int>(state)}});
}

void EventEncoder::OnAdvertisement(const std::string& peripheral, const std::string& name,
                                   const AdvertisementData& data, int rssi) {
  Json message = Message("advertisement", peripheral);
  // "name" is always written, even when it is "". "local_name" and "services" are written only
  // when non-empty, and the decoder turns their absence back into "" and an empty list.
  message["name"] = name;
  if (!data.local_name.empty()) message["local_name"] = data.local_name;
  if (!data.service_uuids.empty()) message["services"] = UuidList(data.service_uuids);
  message["rssi"] = rssi;
  sink_(message);
}

void EventEncoder::OnConnected(const std::string& peripheral) {
  sink_(Message("connected", peripheral));
}

void EventEncoder::OnConnectFailed(const std::string& peripheral, const Error& error) {
  Json message = Message("connect_failed", peripheral);
  // Error is not optional here, so a connect_failed message always carries an "error".
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnDisconnected(const std::string& peripheral,
                                  const std::optional<Error>& error) {
  Json message = Message("disconnected", peripheral);
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnServicesDiscovered(const std::string& peripheral,
                                        const std::vector<Uuid>& services,
                                        const std::optional<Error>& error) {
  Json message = Message("services", peripheral);
  message["services"] = UuidList(services);
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnCharacteristicsDiscovered(
    const std::string& peripheral, const Uuid& service,
    const std::vector<CharacteristicInfo>& characteristics, const std::optional<Error>& error) {
  Json message = Message("characteristics", peripheral);
  message["service"] = service.ToString();
  Json list = Json::array();
  for (const CharacteristicInfo& info : characteristics) {
    Json properties = Json::array();
    // Each characteristic's properties come out in table order, whatever order the bits were set
    // in.
    for (const auto& known : kPropertyNames) {
      if (info.properties & known.bit) properties.push_back(known.name);
    }
    list.push_back(Json{{"uuid", info.uuid.ToString()}, {"properties", properties}});
  }
  message["characteristics"] = list;
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnNotifyStateChanged(const std::string& peripheral, const Uuid& service,
                                        const Uuid& characteristic, bool enabled,
                                        const std::optional<Error>& error) {
  Json message = Attribute("notify_state", peripheral, service, characteristic);
  message["enabled"] = enabled;
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnWriteAcknowledged(const std::string& peripheral, const Uuid& service,
                                       const Uuid& characteristic,
                                       const std::optional<Error>& error) {
  Json message = Attribute("write_ack", peripheral, service, characteristic);
  PutError(message, error);
  sink_(message);
}

void EventEncoder::OnNotification(const std::string& peripheral, const Uuid& service,
                                  const Uuid& characteristic, const Bytes& value) {
  Json message = Attribute("notification", peripheral, service, characteristic);
  message["value"] = HexEncode(value);
  sink_(message);
}

void EventEncoder::OnRssiRead(const std::string& peripheral, int rssi,
                              const std::optional<Error>& error) {
  Json message = Message("rssi", peripheral);
  message["rssi"] = rssi;
  PutError(message, error);
  sink_(message);
}

Json EncodeKnownPeripheral(const std::string& peripheral, const std::string& name) {
  Json message = Message("peripheral", peripheral);
  message["name"] = name;
  return message;
}

// The only command without a peripheral; DecodeCommand handles it before it reads an identifier.
Json EncodeScan(bool enabled) { return Json{{"type", "scan"}, {"enabled", enabled}}; }

Json EncodeConnect(const std::string& peripheral) { return Message("connect", peripheral); }

Json EncodeDisconnect(const std::string& peripheral) { return Message("disconnect", peripheral); }

Json EncodeDiscoverServices(const std::string& peripheral, const std::vector<Uuid>& filter) {
  Json message = Message("discover_services", peripheral);
  message["services"] = UuidList(filter);
  return message;
}

Json EncodeDiscoverCharacteristics(const std::string& peripheral, const Uuid& service,
                                   const std::vector<Uuid>& filter) {
  Json message = Message("discover_characteristics", peripheral);
  message["service"] = service.ToString();
  message["characteristics"] = UuidList(filter);
  return message;
}

Json EncodeSetNotify(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                     bool enabled) {
  Json message = Attribute("set_notify", peripheral, service, characteristic);
  message["enabled"] = enabled;
  return message;
}

Json EncodeWrite(const std::string& peripheral, const Uuid& service, const Uuid& characteristic,
                 const Bytes& value) {
  Json message = Attribute("write", peripheral, service, characteristic);
  message["value"] = HexEncode(value);
  return message;
}

Json EncodeReadRssi(const std::string& peripheral) { return Message("read_rssi", peripheral); }

// Returns true only after exactly one radio call. A non-object, a missing or unknown type, or any
// bad field gives false, with no call made.
bool DecodeCommand(const Json& message, Radio& radio) {
  if (!message.is_object()) return false;
  std::optional<std::string> type = GetString(message, "type");
  if (!type) return false;
  if (*type == "scan") {
    std::optional<bool> enabled = GetBool(message, "enabled");
    if (!enabled) return false;
    radio.SetScanning(*enabled);
    return true;
  }
  // Every command other than "scan" must carry a valid identifier, even one of an unknown type,
  // which fails here or below.
  std::optional<std::string> peripheral = GetPeripheral(message);
  if (!peripheral) return false;
  if (*type == "connect") {
    radio.Connect(*peripheral);
  } else if (*type == "disconnect") {
    radio.Disconnect(*peripheral);
  } else if (*type == "read_rssi") {
    radio.ReadRssi(*peripheral);
  } else if (*type == "discover_services") {
    // A missing filter decodes as empty, which the Radio reads as a request for every service.
    std::optional<std::vector<Uuid>> filter = GetUuidList(message, "services");
    if (!filter) return false;
    radio.DiscoverServices(*peripheral, *filter);
  } else if (*type == "discover_characteristics") {
    std::optional<Uuid> service = GetUuid(message, "service");
    std::optional<std::vector<Uuid>> filter = GetUuidList(message, "characteristics");
    if (!service || !filter) return false;
    radio.DiscoverCharacteristics(*peripheral, *service, *filter);
  } else if (*type == "set_notify" || *type == "write") {
    std::optional<Uuid> service = GetUuid(message, "service");
    std::optional<Uuid> characteristic = GetUuid(message, "characteristic");
    if (!service || !characteristic) return false;
    if (*type == "set_notify") {
      std::optional<bool> enabled = GetBool(message, "enabled");
      if (!enabled) return false;
      radio.SetNotify(*peripheral, *service, *characteristic, *enabled);
    } else {
      std::optional<Bytes> value = GetHex(message, "value");
      if (!value) return false;
      radio.Write(*peripheral, *service, *characteristic, *value);
    }
  } else {
    return false;
  }
  return true;
}

// Returns true only after exactly one observer call. On any malformed message it returns false and
// nothing is reported.
bool DecodeEvent(const Json& message, RadioObserver& observer) {
  if (!message.is_object()) return false;
  std::optional<std::string> type = GetString(message, "type");
  if (!type) return false;
  if (*type == "state") {
    std::optional<int> state = GetInt(message, "state");
    // The range is checked before the cast, so an out-of-range number never becomes a
    // CentralState.
    if (!state || *state < 0 || *state > static_cast<int>(CentralState::kPoweredOn)) return false;
    observer.OnStateChanged(static_cast<CentralState>(*state));
    return true;
  }
  std::optional<std::string> peripheral = GetPeripheral(message);
  // The error is read up front for every type except "state". A malformed "error" therefore
  // refuses even messages that ignore it, such as "connected", "advertisement" and "notification".
  std::optional<std::optional<Error>> error = GetError(message);
  if (!peripheral || !error) return false;
  if (*type == "advertisement") {
    std::optional<std::string> name = GetName(message, "name");
    std::optional<std::vector<Uuid>> services = GetUuidList(message, "services");
    std::optional<int> rssi = GetInt(message, "rssi");
    // The presence of "local_name" is noted apart from its value. A "local_name" that is present
    // but not a string, or too long, fails the message, while a missing one becomes "".
    const bool has_local_name = Field(message, "local_name") != nullptr;
    std::optional<std::string> local_name = GetName(message, "local_name");
    if (!name || !services || !rssi || (has_local_name && !local_name)) return false;
    AdvertisementData data{local_name.value_or(""), *services};
    observer.OnAdvertisement(*peripheral, *name, data, *rssi);
  } else if (*type == "connected") {
    observer.OnConnected(*peripheral);
  } else if (*type == "connect_failed") {
    // A connect_failed message that has no error still gives the observer an Error:
    // kConnectionFailed with an empty message.
    observer.OnConnectFailed(*peripheral, error->value_or(Error{ErrorCode::kConnectionFailed, ""}));
  } else if (*type == "disconnected") {
    // Passes the inner optional as it is: no error is the answer to a Disconnect, while an error
    // reports a dropped link.
    observer.OnDisconnected(*peripheral, *error);
  } else if (*type == "services") {
    std::optional<std::vector<Uuid>> services = GetUuidList(message, "services");
    if (!services) return false;
    observer.OnServicesDiscovered(*peripheral, *services, *error);
  } else if (*type == "characteristics") {
    std::optional<Uuid> service = GetUuid(message, "service");
    std::optional<std::vector<CharacteristicInfo>> found = GetCharacteristics(message);
    if (!service || !found) return false;
    observer.OnCharacteristicsDiscovered(*peripheral, *service, *found, *error);
  } else if (*type == "rssi") {
    std::optional<int> rssi = GetInt(message, "rssi");
    if (!rssi) return false;
    observer.OnRssiRead(*peripheral, *rssi, *error);
  } else if (*type == "notify_state" || *type == "write_ack" || *type == "notification") {
    std::optional<Uuid> service = GetUuid(message, "service");
    std::optional<Uuid> characteristic = GetUuid(message, "characteristic");
    if (!service || !characteristic) return false;
    if (*type == "notify_state") {
      std::optional<bool> enabled = GetBool(message, "enabled");
      if (!enabled) return false;
      observer.OnNotifyStateChanged(*peripheral, *service, *characteristic, *enabled, *error);
    } else if (*type == "write_ack") {
      observer.OnWriteAcknowledged(*peripheral, *service, *characteristic, *error);
    } else {
      std::optional<Bytes> value = GetHex(message, "value");
      if (!value) return false;
      observer.OnNotification(*peripheral, *service, *characteristic, *value);
    }
  } else {
    return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> DecodeKnownPeripheral(const Json& message) {
  // A missing "type" yields nullopt, which compares unequal to "peripheral", so such a message is
  // refused.
  if (!message.is_object() || GetString(message, "type") != "peripheral") return std::nullopt;
  std::optional<std::string> peripheral = GetPeripheral(message);
  std::optional<std::string> name = GetName(message, "name");
  if (!peripheral || !name) return std::nullopt;
  return std::make_pair(*peripheral, *name);
}

}  // namespace platform::bluetooth
