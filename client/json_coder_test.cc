/*
 * Tests that the keyed JSON encoder and decoder write and read the shapes the header promises.
 * Probe is a KeyedCoding whose class name and fields come from a test lambda, so each encoder case
 * drives the KeyedEncoder interface directly. Recorder objects, built by the factory from
 * RecorderClass, keep whatever the decoder returns for chosen keys. Encoder results are parsed
 * back and compared as JSON trees, so key order and spacing never matter. Decoder inputs put the
 * object under the key "recorder", which capitalizes to the listed "Recorder" class, and several
 * tests capture the log to check its error lines.
 */
#include "client/json_coder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/shared_vehicle_data.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace {

using platform::foundation::Json;
using platform::foundation::ParseJson;
using namespace std::chrono_literals;

// An object that writes whatever fields the test gives it.
class Probe : public KeyedCoding {
 public:
  // With no encode lambda the probe writes no fields, so a nested one comes out as just its
  // "@class".
  explicit Probe(std::string name = "Probe", std::function<void(KeyedEncoder&)> encode = nullptr)
      : name_(std::move(name)), encode_(std::move(encode)) {}
  std::string ClassName() const override { return name_; }
  void encodeWithCoder(KeyedEncoder& coder) const override {
    // An empty std::function would throw if called, so a probe without a lambda simply writes
    // nothing.
    if (encode_) encode_(coder);
  }

 private:
  std::string name_;
  std::function<void(KeyedEncoder&)> encode_;
};

// A decoded object that keeps the fields it was asked to read.
class Recorder : public KeyedCoding {
 public:
  std::string ClassName() const override { return "Recorder"; }
  void encodeWithCoder(KeyedEncoder&) const override {}
  std::map<std::string, CodingValue> fields;
};

// Builds one class-list entry whose factory reads each listed key through decodeObjectForKey while
// the decoder sits on that object's fields; keys that are not listed are never read, so the
// scalar-reader test can pass an empty list.
KeyedCodingClasses::value_type RecorderClass(std::string name, std::vector<std::string> keys) {
  return {std::move(name),
          [keys = std::move(keys)](KeyedDecoder& coder) -> std::shared_ptr<KeyedCoding> {
            auto recorder = std::make_shared<Recorder>();
            for (const auto& key : keys) recorder->fields[key] = coder.decodeObjectForKey(key);
            return recorder;
          }};
}

CodingValue::Date Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  // C++20 calendar types turn civil UTC fields into a time point; Utc(1969, 12, 31, 23, 59, 30) is
  // 30 seconds before the epoch.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// EXPECT_TRUE marks a missing text as a failure, and the default Json returned then keeps later
// comparisons from crashing.
Json Parsed(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  return text ? ParseJson(*text).value_or(Json()) : Json();
}

// Wrapped in shared_ptr because CodingValue::FromObject is handed shared pointers in these tests.
std::shared_ptr<SharedVehicleData> Snapshot(Json data) {
  return std::make_shared<SharedVehicleData>(
      SharedVehicleData::initWithSharedDataObject(std::move(data)));
}

// "URL" becomes "uRL": only the first character changes. A leading digit and the empty text pass
// through both helpers unchanged.
TEST(NSStringAdditionsTest, ChangesOnlyTheFirstCharacter) {
  struct Case {
    const char* in;
    const char* camel;
    const char* capitalized;
  } cases[] = {{"SharedVehicleData", "sharedVehicleData", "SharedVehicleData"},
               {"sharedVehicleData", "sharedVehicleData", "SharedVehicleData"},
               {"URL", "uRL", "URL"},
               {"x", "x", "X"},
               {"", "", ""},
               {"1abc", "1abc", "1abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NSStringAdditions::camelcaseString(c.in), c.camel);
    EXPECT_EQ(NSStringAdditions::capitalizeFirstLetterString(c.in), c.capitalized);
  }
}

TEST(JSONEncoderTest, SnapshotIsWrittenUnderItsClassKeyWithItsDictionaryUnchanged) {
  Json data = {{"id", "42"},
               {"data_update_error", nullptr},
               {"vehicle_data", {{"vin", "V1"}, {"charge_state", nullptr}}}};
  auto snapshot = SharedVehicleData::initWithSharedDataObject(data);
  Json written = Parsed(JSONEncoder::JSONValueOfObject(snapshot));
  // The root is keyed by the camelCase class name, and the snapshot's whole dictionary, nulls
  // included, is written as its single field "shared_data".
  EXPECT_EQ(written, (Json{{"sharedVehicleData", {{"shared_data", data}}}}));
}

// Where encodeObject:forKey: and the scalar writers put a field, by value.
TEST(JSONEncoderTest, PlacementTable) {
  auto first = Snapshot({{"id", "1"}});
  auto second = Snapshot({{"id", "2"}});
  // A nested snapshot carries "@class" beside its fields instead of being keyed by its class name
  // the way the root is.
  Json first_encoded = {{"shared_data", {{"id", "1"}}}, {"@class", "SharedVehicleData"}};
  Json second_encoded = {{"shared_data", {{"id", "2"}}}, {"@class", "SharedVehicleData"}};
  auto nested = std::make_shared<Probe>("Wheel", [](KeyedEncoder& c) { c.encodeInt(17, "size"); });

  struct Case {
    const char* name;
    std::function<void(KeyedEncoder&)> write;
    std::optional<Json> expected;  // nullopt: no key
  };
  // Among these cases, 0.1f is expected to equal Json(0.1), so a float is written in its shortest
  // decimal form rather than as the widened double. Empty arrays, empty sets and a missing text
  // drop the key just as a missing value does.
  const std::vector<Case> cases = {
      {"no value", [](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::None(), "f"); },
       std::nullopt},
      {"empty array",
       [](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::FromArray({}), "f"); },
       std::nullopt},
      {"empty JSON array",
       [](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::FromJson(Json::array()), "f"); },
       std::nullopt},
      {"empty set", [](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::FromSet({}), "f"); },
       std::nullopt},
      {"array of texts",
       [](KeyedEncoder& c) {
         // Texts in an array are written as a plain JSON array with no wrapper.
         c.encodeObjectForKey(
             CodingValue::FromArray({CodingValue::FromJson("a"), CodingValue::FromJson("b")}), "f");
       },
       Json::array({"a", "b"})},
      {"JSON object with null",
       [](KeyedEncoder& c) {
         // A null inside a JSON value is kept, whereas a missing value at field level drops the
         // key.
         c.encodeObjectForKey(CodingValue::FromJson({{"a", nullptr}}), "f");
       },
       Json{{"a", nullptr}}},
      {"array of two snapshots",
       [&](KeyedEncoder& c) {
         // Two objects of one class share a single wrapper: [{"sharedVehicleData": [first,
         // second]}], each member still carrying its "@class".
         c.encodeObjectForKey(CodingValue::FromArray({CodingValue::FromObject(first),
                                                      CodingValue::FromObject(second)}),
                              "f");
       },
       Json::array({{{"sharedVehicleData", Json::array({first_encoded, second_encoded})}}})},
      {"set of one snapshot",
       [&](KeyedEncoder& c) {
         // A set of objects is wrapped exactly as an array is.
         c.encodeObjectForKey(CodingValue::FromSet({CodingValue::FromObject(first)}), "f");
       },
       Json::array({{{"sharedVehicleData", Json::array({first_encoded})}}})},
      {"array led by a text is not wrapped",
       [&](KeyedEncoder& c) {
         // The first member decides: a text first means no wrapper, and the object after it is
         // written in its nested "@class" form.
         c.encodeObjectForKey(
             CodingValue::FromArray({CodingValue::FromJson("a"), CodingValue::FromObject(first)}),
             "f");
       },
       Json::array({"a", first_encoded})},
      {"array of platform-named objects is not wrapped",
       [](KeyedEncoder& c) {
         // An array holding an object of class "NSThing" is written bare, with no class-keyed
         // wrapper.
         c.encodeObjectForKey(
             CodingValue::FromArray({CodingValue::FromObject(std::make_shared<Probe>("NSThing"))}),
             "f");
       },
       Json::array({{{"@class", "NSThing"}}})},
      {"nested object",
       [&](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::FromObject(nested), "f"); },
       Json{{"size", 17}, {"@class", "Wheel"}}},
      {"3 bytes",
       [](KeyedEncoder& c) {
         // Three bytes fill one whole base64 group, so the text has no "=" padding, while a single
         // byte is padded with "==".
         c.encodeObjectForKey(CodingValue::FromBytes(std::string("\x00\x01\x02", 3)), "f");
       },
       Json("AAEC")},
      {"1 byte", [](KeyedEncoder& c) { c.encodeObjectForKey(CodingValue::FromBytes("\x01"), "f"); },
       Json("AQ==")},
      {"date",
       [](KeyedEncoder& c) {
         // Seconds are dropped: 14:05:59 is written as 14:05:00.
         c.encodeObjectForKey(CodingValue::FromDate(Utc(2017, 3, 1, 14, 5, 59)), "f");
       },
       Json("2017-03-01 14:05:00 GMT")},
      {"date before 1970",
       [](KeyedEncoder& c) {
         // Before 1970 the minute still goes to the earlier one, 23:59, and is not rounded toward
         // the epoch.
         c.encodeObjectForKey(CodingValue::FromDate(Utc(1969, 12, 31, 23, 59, 30)), "f");
       },
       Json("1969-12-31 23:59:00 GMT")},
      {"no text", [](KeyedEncoder& c) { c.encodeString(std::nullopt, "f"); }, std::nullopt},
      {"text", [](KeyedEncoder& c) { c.encodeString("t", "f"); }, Json("t")},
      {"bool", [](KeyedEncoder& c) { c.encodeBool(true, "f"); }, Json(true)},
      {"int", [](KeyedEncoder& c) { c.encodeInt(-5, "f"); }, Json(-5)},
      {"int64", [](KeyedEncoder& c) { c.encodeInt64(int64_t{1} << 40, "f"); },
       Json(int64_t{1} << 40)},
      {"float keeps its short form", [](KeyedEncoder& c) { c.encodeFloat(0.1f, "f"); }, Json(0.1)},
      {"double", [](KeyedEncoder& c) { c.encodeDouble(2.5, "f"); }, Json(2.5)},
  };
  // Each case runs under a fresh "Root" probe, and only the fields inside "root" are compared; an
  // expected of nullopt means the key must be absent, leaving {}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe root("Root", c.write);
    Json fields = Parsed(JSONEncoder::JSONValueOfObject(root))["root"];
    if (c.expected) {
      EXPECT_EQ(fields, (Json{{"f", *c.expected}}));
    } else {
      EXPECT_EQ(fields, Json::object());
    }
  }
}

// Suppression is keyed by the pair of key and class: "secret" vanishes inside Inner, yet the Root
// probe still writes it.
TEST(JSONEncoderTest, SuppressedKeysAreSkippedOnlyForTheirClass) {
  auto inner = std::make_shared<Probe>("Inner", [](KeyedEncoder& c) {
    c.encodeString("x", "secret");
    c.encodeInt(1, "kept");
  });
  Probe root("Root", [&](KeyedEncoder& c) {
    c.encodeString("y", "secret");
    c.encodeObjectForKey(CodingValue::FromObject(inner), "inner");
  });
  auto encoder = JSONEncoder::encoder();
  // Registered before encodeObject, because keys are checked while each field is being written.
  encoder->suppressKey("secret", "Inner");
  encoder->encodeObject(root);
  EXPECT_EQ(Parsed(encoder->json()),
            (Json{{"root", {{"secret", "y"}, {"inner", {{"kept", 1}, {"@class", "Inner"}}}}}}));
}

// A cycle of any length, including one that passes through an array, makes the whole result
// nullopt and fills in the error.
TEST(JSONEncoderTest, CircularReferenceIsAnErrorResult) {
  // Each node writes its successor as the field "next" (held weakly: the test owns the nodes).
  struct Node : KeyedCoding {
    std::string ClassName() const override { return "Node"; }
    void encodeWithCoder(KeyedEncoder& coder) const override {
      // With in_array set, the successor sits inside a one-member array under "items", so the
      // cycle passes through a collection on the stack.
      if (in_array) {
        coder.encodeObjectForKey(CodingValue::FromArray({CodingValue::FromObject(next.lock())}),
                                 "items");
      } else {
        coder.encodeObjectForKey(CodingValue::FromObject(next.lock()), "next");
      }
    }
    std::weak_ptr<KeyedCoding> next;
    bool in_array = false;
  };
  struct Case {
    const char* name;
    int length;
    bool in_array;
  } cases[] = {
      {"self", 1, false}, {"through another object", 3, false}, {"through an array", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Node>> ring;
    for (int i = 0; i < c.length; ++i) ring.push_back(std::make_shared<Node>());
    for (int i = 0; i < c.length; ++i) {
      // The modulo closes the ring: a length of 1 points the node at itself, and a length of 3
      // links 0→1→2→0.
      ring[i]->next = ring[(i + 1) % c.length];
      ring[i]->in_array = c.in_array;
    }
    JSONEncoder::Error error;
    EXPECT_FALSE(JSONEncoder::JSONValueOfObject(*ring[0], &error).has_value());
    EXPECT_EQ(error.name, "Circular Reference Not Allowed");
    // The object description is not fixed, so only the reason's prefix (rfind at position 0) and
    // its trailing space are checked.
    EXPECT_EQ(error.reason.rfind("Found circular reference for <", 0), 0u) << error.reason;
    EXPECT_EQ(error.reason.back(), ' ');
  }
}

// The same snapshot written under two keys is no cycle: each write finishes before the next
// begins, so both fields come out equal.
TEST(JSONEncoderTest, TheSameObjectTwiceSideBySideIsNoCycle) {
  auto shared = Snapshot({{"id", "7"}});
  Probe root("Root", [&](KeyedEncoder& c) {
    c.encodeObjectForKey(CodingValue::FromObject(shared), "a");
    c.encodeObjectForKey(CodingValue::FromObject(shared), "b");
  });
  Json fields = Parsed(JSONEncoder::JSONValueOfObject(root))["root"];
  EXPECT_EQ(fields["a"], fields["b"]);
}

TEST(JSONEncoderTest, ValuesJsonCannotHoldGiveNoText) {
  // NaN and infinity have no JSON form, so the whole result is nullopt.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Probe root("Root", [bad](KeyedEncoder& c) { c.encodeDouble(bad, "f"); });
    JSONEncoder::Error error;
    EXPECT_FALSE(JSONEncoder::JSONValueOfObject(root, &error).has_value());
  }
  // These text bytes are not valid UTF-8, so serializing fails as well.
  Probe bad_text("Root", [](KeyedEncoder& c) { c.encodeString("\xff\xfe", "f"); });
  EXPECT_FALSE(JSONEncoder::JSONValueOfObject(bad_text).has_value());
}

// ---- Decoder ----

TEST(JSONDecoderTest, SnapshotTextReadsBackAsASnapshotWithoutItsDictionary) {
  auto snapshot =
      SharedVehicleData::initWithSharedDataObject({{"id", "1"}, {"vehicle_data", {{"vin", "V"}}}});
  auto text = JSONEncoder::JSONValueOfObject(snapshot);
  ASSERT_TRUE(text);
  // Only the listed snapshot class can be rebuilt from the text.
  CodingValue decoded = JSONDecoder::decodeWithData(*text, {SharedVehicleData::CodingClass()});
  ASSERT_EQ(decoded.kind, CodingValue::Kind::kObject);
  auto read = std::dynamic_pointer_cast<SharedVehicleData>(decoded.object);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->data()->is_null());  // a plain dictionary field decodes as none
  // The id inside the dictionary does not come back either; the decoded snapshot reports "0".
  EXPECT_EQ(read->vehicleID(), "0");
}

// The type may be named by the capitalized root key or by "@class", and only listed names build an
// object. "@resolves-to" is not what picks the type, and a root that is an array, an empty object
// or a number gives none.
TEST(JSONDecoderTest, MakesOnlyListedTypes) {
  const KeyedCodingClasses classes = {RecorderClass("Recorder", {"v"})};
  struct Case {
    const char* name;
    const char* input;
    bool makes_recorder;
  } cases[] = {
      {"root key names a listed type", R"({"recorder": {"v": 1}})", true},
      {"root key names an unlisted type", R"({"evil": {"v": 1}})", false},
      {"@class names a listed type", R"({"x": {"@class": "Recorder", "v": 1}})", true},
      {"@class names an unlisted type", R"({"x": {"@class": "Evil", "v": 1}})", false},
      {"@resolves-to names an unlisted type, @class a listed one",
       R"({"x": {"@class": "Recorder", "@resolves-to": "Evil"}})", true},
      {"root is an array", R"([{"recorder": {}}])", false},
      {"root is empty", R"({})", false},
      {"root is a number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodingValue decoded = JSONDecoder::decodeWithData(c.input, classes);
    EXPECT_EQ(decoded.kind == CodingValue::Kind::kObject, c.makes_recorder);
  }
}

TEST(JSONDecoderTest, AliasPicksTheListedType) {
  auto decoder =
      JSONDecoder::initWithResponse(R"({"car": {"v": "x"}})", {RecorderClass("Recorder", {"v"})});
  ASSERT_NE(decoder, nullptr);
  // "car" would capitalize to "Car", which is not listed; the alias, set before decodeObject, maps
  // it to Recorder.
  decoder->addAlias("car", "Recorder");
  CodingValue decoded = decoder->decodeObject();
  ASSERT_EQ(decoded.kind, CodingValue::Kind::kObject);
  auto recorder = std::dynamic_pointer_cast<Recorder>(decoded.object);
  EXPECT_EQ(recorder->fields["v"], CodingValue::FromJson("x"));
}

// Each failure logs one "Error " line without echoing the input, so the "secret" in the truncated
// text never reaches the log; 1e400 is out of the double range and counts as not JSON.
TEST(JSONDecoderTest, NotJsonGivesNoneAndALogLineWithoutTheInput) {
  platform::foundation::LogCapture log;
  EXPECT_TRUE(JSONDecoder::decodeWithData("{\"secret\": ", {}).is_none());
  EXPECT_EQ(JSONDecoder::initWithResponse("nope", {}), nullptr);
  EXPECT_EQ(JSONDecoder::initWithResponse("{\"a\": 1e400}", {}), nullptr);  // out of range
  ASSERT_EQ(log.Count("Error "), 3u);
  EXPECT_FALSE(log.Contains("secret"));
}

TEST(JSONDecoderTest, NestingBeyondTheLimitIsRefusedBeforeDecoding) {
  const int limit = platform::foundation::kMaxJsonNesting;
  // {"recorder": {"v": [[...]]}}: the object levels count, as do the arrays.
  auto nested = [](int depth) {
    // Depth counts the two object levels plus the brackets: nested(5) is {"recorder": {"v":
    // [[[]]]}}, two objects and three arrays.
    return R"({"recorder": {"v": )" + std::string(static_cast<size_t>(depth - 2), '[') +
           std::string(static_cast<size_t>(depth - 2), ']') + "}}";
  };
  const KeyedCodingClasses classes = {RecorderClass("Recorder", {"v"})};
  platform::foundation::LogCapture log;
  EXPECT_EQ(JSONDecoder::decodeWithData(nested(limit), classes).kind, CodingValue::Kind::kObject);
  EXPECT_EQ(log.Count("Error "), 0u);
  EXPECT_TRUE(JSONDecoder::decodeWithData(nested(limit + 1), classes).is_none());
  // Far deeper than any stack would take, in brackets a parser never sees closed.
  EXPECT_EQ(JSONDecoder::initWithResponse(std::string(1000000, '['), classes), nullptr);
  // The unclosed brackets are reported as the depth error and not as a syntax error, so the limit
  // is applied while reading, before the end of input is reached.
  EXPECT_EQ(log.Count("JSON nests deeper than 512 levels."), 2u);
}

// Texts decode as bytes only when they end in "=" and are valid base64: "AAEC" stays text, and so
// does "a=b=". Texts in the encoder's date form become dates, with an offset applied (14:05
// GMT+01:00 is 13:05 UTC), while an impossible day such as February 30 stays text.
TEST(JSONDecoderTest, FieldValuesTable) {
  struct Case {
    const char* name;
    Json field;
    CodingValue expected;
  };
  // sql-time lands on 1970-01-01, and a fraction such as ".0" is accepted; an unparsable or
  // missing "$" gives none. Null array members are dropped, so three inputs yield two members. A
  // plain object inside an array is kept as JSON, but under a field whose key names no type it
  // decodes as none.
  const std::vector<Case> cases = {
      {"number", 5, CodingValue::FromJson(5)},
      {"boolean", true, CodingValue::FromJson(true)},
      {"text", "hello", CodingValue::FromJson("hello")},
      {"empty text", "", CodingValue::FromJson("")},
      {"1 byte", "AQ==", CodingValue::FromBytes("\x01")},
      {"2 bytes", "AQI=", CodingValue::FromBytes("\x01\x02")},
      {"3 bytes read back as text", "AAEC", CodingValue::FromJson("AAEC")},
      {"not base64 but ends in =", "a=b=", CodingValue::FromJson("a=b=")},
      {"minute date", "2017-03-01 14:05:00 GMT", CodingValue::FromDate(Utc(2017, 3, 1, 14, 5, 0))},
      {"minute date with offset", "2017-03-01 14:05:00 GMT+01:00",
       CodingValue::FromDate(Utc(2017, 3, 1, 13, 5, 0))},
      {"not a date", "2017-02-30 14:05:00 GMT", CodingValue::FromJson("2017-02-30 14:05:00 GMT")},
      {"sql-timestamp",
       {{"@class", "sql-timestamp"}, {"$", "2017-03-01 14:05:09.0"}},
       CodingValue::FromDate(Utc(2017, 3, 1, 14, 5, 9))},
      {"sql-date",
       {{"@class", "sql-date"}, {"$", "2017-03-01"}},
       CodingValue::FromDate(Utc(2017, 3, 1, 0, 0, 0))},
      {"sql-time",
       {{"@class", "sql-time"}, {"$", "14:05:09"}},
       CodingValue::FromDate(Utc(1970, 1, 1, 14, 5, 9))},
      {"sql-timestamp unparsable",
       {{"@class", "sql-timestamp"}, {"$", "yesterday"}},
       CodingValue::None()},
      {"sql-date without $", {{"@class", "sql-date"}}, CodingValue::None()},
      {"null", nullptr, CodingValue::None()},
      {"object under a key that names no type", {{"a", 1}, {"b", 2}}, CodingValue::None()},
      {"array of numbers", Json::array({1, "AQ==", nullptr}),
       CodingValue::FromArray({CodingValue::FromJson(1), CodingValue::FromBytes("\x01")})},
      {"empty array", Json::array(), CodingValue::FromArray({})},
      {"array of plain objects", Json::array({{{"a", 1}, {"b", 2}}}),
       CodingValue::FromArray({CodingValue::FromJson({{"a", 1}, {"b", 2}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is nested under "recorder" so the listed Recorder is built and reads "f".
    Json input = {{"recorder", {{"f", c.field}}}};
    CodingValue decoded =
        JSONDecoder::decodeWithData(input.dump(), {RecorderClass("Recorder", {"f"})});
    ASSERT_EQ(decoded.kind, CodingValue::Kind::kObject);
    auto recorder = std::dynamic_pointer_cast<Recorder>(decoded.object);
    EXPECT_EQ(recorder->fields["f"], c.expected);
  }
}

TEST(JSONDecoderTest, EncodedArrayOfSnapshotsReadsBackAsObjects) {
  auto first = Snapshot({{"id", "1"}});
  auto second = Snapshot({{"id", "2"}});
  Probe garage("Garage", [&](KeyedEncoder& c) {
    c.encodeObjectForKey(
        CodingValue::FromArray({CodingValue::FromObject(first), CodingValue::FromObject(second)}),
        "vehicles");
  });
  auto text = JSONEncoder::JSONValueOfObject(garage);
  ASSERT_TRUE(text);
  platform::foundation::LogCapture log;
  // The encoder wrote [{"sharedVehicleData": [...]}]; the wrapper key capitalizes to the listed
  // SharedVehicleData, so each member is rebuilt as a snapshot.
  CodingValue decoded = JSONDecoder::decodeWithData(
      *text, {RecorderClass("Garage", {"vehicles"}), SharedVehicleData::CodingClass()});
  ASSERT_EQ(decoded.kind, CodingValue::Kind::kObject);
  const CodingValue& vehicles =
      std::dynamic_pointer_cast<Recorder>(decoded.object)->fields["vehicles"];
  ASSERT_EQ(vehicles.kind, CodingValue::Kind::kArray);
  ASSERT_EQ(vehicles.members.size(), 2u);
  for (const auto& member : vehicles.members) {
    EXPECT_NE(std::dynamic_pointer_cast<SharedVehicleData>(member.object), nullptr);
  }
  // The log records that the array's class came from the wrapper key and not from the field name.
  EXPECT_TRUE(log.Contains("Change arrays class from vehicle to sharedVehicleData"));
}

TEST(JSONDecoderTest, ScalarReaders) {
  auto decoder = JSONDecoder::initWithResponse(
      R"({"recorder": {"t": true, "i": 7, "d": 2.5, "big": 1e40, "neg": -1e40, "s": "x"}})",
      {RecorderClass("Recorder", {})});
  ASSERT_NE(decoder, nullptr);
  // The root reads no keys itself, since its class was listed with an empty key list.
  ASSERT_EQ(decoder->decodeObject().kind, CodingValue::Kind::kObject);
  // The decoder stays positioned on the root's fields.
  EXPECT_TRUE(decoder->decodeBoolForKey("t"));
  EXPECT_EQ(decoder->decodeIntForKey("i"), 7);
  // The int reader drops the fraction: 2.5 reads as 2.
  EXPECT_EQ(decoder->decodeIntForKey("d"), 2);
  EXPECT_DOUBLE_EQ(decoder->decodeDoubleForKey("d"), 2.5);
  EXPECT_FLOAT_EQ(decoder->decodeFloatForKey("d"), 2.5f);
  // Values beyond the int32 range clamp to INT32_MAX and INT32_MIN.
  EXPECT_EQ(decoder->decodeIntForKey("big"), INT32_MAX);
  EXPECT_EQ(decoder->decodeIntForKey("neg"), INT32_MIN);
  // 1e40 is beyond the float range, so the float reader gives infinity.
  EXPECT_TRUE(std::isinf(decoder->decodeFloatForKey("big")));
  // An absent key and a text both read as false or zero.
  for (const char* zero : {"absent", "s"}) {
    SCOPED_TRACE(zero);
    EXPECT_FALSE(decoder->decodeBoolForKey(zero));
    EXPECT_EQ(decoder->decodeIntForKey(zero), 0);
    EXPECT_EQ(decoder->decodeDoubleForKey(zero), 0);
  }
}

}  // namespace
