/*
 * Pins the protocol's protobuf schema and wire bytes, then checks the phone-side frame builders
 * and the frame reassembler against exact byte vectors. Small helpers such as Hex, ToHex, Join,
 * FrameOf and SplitEvery turn readable hex into byte vectors and back, so a failing case prints
 * both sides as hex. One table, BuilderCases, is walked by both the exact-bytes test and the
 * capacity test, and the round-trip tests parse builder output with the generated classes. The
 * reassembly tests give each case or fixture a fresh FrameReassembler and compare the returned
 * message, the surplus log line and collecting(). The last test drives the process-wide free
 * functions, resetting them before and after because their state outlives the test.
 */
#include "ble/frame_codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "key_protocol/zebran.pb.h"
#include "platform/foundation/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::foundation::LogCapture;

// The prefix of the log line the reassembler writes when a chunk carries bytes past the announced
// frame; the cases only check whether it appeared.
constexpr char kSurplusLog[] = "[FrameCodec] Dropped";
constexpr size_t kWorkBufferSize = 100;  // What the session logic passes to every builder.

// "12 02 0a 00" -> bytes.
Bytes Hex(const std::string& text) {
  // Reads pairs of hex digits in either case and skips spaces; each pair becomes one byte, e.g.
  // "A1" gives 10 * 16 + 1 = 161. A trailing unpaired digit is never pushed, and any character
  // other than a space, digit or letter yields a meaningless digit, so inputs must stay well
  // formed.
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // The cast to unsigned char keeps isdigit away from negative values, which it does not accept;
    // toupper makes 'a' and 'A' both give 10.
    const int digit =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  char digits[4];
  for (uint8_t b : bytes) {
    // Only the first byte has no leading space, so the output uses the spacing Hex accepts; digits
    // holds a space, two hex digits and the terminator.
    std::snprintf(digits, sizeof digits, out.empty() ? "%02X" : " %02X", b);
    out += digits;
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Filled(size_t count, uint8_t value) { return Bytes(count, value); }

Bytes Serialized(const google::protobuf::MessageLite& message) {
  // Copies the runtime's serialization into a byte vector so it can be compared with Hex output.
  std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes FrameOf(const google::protobuf::MessageLite& message) {
  // Prefixes the body with its length as two bytes, high byte first, which is the header
  // ParseFrame checks and the reassembler reads; a 4-byte body gets 00 04.
  Bytes body = Serialized(message);
  return Join(
      {Bytes{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())}, body});
}

template <typename Message>
bool ParseBytes(Message* message, const Bytes& bytes, size_t offset = 0) {
  // Parses from `offset` to the end, so ParseFrame can skip the two header bytes.
  return message->ParseFromArray(bytes.data() + offset, static_cast<int>(bytes.size() - offset));
}

const Bytes& KeyId() {
  // Built once on the heap and never deleted, so the reference stays valid for every test and
  // every lambda that uses it.
  static const Bytes* const key_id = new Bytes(Hex("A1 B2 C3 D4"));
  return *key_id;
}

const Bytes& Tag() {
  // Sixteen bytes, the kTagLength that the AES_GCM signed frame attaches as its signature.
  static const Bytes* const tag = new Bytes(Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"));
  return *tag;
}

Bytes PhoneKey() {
  // 65 bytes: 0x04, then 1 through 64, so each byte after the first is distinct and a misplaced
  // copy shows in the hex diff.
  Bytes key(65);
  key[0] = 0x04;
  for (size_t i = 1; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// A FromZEBRANMessage whose serialized size is exactly `size` (a session with a token).
FromZEBRANMessage MessageOfSize(size_t size) {
  // Lengthens the session token one byte at a time until the serialized size matches. Most steps
  // add one byte, but when a length prefix crosses 127 it grows to two bytes and the size jumps by
  // two. Sizes skipped that way end in ADD_FAILURE and return a message of a different size.
  FromZEBRANMessage message;
  for (size_t token = 0; token <= size; ++token) {
    message.mutable_sessioninfo()->set_token(std::string(token, 'T'));
    if (message.ByteSizeLong() == size) return message;
  }
  ADD_FAILURE() << "no message of size " << size;
  return message;
}

// A whitelist entry with key id, public key and permissions: a frame of some length and depth.
FromZEBRANMessage WhitelistEntryMessage() {
  // The nested key id, public key and packed permissions give a frame with several length
  // prefixes, so byte surgery hits lengths at more than one depth.
  FromZEBRANMessage message;
  WhitelistEntryInfo* entry = message.mutable_whitelistentryinfo();
  entry->mutable_keyid()->set_publickeysha1(KeyId().data(), KeyId().size());
  Bytes key = PhoneKey();
  entry->mutable_publickey()->set_publickeyraw(key.data(), key.size());
  for (int p : {1, 2, 3, 4}) entry->add_permissions(static_cast<WhitelistKeyPermission_E>(p));
  return message;
}

std::vector<Bytes> SplitEvery(const Bytes& bytes, size_t chunk_size) {
  std::vector<Bytes> chunks;
  // Each chunk is chunk_size bytes except possibly the last, which holds the remainder; an empty
  // input yields no chunks.
  for (size_t i = 0; i < bytes.size(); i += chunk_size) {
    chunks.emplace_back(bytes.begin() + static_cast<long>(i),
                        bytes.begin() + static_cast<long>(std::min(bytes.size(), i + chunk_size)));
  }
  return chunks;
}

// ---------------------------------------------------------------------------------------------
// The schema: what the rest of the system relies on from the generated classes.

std::string FieldList(const google::protobuf::Descriptor* message) {
  // Renders the fields in declaration order as name:Type=number, adding [] for repeated fields and
  // @name for oneof members; message and enum fields show their type's name, other fields the
  // scalar type's name.
  std::string out;
  for (int i = 0; i < message->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = message->field(i);
    std::string type = field->message_type() ? field->message_type()->name()
                       : field->enum_type()  ? field->enum_type()->name()
                                             : field->type_name();
    if (!out.empty()) out += " ";
    out += field->name() + ":" + type + (field->is_repeated() ? "[]" : "") + "=" +
           std::to_string(field->number());
    if (field->containing_oneof() != nullptr) out += "@" + field->containing_oneof()->name();
  }
  return out;
}

TEST(ZebranSchemaTest, MessagesAndFieldsAreDeclaredAsTheProtocolTablesThem) {
  // The descriptor of FromZEBRANMessage leads to the one file that declares every protocol message
  // and enum.
  const google::protobuf::FileDescriptor* file = FromZEBRANMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "zebran.proto");
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  const std::vector<std::pair<std::string, std::string>> kMessages = {
      {"ClosureStatuses",
       "frontDriverDoor:ClosureState_E=1 frontPassengerDoor:ClosureState_E=2 "
       "rearDriverDoor:ClosureState_E=3 rearPassengerDoor:ClosureState_E=4 "
       "rearTrunk:ClosureState_E=5 frontTrunk:ClosureState_E=6 chargePort:ClosureState_E=7"},
      {"VehicleStatus", "closureStatuses:ClosureStatuses=1 vehicleLockState:VehicleLockState_E=2"},
      {"VehicleInfo", "VIN:string=1"},
      {"KeyIdentifier", "publicKeySHA1:bytes=1"},
      {"SignedMessage",
       "token:bytes=1 counter:uint32=6 keyId:bytes=5 protobufMessageAsBytes:bytes=2 "
       "signatureType:SignatureType=3 signature:bytes=4"},
      {"PublicKey", "PublicKeyRaw:bytes=1"},
      {"WhitelistInfo", "numberOfEntries:uint32=1 whitelistEntries:KeyIdentifier[]=2"},
      {"WhitelistEntryInfo",
       "keyId:KeyIdentifier=1 publicKey:PublicKey=2 permissions:WhitelistKeyPermission_E[]=3"},
      {"InformationRequest",
       "informationRequestType:InformationRequestType=1 keyId:KeyIdentifier=2"},
      {"PermissionChange", "key:PublicKey=1 permission:WhitelistKeyPermission_E[]=2"},
      {"WhitelistOperation",
       "addPublicKeyToWhitelist:PublicKey=1@sub_message "
       "removePublicKeyFromWhitelist:PublicKey=2@sub_message "
       "addPermissionsToPublicKey:PermissionChange=3@sub_message "
       "removePermissionsFromPublicKey:PermissionChange=4@sub_message "
       "addKeyToWhitelistAndAddPermissions:PermissionChange=5@sub_message"},
      {"AuthenticationResponse", "authenticationLevel:AuthenticationLevel_E=1"},
      {"SignedMessage_status",
       "counter:uint32=1 signedMessageInformation:SignedMessage_information_E=2"},
      {"CommandStatus",
       "operationStatus:OperationStatus_E=1 "
       "signedMessageStatus:SignedMessage_status=2@sub_message"},
      {"UnsignedMessage",
       "InformationRequest:InformationRequest=1@sub_message RKEAction:RKEAction_E=2@sub_message "
       "authenticationResponse:AuthenticationResponse=3@sub_message "
       "WhitelistOperation:WhitelistOperation=16@sub_message"},
      {"AuthenticationRequest",
       "keyIdToAuth:KeyIdentifier=1 sessionInfo:SessionInfo=2 "
       "requestedLevel:AuthenticationLevel_E=3"},
      {"PhoneInfo", "car_version:uint32=1"},
      {"SessionInfo", "token:bytes=1 counter:uint32=2 publicKey:bytes=3"},
      {"ToZEBRANMessage",
       "signedMessage:SignedMessage=1@sub_message unsignedMessage:UnsignedMessage=2@sub_message"},
      {"FromZEBRANMessage",
       "vehicleStatus:VehicleStatus=1@sub_message sessionInfo:SessionInfo=2@sub_message "
       "authenticationRequest:AuthenticationRequest=3@sub_message "
       "commandStatus:CommandStatus=4@sub_message whitelistInfo:WhitelistInfo=16@sub_message "
       "whitelistEntryInfo:WhitelistEntryInfo=17@sub_message "
       "vehicleInfo:VehicleInfo=18@sub_message"},
  };
  // Both the count and the order must match: message_type(i) is compared with the i-th row, so
  // reordering the declarations fails here.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(kMessages.size()));
  for (size_t i = 0; i < kMessages.size(); ++i) {
    SCOPED_TRACE(kMessages[i].first);
    const google::protobuf::Descriptor* message = file->message_type(static_cast<int>(i));
    // With the package empty, full_name is the bare message name used in the table.
    EXPECT_EQ(message->full_name(), kMessages[i].first);
    EXPECT_EQ(FieldList(message), kMessages[i].second);
    // Every type sits at file level: no message may nest messages or enums.
    EXPECT_EQ(message->nested_type_count() + message->enum_type_count(), 0);
  }
}

TEST(ZebranSchemaTest, EnumsAreDeclaredAsTheProtocolListsThem) {
  const std::vector<std::pair<std::string, std::string>> kEnums = {
      {"ClosureState_E",
       "CLOSURESTATE_CLOSED=0 CLOSURESTATE_OPEN=1 CLOSURESTATE_AJAR=2 CLOSURESTATE_UNKNOWN=3"},
      {"VehicleLockState_E",
       "VEHICLELOCKSTATE_UNLOCKED=0 VEHICLELOCKSTATE_LOCKED=1 VEHICLELOCKSTATE_INTERNAL_LOCKED=2 "
       "VEHICLELOCKSTATE_SELECTIVE_UNLOCKED=3"},
      {"SignatureType",
       "SIGNATURE_TYPE_AES_GCM=0 SIGNATURE_TYPE_ECDSA=1 SIGNATURE_TYPE_PRESENT_KEY=2"},
      {"InformationRequestType",
       "INFORMATION_REQUEST_TYPE_GET_STATUS=0 INFORMATION_REQUEST_TYPE_GET_TOKEN=1 "
       "INFORMATION_REQUEST_TYPE_GET_COUNTER=2 INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY=3 "
       "INFORMATION_REQUEST_TYPE_GET_SESSION_DATA=4 INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO=5 "
       "INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO=6 "
       "INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO=7"},
      {"RKEAction_E",
       "RKE_ACTION_UNLOCK=0 RKE_ACTION_LOCK=1 RKE_ACTION_OPEN_TRUNK=2 RKE_ACTION_OPEN_FRUNK=3 "
       "RKE_ACTION_OPEN_CHARGE_PORT=4 RKE_ACTION_CLOSE_CHARGE_PORT=5"},
      {"WhitelistKeyPermission_E",
       "WHITELISTKEYPERMISSION_ADD_TO_WHITELIST=0 WHITELISTKEYPERMISSION_LOCAL_UNLOCK=1 "
       "WHITELISTKEYPERMISSION_LOCAL_DRIVE=2 WHITELISTKEYPERMISSION_REMOTE_UNLOCK=3 "
       "WHITELISTKEYPERMISSION_REMOTE_DRIVE=4 WHITELISTKEYPERMISSION_CHANGE_PERMISSIONS=5 "
       "WHITELISTKEYPERMISSION_REMOVE_FROM_WHITELIST=6 "
       "WHITELISTKEYPERMISSION_REMOVE_SELF_FROM_WHITELIST=7 WHITELISTKEYPERMISSION_UNKNOWN=31"},
      {"AuthenticationLevel_E",
       "AUTHENTICATION_LEVEL_NONE=0 AUTHENTICATION_LEVEL_UNLOCK=1 AUTHENTICATION_LEVEL_DRIVE=2"},
      {"OperationStatus_E", "OPERATIONSTATUS_OK=0 OPERATIONSTATUS_WAIT=1 OPERATIONSTATUS_ERROR=2"},
      {"SignedMessage_information_E",
       "SIGNEDMESSAGE_INFORMATION_NONE=0 SIGNEDMESSAGE_INFORMATION_FAULT_UNKNOWN=1 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_NOT_ON_WHITELIST=2 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_IV_SMALLER_THAN_EXPECTED=3 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_INVALID_TOKEN=4 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_TOKEN_AND_COUNTER_INVALID=5 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH=6 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_ECDSA_INPUT=7 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_ECDSA_SIGNATURE=8 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_LOCAL_ENTITY_START=9 "
       "SIGNEDMESSAGE_INFORMATION_FAULT_LOCAL_ENTITY_RESULT=10"},
  };
  const google::protobuf::FileDescriptor* file = FromZEBRANMessage::descriptor()->file();
  // Values are compared in declaration order with their numbers; WHITELISTKEYPERMISSION_UNKNOWN is
  // 31, the same number that bit 31 of a whitelist-add permission mask produces.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(kEnums.size()));
  for (size_t i = 0; i < kEnums.size(); ++i) {
    SCOPED_TRACE(kEnums[i].first);
    const google::protobuf::EnumDescriptor* e = file->enum_type(static_cast<int>(i));
    EXPECT_EQ(e->full_name(), kEnums[i].first);
    std::string values;
    for (int v = 0; v < e->value_count(); ++v) {
      if (!values.empty()) values += " ";
      values += e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
    }
    EXPECT_EQ(values, kEnums[i].second);
  }
}

// Messages built field by field and the exact bytes they serialize to.
TEST(ZebranWireTest, SerializesToTheProtocolBytes) {
  const Bytes key = PhoneKey();
  struct Case {
    const char* name;
    std::function<Bytes()> build;
    Bytes expected;
  };
  // Each case builds a message with the generated setters and compares its serialization with
  // hand-written bytes; the builder cases below repeat several of these vectors.
  const std::vector<Case> kCases = {
      {"GET_STATUS request without key id",
       [] {
         ToZEBRANMessage m;
         m.mutable_unsignedmessage()->mutable_informationrequest()->set_informationrequesttype(
             INFORMATION_REQUEST_TYPE_GET_STATUS);
         return Serialized(m);
       },
       Hex("12 02 0A 00")},
      {"GET_COUNTER request with key id",
       [] {
         ToZEBRANMessage m;
         InformationRequest* r = m.mutable_unsignedmessage()->mutable_informationrequest();
         r->set_informationrequesttype(INFORMATION_REQUEST_TYPE_GET_COUNTER);
         r->mutable_keyid()->set_publickeysha1(KeyId().data(), KeyId().size());
         return Serialized(m);
       },
       Join({Hex("12 0C 0A 0A 08 02 12 06 0A 04"), KeyId()})},
      {"unlock action (a zero oneof member is written)",
       [] {
         UnsignedMessage m;
         m.set_rkeaction(RKE_ACTION_UNLOCK);
         return Serialized(m);
       },
       Hex("10 00")},
      {"lock action",
       [] {
         UnsignedMessage m;
         m.set_rkeaction(RKE_ACTION_LOCK);
         return Serialized(m);
       },
       Hex("10 01")},
      {"authentication response UNLOCK",
       [] {
         UnsignedMessage m;
         m.mutable_authenticationresponse()->set_authenticationlevel(AUTHENTICATION_LEVEL_UNLOCK);
         return Serialized(m);
       },
       Hex("1A 02 08 01")},
      {"authentication response NONE (empty member still written)",
       [] {
         UnsignedMessage m;
         m.mutable_authenticationresponse()->set_authenticationlevel(AUTHENTICATION_LEVEL_NONE);
         return Serialized(m);
       },
       Hex("1A 00")},
      {"whitelist addition with 65-byte key and permissions 1..4 (packed)",
       [&key] {
         UnsignedMessage m;
         PermissionChange* c =
             m.mutable_whitelistoperation()->mutable_addkeytowhitelistandaddpermissions();
         c->mutable_key()->set_publickeyraw(key.data(), key.size());
         for (int p : {1, 2, 3, 4}) c->add_permission(static_cast<WhitelistKeyPermission_E>(p));
         return Serialized(m);
       },
       Join({Hex("82 01 4D 2A 4B 0A 43 0A 41"), key, Hex("12 04 01 02 03 04")})},
      {"signed message AES_GCM with counter 0 and no token",
       [] {
         // SIGNATURE_TYPE_AES_GCM and counter 0 are both proto3 defaults outside any oneof, so
         // neither is written and only the payload field appears.
         SignedMessage m;
         m.set_signaturetype(SIGNATURE_TYPE_AES_GCM);
         m.set_counter(0);
         m.set_protobufmessageasbytes("\x10\x01");
         return Serialized(m);
       },
       Hex("12 02 10 01")},
      {"signed message fields go out in field-number order",
       [] {
         // The fields are set in scrambled order, and their declared order differs too, yet the
         // expected bytes run by field number: token (1) first, counter (6) last.
         SignedMessage m;
         m.set_counter(7);
         m.set_keyid("K");
         m.set_protobufmessageasbytes("P");
         m.set_signaturetype(SIGNATURE_TYPE_PRESENT_KEY);
         m.set_signature("S");
         m.set_token("T");
         return Serialized(m);
       },
       Hex("0A 01 54 12 01 50 18 02 22 01 53 2A 01 4B 30 07")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.build()), ToHex(c.expected));
  }
}

// Received bytes, whether they parse, and the known fields of the parsed message, serialized.
TEST(ZebranWireTest, ParsesReceivedBytes) {
  struct Case {
    const char* name;
    Bytes input;
    bool parses;
    Bytes known_fields;
  };
  // Each input is parsed as a FromZEBRANMessage; known_fields is its reserialization after unknown
  // fields are discarded, i.e. only what the accessors can read.
  const std::vector<Case> kCases = {
      {"a later oneof member replaces the earlier", Hex("12 02 10 07 82 01 02 08 05"), true,
       Hex("82 01 02 08 05")},
      {"the same member twice merges", Hex("12 02 10 07 12 03 0A 01 AA"), true,
       Hex("12 05 0A 01 AA 10 07")},
      {"an undefined field number is dropped", Hex("0A 00 28 01"), true, Hex("0A 00")},
      {"field 16 with the wrong wire type is dropped", Hex("80 01 05"), true, Hex("")},
      {"unpacked permissions read as the packed list", Hex("8A 01 06 18 01 18 02 18 03"), true,
       Hex("8A 01 05 1A 03 01 02 03")},
      {"packed permissions", Hex("8A 01 05 1A 03 01 02 03"), true, Hex("8A 01 05 1A 03 01 02 03")},
      {"numberOfEntries is not tied to the entries", Hex("82 01 06 08 05 12 00 12 00"), true,
       Hex("82 01 06 08 05 12 00 12 00")},
      {"valid VIN", Hex("92 01 05 0A 03 41 42 43"), true, Hex("92 01 05 0A 03 41 42 43")},
      {"enum values outside the enum are kept", Hex("0A 02 10 09"), true, Hex("0A 02 10 09")},
      {"empty input is an empty message", Hex(""), true, Hex("")},
      {"VIN that is not UTF-8", Hex("92 01 03 0A 01 FF"), false, {}},
      {"length past the end", Hex("12 05 0A 01"), false, {}},
      {"truncated varint", Hex("0A 02 10 80"), false, {}},
      {"key of value 0", Hex("0A 00 00"), false, {}},
      {"wire type 7", Hex("0F 00"), false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FromZEBRANMessage message;
    ASSERT_EQ(ParseBytes(&message, c.input), c.parses);
    if (c.parses) {
      // What the accessors see. (This runtime keeps skipped fields in the unknown-field set.)
      message.DiscardUnknownFields();
      EXPECT_EQ(ToHex(Serialized(message)), ToHex(c.known_fields));
    }
  }
}

TEST(ZebranWireTest, OneofWriteFreesTheFormerMemberAndUnsetReadsGiveDefaults) {
  // Setting whitelistInfo after sessionInfo switches the oneof case; the session's counter is gone
  // and its accessor falls back to the default instance.
  FromZEBRANMessage message;
  message.mutable_sessioninfo()->set_counter(7);
  message.mutable_whitelistinfo()->set_numberofentries(2);
  EXPECT_EQ(message.sub_message_case(), FromZEBRANMessage::kWhitelistInfo);
  EXPECT_FALSE(message.has_sessioninfo());
  EXPECT_EQ(message.sessioninfo().counter(), 0u);

  CommandStatus status;
  // operationStatus is outside the oneof, so setting it leaves the case unset and
  // signedMessageStatus reads as its default, with information NONE.
  status.set_operationstatus(OPERATIONSTATUS_ERROR);
  EXPECT_EQ(status.sub_message_case(), CommandStatus::SUB_MESSAGE_NOT_SET);
  EXPECT_EQ(status.signedmessagestatus().signedmessageinformation(),
            SIGNEDMESSAGE_INFORMATION_NONE);
}

TEST(ZebranWireTest, SerializingIntoTooSmallCapacityWritesNothing) {
  SessionInfo message;
  message.set_token(std::string(38, 'T'));  // 0A 26 + 38 bytes = 40.
  ASSERT_EQ(message.ByteSizeLong(), 40u);
  // The capacities sit below, one short of and at the 40-byte size; the 0xEE fill shows that a
  // refused serialization writes nothing and an accepted one writes nothing past byte 40.
  for (int capacity : {0, 39, 40}) {
    SCOPED_TRACE(capacity);
    Bytes buffer(64, 0xEE);
    const bool fits = capacity >= 40;
    EXPECT_EQ(message.SerializeToArray(buffer.data(), capacity), fits);
    const Bytes expected = fits ? Join({Serialized(message), Filled(24, 0xEE)}) : Filled(64, 0xEE);
    EXPECT_EQ(buffer, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Builders.

Bytes Build(const std::function<size_t(uint8_t*, size_t)>& builder,
            size_t capacity = kWorkBufferSize) {
  // Hands the builder a buffer of `capacity` bytes, then trims it to the returned length, so a
  // builder that returns 0 gives an empty vector.
  Bytes buffer(capacity);
  buffer.resize(builder(buffer.data(), capacity));
  return buffer;
}

struct BuilderCase {
  const char* name;
  std::function<size_t(uint8_t*, size_t)> build;
  Bytes expected;
};

std::vector<BuilderCase> BuilderCases() {
  // Static, so the capture-less lambdas below can name it; add_payload is an ordinary local and is
  // captured by value where it is needed.
  static const Bytes key = PhoneKey();
  // The bytes the whitelist-add builder writes for PhoneKey with mask 30, and the payload that the
  // present-key frame case wraps.
  const Bytes add_payload =
      Join({Hex("82 01 4D 2A 4B 0A 43 0A 41"), key, Hex("12 04 01 02 03 04")});
  return {
      {"unlock", [](uint8_t* b, size_t c) { return encodeRKEAction(RKE_ACTION_UNLOCK, b, c); },
       Hex("10 00")},
      {"open front trunk",
       [](uint8_t* b, size_t c) { return encodeRKEAction(RKE_ACTION_OPEN_FRUNK, b, c); },
       Hex("10 03")},
      {"authentication response UNLOCK",
       [](uint8_t* b, size_t c) {
         return encodeAuthenticationResponse(AUTHENTICATION_LEVEL_UNLOCK, b, c);
       },
       Hex("1A 02 08 01")},
      {"whitelist removal",
       [](uint8_t* b, size_t c) {
         const Bytes k = Hex("AA BB CC");
         return encodeWhitelistRemoveKey(k.data(), k.size(), b, c);
       },
       Hex("82 01 07 12 05 0A 03 AA BB CC")},
      {"whitelist addition, 65-byte key, mask 30",
       [](uint8_t* b, size_t c) { return encodeWhitelistAddKey(key.data(), key.size(), 30, b, c); },
       add_payload},
      {"whitelist addition, bits 0 and 31",
       [](uint8_t* b, size_t c) {
         // 0x80000001 sets bits 0 and 31, so the permission list is 00 then 1F (31), lowest bit
         // first.
         const Bytes k = Hex("AA");
         return encodeWhitelistAddKey(k.data(), k.size(), 0x80000001u, b, c);
       },
       Hex("82 01 0B 2A 09 0A 03 0A 01 AA 12 02 00 1F")},
      {"GET_WHITELIST_INFO drops the key id",
       [](uint8_t* b, size_t c) {
         // GET_WHITELIST_INFO (5) is not one of the types that name a key, so the key id passed
         // here must be left out.
         return encodeInformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO, b,
                                              KeyId().data(), c);
       },
       Hex("00 06 12 04 0A 02 08 05")},
      {"GET_STATUS",
       [](uint8_t* b, size_t c) {
         return encodeInformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_STATUS, b, nullptr, c);
       },
       Hex("00 04 12 02 0A 00")},
      {"GET_COUNTER with key id",
       [](uint8_t* b, size_t c) {
         return encodeInformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_COUNTER, b,
                                              KeyId().data(), c);
       },
       Join({Hex("00 0E 12 0C 0A 0A 08 02 12 06 0A 04"), KeyId()})},
      {"present-key whitelist addition: 88 bytes, no counter, key id or signature",
       [add_payload](uint8_t* b, size_t c) {
         // The type is PRESENT_KEY, so a tag, counter 9 and key id are all passed, yet none is
         // written; 00 56 announces 86 bytes, 88 with the header.
         return encodeSignedMessageFrame(SIGNATURE_TYPE_PRESENT_KEY, add_payload.data(),
                                         add_payload.size(), Tag().data(), 9, b, KeyId().data(), c);
       },
       Join({Hex("00 56 0A 54 12 50"), add_payload, Hex("18 02")})},
      {"AES_GCM with tag, key id and counter",
       [](uint8_t* b, size_t c) {
         // AES_GCM with both a tag and a key id: signature, key id and counter follow the payload
         // in field-number order, and 00 20 announces 32 bytes.
         const Bytes p = Hex("10 01");
         return encodeSignedMessageFrame(SIGNATURE_TYPE_AES_GCM, p.data(), p.size(), Tag().data(),
                                         7, b, KeyId().data(), c);
       },
       Join({Hex("00 20 0A 1E 12 02 10 01 22 10"), Tag(), Hex("2A 04"), KeyId(), Hex("30 07")})},
      {"AES_GCM without key id: no counter, key id or signature",
       [](uint8_t* b, size_t c) {
         // Only the null key id differs from the case above, and it suppresses the tag and counter
         // as well.
         const Bytes p = Hex("10 01");
         return encodeSignedMessageFrame(SIGNATURE_TYPE_AES_GCM, p.data(), p.size(), Tag().data(),
                                         7, b, nullptr, c);
       },
       Hex("00 06 0A 04 12 02 10 01")},
      {"AES_GCM without tag: no counter, key id or signature",
       [](uint8_t* b, size_t c) {
         // Likewise, a null tag drops the key id and the counter along with it.
         const Bytes p = Hex("10 01");
         return encodeSignedMessageFrame(SIGNATURE_TYPE_AES_GCM, p.data(), p.size(), nullptr, 7, b,
                                         KeyId().data(), c);
       },
       Hex("00 06 0A 04 12 02 10 01")},
  };
}

TEST(FrameBuilderTest, WritesTheProtocolBytes) {
  // Each builder gets kWorkBufferSize bytes and must produce exactly the expected bytes, no more.
  for (const BuilderCase& c : BuilderCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Build(c.build)), ToHex(c.expected));
  }
}

// A message that does not fit yields 0 and the buffer stays as it was; one that just fits is
// written whole.
TEST(FrameBuilderTest, MessageLargerThanCapacityWritesNothing) {
  for (const BuilderCase& c : BuilderCases()) {
    SCOPED_TRACE(c.name);
    const size_t size = c.expected.size();
    // The capacities are 0, 1, one short and exact; for a 2-byte expectation, 1 and size - 1
    // coincide and simply repeat a check. The 8 spare 0xEE bytes catch writes beyond capacity.
    for (size_t capacity : {size_t{0}, size_t{1}, size - 1, size}) {
      SCOPED_TRACE(capacity);
      Bytes buffer(size + 8, 0xEE);
      const size_t written = c.build(buffer.data(), capacity);
      // A refusal must leave every byte unchanged, including those inside the capacity, so a
      // builder may not write partway and then give up.
      if (capacity < size) {
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(buffer, Filled(size + 8, 0xEE));
      } else {
        EXPECT_EQ(written, size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size)), c.expected);
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(size), buffer.end()), Filled(8, 0xEE));
      }
    }
  }
}

TEST(FrameBuilderTest, SignedFrameMayWrapAPayloadInItsOwnBuffer) {
  const Bytes key = PhoneKey();
  // The reference frame wraps a payload held in a separate buffer, so payload and output cannot
  // overlap.
  Bytes separate_payload(kWorkBufferSize);
  separate_payload.resize(
      encodeWhitelistAddKey(key.data(), key.size(), 30, separate_payload.data(), kWorkBufferSize));
  const Bytes expected = Build([&](uint8_t* b, size_t c) {
    return encodeSignedMessageFrame(SIGNATURE_TYPE_PRESENT_KEY, separate_payload.data(),
                                    separate_payload.size(), nullptr, 0, b, nullptr, c);
  });

  // Here the payload is written at the start of `work`, and the frame is then written into the
  // same array over the payload it reads; this relies on encodeSignedMessageFrame copying the
  // payload before writing anything.
  uint8_t work[kWorkBufferSize];
  const size_t payload_length =
      encodeWhitelistAddKey(key.data(), key.size(), 30, work, sizeof work);
  const size_t frame_length = encodeSignedMessageFrame(
      SIGNATURE_TYPE_PRESENT_KEY, work, payload_length, nullptr, 0, work, nullptr, sizeof work);
  // 88 is the 86-byte present-key message plus the 2-byte header, as in the present-key builder
  // case.
  EXPECT_EQ(frame_length, 88u);
  EXPECT_EQ(ToHex(Bytes(work, work + frame_length)), ToHex(expected));
}

// Builders' output parsed back the way the vehicle reads it.
ToZEBRANMessage ParseFrame(const Bytes& frame) {
  // Checks that the two header bytes, read high then low, equal the count of bytes after them
  // (e.g. 00 0E with 14 bytes following), then parses the rest as a ToZEBRANMessage.
  ToZEBRANMessage message;
  EXPECT_GE(frame.size(), 2u);
  EXPECT_EQ(size_t{frame[0]} * 256 + frame[1], frame.size() - 2);
  EXPECT_TRUE(ParseBytes(&message, frame, 2));
  return message;
}

TEST(FrameBuilderRoundTripTest, UnsignedPayloadsCarryTheirValues) {
  // Walks every RKE action from UNLOCK (0) to CLOSE_CHARGE_PORT (5); stepping through the range
  // works because the values are contiguous, which the enum test pins.
  for (int action = RKE_ACTION_UNLOCK; action <= RKE_ACTION_CLOSE_CHARGE_PORT; ++action) {
    SCOPED_TRACE(action);
    UnsignedMessage message;
    ASSERT_TRUE(ParseBytes(&message, Build([&](uint8_t* b, size_t c) {
      return encodeRKEAction(static_cast<RKEAction_E>(action), b, c);
    })));
    EXPECT_EQ(message.sub_message_case(), UnsignedMessage::kRKEAction);
    EXPECT_EQ(message.rkeaction(), action);
  }
  // The three levels NONE (0) to DRIVE (2), including NONE, whose empty response must still select
  // the authenticationResponse case.
  for (int level = AUTHENTICATION_LEVEL_NONE; level <= AUTHENTICATION_LEVEL_DRIVE; ++level) {
    SCOPED_TRACE(level);
    UnsignedMessage message;
    ASSERT_TRUE(ParseBytes(&message, Build([&](uint8_t* b, size_t c) {
      return encodeAuthenticationResponse(static_cast<AuthenticationLevel_E>(level), b, c);
    })));
    EXPECT_EQ(message.sub_message_case(), UnsignedMessage::kAuthenticationResponse);
    EXPECT_EQ(message.authenticationresponse().authenticationlevel(), level);
  }
  const Bytes key = PhoneKey();
  // Uses the full 65-byte key rather than the 3-byte one in the table case, and checks the removal
  // member of the whitelist oneof.
  UnsignedMessage removal;
  ASSERT_TRUE(ParseBytes(&removal, Build([&](uint8_t* b, size_t c) {
    return encodeWhitelistRemoveKey(key.data(), key.size(), b, c);
  })));
  EXPECT_EQ(removal.whitelistoperation().sub_message_case(),
            WhitelistOperation::kRemovePublicKeyFromWhitelist);
  EXPECT_EQ(removal.whitelistoperation().removepublickeyfromwhitelist().publickeyraw(),
            std::string(key.begin(), key.end()));
}

TEST(FrameBuilderRoundTripTest, WhitelistAdditionListsEachSetBitInOrder) {
  const Bytes key = PhoneKey();
  // Each mask with the permissions expected in ascending bit order: 30 is bits 1 to 4, 0x80000081
  // is bits 0, 7 and 31, and the all-ones mask lists all 32.
  const std::vector<std::pair<uint32_t, std::vector<int>>> kCases = {
      {0, {}},
      {30, {1, 2, 3, 4}},
      {0x80000081u, {0, 7, 31}},
      {0xFFFFFFFFu, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
  };
  for (const auto& [mask, expected] : kCases) {
    SCOPED_TRACE(mask);
    UnsignedMessage message;
    const Bytes payload = Build(
        [&, m = mask](uint8_t* b, size_t c) {
          return encodeWhitelistAddKey(key.data(), key.size(), m, b, c);
        },
        /*capacity=*/256);
    ASSERT_FALSE(payload.empty());
    ASSERT_TRUE(ParseBytes(&message, payload));
    const PermissionChange& change =
        message.whitelistoperation().addkeytowhitelistandaddpermissions();
    EXPECT_EQ(change.key().publickeyraw(), std::string(key.begin(), key.end()));
    EXPECT_EQ(std::vector<int>(change.permission().begin(), change.permission().end()), expected);
  }
}

TEST(FrameBuilderRoundTripTest, InformationRequestAttachesKeyIdOnlyToRequestsNamingAKey) {
  // Every request type is tried with and without a key id; names_key lists GET_TOKEN (1),
  // GET_COUNTER (2), GET_SESSION_DATA (4) and GET_WHITELIST_ENTRY_INFO (6), and only those with a
  // non-null key id may carry it.
  for (int type = INFORMATION_REQUEST_TYPE_GET_STATUS;
       type <= INFORMATION_REQUEST_TYPE_GET_VEHICLE_INFO; ++type) {
    for (const uint8_t* key_id : {static_cast<const uint8_t*>(nullptr), KeyId().data()}) {
      SCOPED_TRACE(testing::Message()
                   << "type " << type << (key_id ? " with" : " without") << " key id");
      const ToZEBRANMessage message = ParseFrame(Build([&](uint8_t* b, size_t c) {
        return encodeInformationRequestFrame(static_cast<InformationRequestType>(type), b, key_id,
                                             c);
      }));
      ASSERT_EQ(message.unsignedmessage().sub_message_case(), UnsignedMessage::kInformationRequest);
      const InformationRequest& request = message.unsignedmessage().informationrequest();
      EXPECT_EQ(request.informationrequesttype(), type);
      const bool names_key = type == 1 || type == 2 || type == 4 || type == 6;
      EXPECT_EQ(request.has_keyid(), names_key && key_id != nullptr);
      if (request.has_keyid()) {
        EXPECT_EQ(request.keyid().publickeysha1(), std::string(KeyId().begin(), KeyId().end()));
      }
    }
  }
}

TEST(FrameBuilderRoundTripTest, SignedFrameCarriesPayloadAndAuthentication) {
  const Bytes payload = Hex("10 04");
  // Counters from zero to the uint32 maximum, the longest varint a counter can take, must all come
  // back unchanged from the parsed frame.
  for (uint32_t counter : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(counter);
    const ToZEBRANMessage message = ParseFrame(Build([&](uint8_t* b, size_t c) {
      return encodeSignedMessageFrame(SIGNATURE_TYPE_AES_GCM, payload.data(), payload.size(),
                                      Tag().data(), counter, b, KeyId().data(), c);
    }));
    ASSERT_EQ(message.sub_message_case(), ToZEBRANMessage::kSignedMessage);
    const SignedMessage& s = message.signedmessage();
    EXPECT_EQ(s.protobufmessageasbytes(), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(s.signaturetype(), SIGNATURE_TYPE_AES_GCM);
    EXPECT_EQ(s.counter(), counter);
    EXPECT_EQ(s.keyid(), std::string(KeyId().begin(), KeyId().end()));
    EXPECT_EQ(s.signature(), std::string(Tag().begin(), Tag().end()));
    // The builders never set a token, so it must read back empty.
    EXPECT_TRUE(s.token().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Reassembly.

constexpr int kNone = -1;  // The chunk returns no message.

// One chunk fed to the reassembler, optionally after a Reset, with the oneof case expected back;
// 0, 1 and 2 mean not set, vehicleStatus and sessionInfo, since generated case values equal field
// numbers.
struct Step {
  Bytes chunk;
  int expected_case;  // kNone, or the FromZEBRANMessage case of the returned message.
  bool reset_first = false;
};

// logs_surplus says whether the surplus line appears at any step of the case; collecting_at_end is
// checked once, after the last step.
struct ReassemblyCase {
  const char* name;
  std::vector<Step> steps;
  bool logs_surplus = false;
  bool collecting_at_end = false;
};

// Turns a frame into steps that expect nothing until the last chunk, which expects final_case; the
// frame must be non-empty for back() to exist.
std::vector<Step> ChunkSteps(const Bytes& frame, size_t chunk_size, int final_case) {
  std::vector<Step> steps;
  for (const Bytes& chunk : SplitEvery(frame, chunk_size)) steps.push_back({chunk, kNone});
  steps.back().expected_case = final_case;
  return steps;
}

std::vector<ReassemblyCase> ReassemblyCases() {
  const Bytes locked = Hex("00 04 0A 02 10 01");  // vehicleStatus, locked.
  // MessageOfSize builds sessionInfo messages, so these frames are 32 bytes and 201 bytes, the
  // second at the 199-byte limit.
  const Bytes frame30 = FrameOf(MessageOfSize(30));
  const Bytes frame199 = FrameOf(MessageOfSize(199));
  std::vector<ReassemblyCase> cases;
  cases.push_back({"a frame in one chunk", {{locked, 1}}});
  // 201 bytes in 20-byte chunks: ten full chunks and a last one of a single byte, which completes
  // the frame.
  cases.push_back({"199 announced bytes are accepted", ChunkSteps(frame199, 20, 2)});
  // 00 C8 announces 200, one above kMaxReceivedMessageLength; the frame is refused together with
  // the rest of its chunk, and since logs_surplus stays false this drop does not write the surplus
  // line.
  cases.push_back({"200 announced bytes are dropped; the next chunk starts a frame",
                   {{Join({Hex("00 C8"), Filled(18, 0x0A)}), kNone}, {locked, 1}}});
  cases.push_back({"a 30-byte message as 20 + 12 bytes completes on the second chunk",
                   ChunkSteps(frame30, 20, 2)});
  cases.push_back({"a zero-length frame parses as an empty message", {{Hex("00 00"), 0}}});
  // The two announced bytes arrive whole but do not parse; the reassembler must still go idle so
  // the next chunk is read from its header.
  cases.push_back({"a frame that does not parse returns none and goes idle",
                   {{Hex("00 02 0A 05"), kNone}, {locked, 1}}});
  cases.push_back({"a reset drops the frame in progress",
                   {{Hex("00 10 0A 02"), kNone}, {locked, 1, /*reset_first=*/true}}});
  // Empty chunks before a frame, inside it and between its parts neither start nor finish a frame.
  cases.push_back({"empty chunks change nothing",
                   {{{}, kNone}, {Hex("00 04 0A"), kNone}, {{}, kNone}, {Hex("02 10 01"), 1}}});
  cases.push_back(
      {"a partial frame is still collecting", {{Hex("00 04 0A 02"), kNone}}, false, true});
  // Bytes beyond the announced length are dropped, so the frame parses as announced.
  cases.push_back({"a whole frame and 3 bytes more", {{Join({locked, Hex("AA BB CC")}), 1}}, true});
  // A zero-length frame is complete on its header alone, so even the single AA after it counts as
  // surplus.
  cases.push_back({"a zero-length frame with trailing bytes", {{Hex("00 00 AA"), 0}}, true});
  // The first 192 bytes leave 9 of the 201 still to come; the second chunk brings them plus 11
  // more, which are dropped.
  cases.push_back({"a chunk running past the payload completes the announced frame",
                   {{Bytes(frame199.begin(), frame199.begin() + 192), kNone},
                    {Join({Bytes(frame199.begin() + 192, frame199.end()), Filled(11, 0xAA)}), 2}},
                   true});
  // The 300 surplus bytes exceed kReceivePayloadCapacity; the second step shows the next frame
  // still parses normally.
  cases.push_back({"a chunk far longer than the payload",
                   {{Join({locked, Filled(300, 0x0A)}), 1}, {locked, 1}},
                   true});
  // The length header may arrive alone or split.
  cases.push_back({"a first chunk of just the two length bytes starts collecting",
                   {{Hex("00 04"), kNone}, {Hex("0A 02 10 01"), 1}}});
  // The single 00 is kept as the high half of the length, and the next chunk's 04 completes it as
  // 4.
  cases.push_back({"a one-byte first chunk holds half of the length",
                   {{Hex("00"), kNone}, {Hex("04 0A 02 10 01"), 1}}});
  // Six one-byte chunks: two header bytes, then four message bytes, completing on the sixth.
  cases.push_back({"a frame fed one byte at a time", ChunkSteps(locked, 1, 1)});
  cases.push_back({"a lone length byte is still collecting", {{Hex("00"), kNone}}, false, true});
  // Without the Reset, the stored 00 and the next chunk's 00 would form a length of 0 and yield an
  // empty message instead of the locked status.
  cases.push_back({"a reset drops half a length header",
                   {{Hex("00"), kNone}, {locked, 1, /*reset_first=*/true}}});
  return cases;
}

TEST(FrameReassemblyTest, Cases) {
  // Each case gets its own LogCapture and reassembler, so no state or log line carries over
  // between cases.
  for (const ReassemblyCase& c : ReassemblyCases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FrameReassembler reassembler;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "chunk " << i << ": " << ToHex(c.steps[i].chunk));
      if (c.steps[i].reset_first) reassembler.Reset();
      const FromZEBRANMessage* message =
          reassembler.AppendChunk(c.steps[i].chunk.data(), c.steps[i].chunk.size());
      if (c.steps[i].expected_case == kNone) {
        EXPECT_EQ(message, nullptr);
      } else {
        // A returned message must be the reassembler's own message(), the object that the next
        // completed frame overwrites.
        ASSERT_EQ(message, &reassembler.message());
        EXPECT_EQ(message->sub_message_case(), c.steps[i].expected_case);
      }
    }
    EXPECT_EQ(log.Contains(kSurplusLog), c.logs_surplus);
    EXPECT_EQ(reassembler.collecting(), c.collecting_at_end);
  }
}

// Nine bytes with header 00 04: the four announced bytes are parsed and 9 - 2 - 4 = 3 are dropped,
// which the log line reports along with the announced length.
TEST(FrameReassemblyTest, ParsesExactlyTheAnnouncedBytes) {
  FrameReassembler reassembler;
  LogCapture log;
  // A session frame followed by bytes that would turn the session into a whitelist answer.
  const Bytes chunk = Hex("00 04 12 02 10 07 82 01 00");
  const FromZEBRANMessage* message = reassembler.AppendChunk(chunk.data(), chunk.size());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->sub_message_case(), FromZEBRANMessage::kSessionInfo);
  EXPECT_EQ(message->sessioninfo().counter(), 7u);
  EXPECT_TRUE(log.Contains("[FrameCodec] Dropped 3 bytes beyond the announced frame length 4"));
}

TEST(FrameReassemblyTest, TracksCountsInTheReceiveBuffer) {
  FrameReassembler reassembler;
  const Bytes header = Hex("00 05");
  // A chunk of only the header sets expectedLength at once, with nothing yet received.
  reassembler.AppendChunk(header.data(), header.size());
  EXPECT_EQ(reassembler.buffer().expectedLength, 5u);
  EXPECT_EQ(reassembler.buffer().receivedLength, 0);
  const Bytes body = Hex("12 03 0A");
  reassembler.AppendChunk(body.data(), body.size());
  EXPECT_EQ(reassembler.buffer().receivedLength, 3);
  EXPECT_EQ(Bytes(reassembler.buffer().payload, reassembler.buffer().payload + 3), body);

  // Reset clears both counts and zeroes the whole payload array, not just the bytes that were
  // used.
  reassembler.Reset();
  EXPECT_EQ(reassembler.buffer().receivedLength, 0);
  EXPECT_EQ(reassembler.buffer().expectedLength, 0u);
  EXPECT_EQ(Bytes(std::begin(reassembler.buffer().payload), std::end(reassembler.buffer().payload)),
            Filled(kReceivePayloadCapacity, 0));
}

// Byte surgery on one written frame of some depth.
class FrameSurgeryTest : public testing::Test {
 protected:
  const FromZEBRANMessage* Feed(const Bytes& chunk) {
    return reassembler_.AppendChunk(chunk.data(), chunk.size());
  }
  // Compares reserializations, so any field that was lost or changed shows up as a hex difference.
  void ExpectOriginal(const FromZEBRANMessage* message) {
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(ToHex(Serialized(*message)), ToHex(Serialized(original_)));
  }

  // Declared before frame_, so it is initialized first and FrameOf serializes the built message;
  // in the opposite order frame_ would read an unconstructed member.
  const FromZEBRANMessage original_ = WhitelistEntryMessage();
  const Bytes frame_ = FrameOf(original_);
  // A single reassembler serves the whole test body, so each check relies on the previous feeds
  // having left it idle.
  FrameReassembler reassembler_;
};

// Split 0 feeds an empty first chunk; every other split cuts the header or the message somewhere,
// and only the second part may complete the frame.
TEST_F(FrameSurgeryTest, SplitAtAnyPointCompletesOnTheLastChunk) {
  for (size_t split = 0; split < frame_.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(Feed(Bytes(frame_.begin(), frame_.begin() + static_cast<long>(split))), nullptr);
    ExpectOriginal(Feed(Bytes(frame_.begin() + static_cast<long>(split), frame_.end())));
  }
  // Every chunk size from 1 up to the whole frame; only the last chunk may return a message.
  for (size_t chunk_size = 1; chunk_size <= frame_.size(); ++chunk_size) {
    SCOPED_TRACE(testing::Message() << "chunks of " << chunk_size);
    std::vector<Bytes> chunks = SplitEvery(frame_, chunk_size);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(Feed(chunks[i]), nullptr);
    ExpectOriginal(Feed(chunks.back()));
  }
}

TEST_F(FrameSurgeryTest, TruncatedFrameNeverCompletesAndResetRecovers) {
  // Every strict prefix, from a single header byte to one byte short, leaves the reassembler
  // collecting until Reset clears it.
  for (size_t length = 1; length < frame_.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Feed(Bytes(frame_.begin(), frame_.begin() + static_cast<long>(length))), nullptr);
    EXPECT_TRUE(reassembler_.collecting());
    reassembler_.Reset();
    ExpectOriginal(Feed(frame_));
  }
}

TEST_F(FrameSurgeryTest, FlippedMessageByteNeverDesynchronisesTheFraming) {
  // Starts after the header so the announced length stays right; a flipped byte may break the
  // parse, but the frame must still be consumed whole.
  for (size_t position = kFrameHeaderLength; position < frame_.size(); ++position) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << position << " ^ " << int{mask});
      Bytes flipped = frame_;
      flipped[position] ^= mask;
      Feed(flipped);  // May or may not parse.
      EXPECT_FALSE(reassembler_.collecting());
      // The untouched frame then parses, which shows the flipped one left no bytes behind.
      ExpectOriginal(Feed(frame_));
    }
  }
}

TEST_F(FrameSurgeryTest, OverAnnouncedFrameWaitsForTheAnnouncedBytes) {
  Bytes over = frame_;
  // Raises the low length byte by 3, so after the whole frame arrives three announced bytes are
  // still missing.
  over[1] = static_cast<uint8_t>(over[1] + 3);
  EXPECT_EQ(Feed(over), nullptr);
  EXPECT_TRUE(reassembler_.collecting());
  ExpectOriginal(Feed(Hex("8A 01 00")));  // The same member, empty: merges as no change.

  // A header of 200, above the 199 limit, is refused at once: nothing is collected, and the next
  // feed starts cleanly.
  Bytes too_long = frame_;
  too_long[0] = 0x00;
  too_long[1] = 0xC8;  // 200.
  EXPECT_EQ(Feed(too_long), nullptr);
  EXPECT_FALSE(reassembler_.collecting());
  ExpectOriginal(Feed(frame_));
}

TEST_F(FrameSurgeryTest, UnderAnnouncedFrameCompletesEarlyAndDropsTheRest) {
  // The announced length shrinks by 1, 5 and 40, so that many bytes at the end become surplus and
  // the log line names the count.
  for (uint8_t shortfall : {1, 5, 40}) {
    SCOPED_TRACE(int{shortfall});
    LogCapture log;
    Bytes under = frame_;
    under[1] = static_cast<uint8_t>(under[1] - shortfall);
    Feed(under);  // The prefix may or may not parse.
    EXPECT_FALSE(reassembler_.collecting());
    EXPECT_TRUE(log.Contains(platform::foundation::StringPrintf("Dropped %d bytes", shortfall)));
    ExpectOriginal(Feed(frame_));
  }
}

// A chunk holding two frames returns the first; the whole second frame counts as surplus, so the
// reassembler ends idle instead of holding it.
TEST_F(FrameSurgeryTest, JoinedFramesYieldTheFirstAndDropTheSecond) {
  LogCapture log;
  const Bytes locked = Hex("00 04 0A 02 10 01");
  const FromZEBRANMessage* message = Feed(Join({locked, frame_}));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->sub_message_case(), FromZEBRANMessage::kVehicleStatus);
  EXPECT_TRUE(log.Contains(kSurplusLog));
  EXPECT_FALSE(reassembler_.collecting());
  ExpectOriginal(Feed(frame_));
}

// The process-wide reassembly behind the free functions.
TEST(ProcessReassemblyTest, ReturnsTheOneReceivedMessage) {
  // The process-wide reassembler persists across tests, so it is reset before use and again at the
  // end.
  resetReceiveBuffer();
  const Bytes partial = Hex("00 04 0A");
  EXPECT_EQ(appendReceivedChunk(partial.data(), static_cast<uint32_t>(partial.size())), nullptr);
  // Drops the partial frame so the locked frame's first bytes are read as a header.
  resetReceiveBuffer();
  const Bytes locked = Hex("00 04 0A 02 10 01");
  const FromZEBRANMessage* message =
      appendReceivedChunk(locked.data(), static_cast<uint32_t>(locked.size()));
  ASSERT_EQ(message, &receivedMessage());
  EXPECT_EQ(message->vehiclestatus().vehiclelockstate(), VEHICLELOCKSTATE_LOCKED);

  const Bytes empty = Hex("00 00");
  // An empty frame completes and returns the same address, overwriting the locked status, so
  // anyone holding the earlier pointer now sees the empty message.
  EXPECT_EQ(appendReceivedChunk(empty.data(), static_cast<uint32_t>(empty.size())), message);
  EXPECT_EQ(receivedMessage().sub_message_case(), FromZEBRANMessage::SUB_MESSAGE_NOT_SET);
  resetReceiveBuffer();
}

}  // namespace
