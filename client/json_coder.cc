/*
 * Encodes objects that write themselves through encodeWithCoder into JSON text, and decodes JSON
 * back into CodingValue trees by building registered classes. JSONEncoder keeps two stacks of
 * equal depth: the objects or collections being encoded and the JSON object each one fills.
 * setObject writes into the innermost of these, OnStack uses them to find cycles, and the first
 * error blocks all later writes. JSONDecoder parses once, then walks the tree with a stack of node
 * pointers and ids. An id is a key, a singular form of a key, or a class name, and it picks the
 * class through aliases or the capitalized class name. Each class's factory reads the fields of
 * the top node back through decodeXForKey.
 */
#include "client/json_coder.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/base64.h"
#include "platform/foundation/log.h"

namespace {

using platform::foundation::Json;
using Date = CodingValue::Date;

// Error name used when an object or collection is met again inside its own encoding.
constexpr std::string_view kCircularReferenceName = "Circular Reference Not Allowed";
// The encoder adds this key to every nested object's encoding. The decoder sends any object
// carrying it to decodeHibernateProxy.
constexpr std::string_view kClassKey = "@class";
// When present and naming a known class, it is preferred over "@class" in decoding.
constexpr std::string_view kResolvesToKey = "@resolves-to";
// Id of the decoder's bottom entry: the parsed document, whose first member wraps the real root.
constexpr std::string_view kRootId = "root";
// Id given to array members that carry no class container. Objects with this id decode as raw JSON
// values.
constexpr std::string_view kObjectId = "object";

// rfind(prefix, 0) == 0 tests for a prefix. Only classes whose names start with neither "NS" nor
// "__" get an array wrapper from the encoder.
bool IsOwnClassName(std::string_view name) {
  return name.rfind("NS", 0) != 0 && name.rfind("__", 0) != 0;
}

// A NaN or infinity anywhere, however deeply nested, makes json() return nothing. Integer and
// non-number values always pass.
bool AllFinite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) {
      if (!AllFinite(member)) return false;
    }
  }
  return true;
}

// Text for the circular-reference message. For sets and arrays it shows the address of the
// CodingValue itself.
std::string Describe(const CodingValue& value) {
  switch (value.kind) {
    case CodingValue::Kind::kObject:
      return platform::foundation::StringPrintf("<%s: %p>", value.object->ClassName().c_str(),
                                                static_cast<const void*>(value.object.get()));
    case CodingValue::Kind::kSet:
      return platform::foundation::StringPrintf("<NSSet: %p>", static_cast<const void*>(&value));
    default:
      return platform::foundation::StringPrintf("<NSArray: %p>", static_cast<const void*>(&value));
  }
}

// Fixed-width decimal digits at text[pos, pos + width).
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  // Reading past the end returns nothing, as does any non-digit, signs included. Digits("a12b", 1,
  // 2) gives 12.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Digits at offset 8 succeed only when the text has at least 10 characters, so the later reads of
// text[4] and text[7] stay in range. ok() rejects month 13, or day 31 in a 30-day month.
std::optional<std::chrono::sys_days> ParseDay(std::string_view text) {  // yyyy-MM-dd
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// HH:mm or HH:mm:ss (with `seconds`) as a duration into the day.
std::optional<std::chrono::seconds> ParseTime(std::string_view text, bool seconds) {
  auto hour = Digits(text, 0, 2);
  auto minute = Digits(text, 3, 2);
  if (!hour || !minute || text[2] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
  int second = 0;
  if (seconds) {
    auto parsed = Digits(text, 6, 2);
    if (!parsed || text[5] != ':' || *parsed > 59) return std::nullopt;
    second = *parsed;
  }
  return std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(second);
}

// "GMT", "UTC", optionally followed by +H, +HH, +HH:MM or +HHMM (either sign): the zone's offset.
std::optional<std::chrono::minutes> ParseZone(std::string_view zone) {
  if (zone.substr(0, 3) != "GMT" && zone.substr(0, 3) != "UTC") return std::nullopt;
  zone.remove_prefix(3);
  if (zone.empty()) return std::chrono::minutes(0);
  int sign = zone[0] == '+' ? 1 : zone[0] == '-' ? -1 : 0;
  if (sign == 0) return std::nullopt;
  zone.remove_prefix(1);
  std::optional<int> hours;
  std::optional<int> minutes = 0;
  if (zone.size() == 1 || zone.size() == 2) {
    hours = Digits(zone, 0, zone.size());
  } else if (zone.size() == 4) {
    hours = Digits(zone, 0, 2);
    minutes = Digits(zone, 2, 2);
  } else if (zone.size() == 5 && zone[2] == ':') {
    hours = Digits(zone, 0, 2);
    minutes = Digits(zone, 3, 2);
  }
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return std::chrono::minutes(sign * (*hours * 60 + *minutes));
}

// "yyyy-MM-dd HH:mm:00 z", the encoder's date form.
std::optional<Date> ParseMinuteDate(std::string_view text) {
  // Layout: day at 0-9, a space at 10, HH:mm at 11-15, the literal ":00 " at 16-19, and the zone
  // from 20 on. Any seconds other than 00 are refused. The offset is subtracted, so 10:00 with
  // GMT+02 comes out as 08:00 UTC.
  if (text.size() < 21 || text[10] != ' ' || text.substr(16, 4) != ":00 ") return std::nullopt;
  auto day = ParseDay(text.substr(0, 10));
  auto time = ParseTime(text.substr(11, 5), false);
  auto zone = ParseZone(text.substr(20));
  if (!day || !time || !zone) return std::nullopt;
  return Date(*day) + *time - *zone;
}

// "categories" gives "category" and "items" gives "item". A word ending in "ss", such as
// "address", is left unchanged.
std::string Singular(std::string_view plural) {
  std::string text(plural);
  if (text.size() > 3 && text.compare(text.size() - 3, 3, "ies") == 0) {
    text.replace(text.size() - 3, 3, "y");
  } else if (text.size() > 1 && text.back() == 's' && text[text.size() - 2] != 's') {
    text.pop_back();
  }
  return text;
}

}  // namespace

// ---- Text helpers ----

std::string NSStringAdditions::camelcaseString(std::string_view text) {
  // Only the first character is lowercased: "FeedbackLog" becomes "feedbackLog".
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Only the first character is uppercased: "owner" becomes "Owner", the form getClassForKey looks
// up.
std::string NSStringAdditions::capitalizeFirstLetterString(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// ---- JSONEncoder ----

std::optional<std::string> JSONEncoder::JSONValueOfObject(const KeyedCoding& root, Error* error) {
  // A fresh encoder is used for each call. Even with no coder error, json() can still return
  // nothing for a non-finite number or text that is not UTF-8.
  auto coder = encoder();
  coder->encodeObject(root);
  if (coder->error()) {
    if (error) *error = *coder->error();
    return std::nullopt;
  }
  return coder->json();
}

std::unique_ptr<JSONEncoder> JSONEncoder::encoder() { return std::make_unique<JSONEncoder>(); }

// All state is reset so the encoder can be reused. The root is pushed first so that its own
// setObject calls have a target. The result is {"<camelcased root class>": fields}, without the
// "@class" that nested objects get. The final pop leaves both stacks empty.
void JSONEncoder::encodeObject(const KeyedCoding& root) {
  error_.reset();
  final_json_object_.reset();
  object_stack_.clear();
  json_object_stack_.clear();
  push(StackEntry{&root, nullptr});
  root.encodeWithCoder(*this);
  if (!error_) {
    final_json_object_ =
        Json{{NSStringAdditions::camelcaseString(root.ClassName()), json_object_stack_.back()}};
  }
  pop();
}

std::optional<std::string> JSONEncoder::json() const {
  if (!final_json_object_ || !AllFinite(*final_json_object_)) return std::nullopt;
  try {
    return final_json_object_->dump();
  } catch (const Json::exception&) {  // text that is not UTF-8
    return std::nullopt;
  }
}

// Suppression is per class name. Collections are matched under "NSArray" or "NSSet" (see
// topObjectClass).
void JSONEncoder::suppressKey(std::string key, std::string class_name) {
  suppressed_keys_[std::move(class_name)].insert(std::move(key));
}

// None values, empty arrays or sets, and empty JSON arrays write nothing, so the key is simply
// absent. Suppression is checked before encoding, so a suppressed member is never walked and
// cannot raise a circular-reference error.
void JSONEncoder::encodeObjectForKey(const CodingValue& value, std::string_view key) {
  if (value.is_none() || error_ || object_stack_.empty()) return;
  if (isKeySuppressed(key, topObjectClass())) return;
  bool is_collection =
      value.kind == CodingValue::Kind::kArray || value.kind == CodingValue::Kind::kSet;
  if ((is_collection && value.members.empty()) ||
      (value.kind == CodingValue::Kind::kJson && value.json.is_array() && value.json.empty())) {
    return;
  }
  auto encoding = getEncodingFor(value);
  if (!encoding) return;
  // Only the first member's class is checked. An array of Item objects under "items" becomes
  // "items": [{"item": [ ... ]}]. decodeArrayOfClass reads that one-key container back.
  if (is_collection && value.members.front().kind == CodingValue::Kind::kObject) {
    std::string class_name = value.members.front().object->ClassName();
    if (IsOwnClassName(class_name)) {
      setObject(Json::array(
                    {Json{{NSStringAdditions::camelcaseString(class_name), std::move(*encoding)}}}),
                key);
      return;
    }
  }
  setObject(std::move(*encoding), key);
}

// An absent string writes nothing.
void JSONEncoder::encodeString(std::optional<std::string_view> value, std::string_view key) {
  if (value) setObject(Json(std::string(*value)), key);
}

void JSONEncoder::encodeBool(bool value, std::string_view key) { setObject(Json(value), key); }

void JSONEncoder::encodeInt(int32_t value, std::string_view key) { setObject(Json(value), key); }

void JSONEncoder::encodeInt64(int64_t value, std::string_view key) { setObject(Json(value), key); }

void JSONEncoder::encodeFloat(float value, std::string_view key) {
  // Keep the single-precision value's own shortest decimal form (0.1f is written as 0.1).
  double widened = static_cast<double>(value);
  char buffer[64];
  if (auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
      std::isfinite(value) && written.ec == std::errc()) {
    std::from_chars(buffer, written.ptr, widened);
  }
  setObject(Json(widened), key);
}

void JSONEncoder::encodeDouble(double value, std::string_view key) { setObject(Json(value), key); }

// Each entry gets its own empty JSON object, so the two stacks always have the same depth.
void JSONEncoder::push(StackEntry entry) {
  object_stack_.push_back(entry);
  json_object_stack_.push_back(Json::object());
}

void JSONEncoder::pop() {
  object_stack_.pop_back();
  json_object_stack_.pop_back();
}

// The stack must not be empty; every caller checks that first.
std::string JSONEncoder::topObjectClass() const {
  const StackEntry& top = object_stack_.back();
  if (top.object) return top.object->ClassName();
  return top.collection->kind == CodingValue::Kind::kSet ? "NSSet" : "NSArray";
}

bool JSONEncoder::isKeySuppressed(std::string_view key, const std::string& class_name) const {
  auto it = suppressed_keys_.find(class_name);
  return it != suppressed_keys_.end() && it->second.count(key) > 0;
}

// Plain assignment, so writing the same key twice keeps the last value.
void JSONEncoder::setObject(Json value, std::string_view key) {
  if (error_ || object_stack_.empty() || isKeySuppressed(key, topObjectClass())) return;
  json_object_stack_.back()[std::string(key)] = std::move(value);
}

// Objects match by identity, collections by equality. A nested array equal to one being encoded
// therefore also counts as a cycle.
bool JSONEncoder::OnStack(const CodingValue& value) const {
  for (const StackEntry& entry : object_stack_) {
    if (value.kind == CodingValue::Kind::kObject && entry.object == value.object.get()) return true;
    if (entry.collection && *entry.collection == value) return true;
  }
  return false;
}

// Any earlier error, or a value already on the stack, yields nothing. A cycle sets the error that
// stops all later writes.
std::optional<Json> JSONEncoder::getEncodingFor(const CodingValue& value) {
  if (error_) return std::nullopt;
  if (OnStack(value)) {
    error_ = Error{std::string(kCircularReferenceName),
                   platform::foundation::StringPrintf("Found circular reference for %s ",
                                                      Describe(value).c_str())};
    return std::nullopt;
  }
  switch (value.kind) {
    case CodingValue::Kind::kNone:
      return std::nullopt;
    case CodingValue::Kind::kJson:
      return value.json;
    case CodingValue::Kind::kBytes:
      return Json(platform::foundation::Base64Encode(value.bytes));
    case CodingValue::Kind::kSet:
    case CodingValue::Kind::kArray:
      return getEncodingForArray(value);
    case CodingValue::Kind::kDate:
      return getEncodingForDate(value.date);
    // The object writes its fields into the new top entry. That entry is copied and "@class" is
    // added, replacing any field of that name, before the pop discards the entry.
    case CodingValue::Kind::kObject: {
      push(StackEntry{value.object.get(), nullptr});
      value.object->encodeWithCoder(*this);
      Json encoded = json_object_stack_.back();
      encoded[std::string(kClassKey)] = value.object->ClassName();
      pop();
      if (error_) return std::nullopt;
      return encoded;
    }
  }
  return std::nullopt;
}

// The collection is pushed so that a member containing it is found as a cycle. Members that encode
// to nothing are dropped, so the result can be shorter than the collection.
std::optional<Json> JSONEncoder::getEncodingForArray(const CodingValue& value) {
  if (value.members.empty()) return std::nullopt;
  push(StackEntry{nullptr, &value});
  Json encoded = Json::array();
  for (const CodingValue& member : value.members) {
    if (auto member_encoding = getEncodingFor(member))
      encoded.push_back(std::move(*member_encoding));
  }
  pop();
  if (error_) return std::nullopt;
  return encoded;
}

// The time is floored to the minute in UTC, and seconds are always written as 00. 10:15:59 is
// written as 10:15:00 GMT, the exact form ParseMinuteDate reads back.
Json JSONEncoder::getEncodingForDate(Date date) {
  auto minutes = std::chrono::floor<std::chrono::minutes>(date);
  auto day = std::chrono::floor<std::chrono::days>(minutes);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::minutes> time{minutes - day};
  return Json(platform::foundation::StringPrintf(
      "%04d-%02u-%02u %02d:%02d:00 GMT", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count())));
}

// ---- JSONDecoder ----

CodingValue JSONDecoder::decodeWithData(std::string_view data, const KeyedCodingClasses& classes) {
  // An input that is too deeply nested, or that fails to parse, decodes to None.
  auto decoder = initWithResponse(data, classes);
  if (!decoder) return CodingValue::None();
  return decoder->decodeObject();
}

// Returns null after logging when the input is refused or its parse fails.
std::unique_ptr<JSONDecoder> JSONDecoder::initWithResponse(std::string_view data,
                                                           KeyedCodingClasses classes) {
  // Refused before parsing, as every reader of outside JSON does: the parser, the copies and the
  // decoding recurse once a level.
  if (platform::foundation::JsonTextNestsDeeperThan(data, platform::foundation::kMaxJsonNesting)) {
    platform::foundation::SystemLogf(
        "Error {NSDebugDescription = \"JSON nests deeper than %d levels.\"}",
        platform::foundation::kMaxJsonNesting);
    return nullptr;
  }
  Json root;
  try {
    root = Json::parse(data);
  } catch (const Json::exception& error) {  // a syntax error, or a number out of range
    // The input itself is not repeated: it may hold account data.
    const auto* parse_error = dynamic_cast<const Json::parse_error*>(&error);
    platform::foundation::SystemLogf(
        "Error {NSDebugDescription = \"Invalid JSON around byte %zu.\"}",
        parse_error ? parse_error->byte : data.size());
    return nullptr;
  }
  return std::unique_ptr<JSONDecoder>(new JSONDecoder(std::move(root), std::move(classes)));
}

// The parsed document is pushed with the id "root", so the first decodeObject unwraps its first
// member.
JSONDecoder::JSONDecoder(Json root, KeyedCodingClasses classes)
    : root_(std::move(root)), classes_(std::move(classes)) {
  pushObject(&root_, std::string(kRootId));
}

// Aliases are tried before capitalization, and only when they point to a registered class.
void JSONDecoder::addAlias(std::string alias, std::string class_name) {
  mapping_classes_[std::move(alias)] = std::move(class_name);
}

// On the first call the "root" entry is replaced by the document's first member, whose key becomes
// the id: {"feedbackLog": {...}} looks up class FeedbackLog. The order matters: "@class" objects
// come first, then raw objects under "object", then null, arrays and strings. Anything else needs
// a registered class, whose factory reads the node.
CodingValue JSONDecoder::decodeObject() {
  if (json_object_stack_.empty()) return CodingValue::None();
  if (topJsonObjectId() == kRootId) {
    const Json* root = topJsonObject();
    pop();
    if (!root->is_object() || root->empty()) return CodingValue::None();
    pushObject(&root->begin().value(), root->begin().key());
  }
  const Json& value = *topJsonObject();
  const std::string id = topJsonObjectId();
  const std::string* class_name = getClassForKey(id);

  if (value.is_object() && value.contains(kClassKey)) return decodeHibernateProxy();
  if (value.is_object() && id == kObjectId) return CodingValue::FromJson(value);
  if (value.is_null()) return CodingValue::None();
  if (value.is_array()) return decodeArrayOfClass(class_name);
  if (value.is_string()) return CodingValue::FromJson(value);
  if (!class_name) return CodingValue::None();
  return Instantiate(*class_name);
}

// Numbers and booleans are returned raw. Strings are tried as bytes, dates or text; only an empty
// string or failed base64 goes on, and decodeObject then returns it raw. Objects and arrays are
// pushed with the key as their id, so the key picks the class: "owner" looks up Owner.
CodingValue JSONDecoder::decodeObjectForKey(std::string_view key) {
  const Json* field = Field(key);
  if (!field) return CodingValue::None();
  if (field->is_number() || field->is_boolean()) return CodingValue::FromJson(*field);
  if (field->is_string()) {
    CodingValue foundation_value = decodeFoundationObject(*field);
    if (!foundation_value.is_none()) return foundation_value;
  }
  pushObject(field, std::string(key));
  CodingValue decoded = decodeObject();
  pop();
  return decoded;
}

// Any non-zero number, or true, gives true. Strings, nulls and missing fields give false.
bool JSONDecoder::decodeBoolForKey(std::string_view key) { return decodeDoubleForKey(key) != 0; }

int32_t JSONDecoder::decodeIntForKey(std::string_view key) {
  const Json* field = Field(key);
  if (!field) return 0;
  if (field->is_number_integer() || field->is_boolean()) {
    return static_cast<int32_t>(field->is_number_unsigned()
                                    ? static_cast<int64_t>(field->get<uint64_t>())
                                    : field->get<int64_t>());
  }
  if (field->is_number_float()) {
    double number = field->get<double>();
    if (!(number > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (!(number < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(number);
  }
  return 0;
}

// Missing, null, string, array and object fields all give 0.
double JSONDecoder::decodeDoubleForKey(std::string_view key) {
  const Json* field = Field(key);
  if (!field) return 0;
  if (field->is_boolean()) return field->get<bool>() ? 1 : 0;
  if (field->is_number()) return field->get<double>();
  return 0;
}

// Values beyond float range become ±infinity instead of being cast: 1e39 gives +infinity.
float JSONDecoder::decodeFloatForKey(std::string_view key) {
  double number = decodeDoubleForKey(key);
  if (number > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (number < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

// Arrays whose first member is not an object decode as primitives. A first member with two or more
// keys, or with one key naming no class while the id names none either, means the whole array is
// wrapped under "object". Otherwise that first member's single key names the container, as the
// encoder writes it, and the array's other members are not read.
CodingValue JSONDecoder::decodeArrayOfClass(const std::string* class_name) {
  const Json& value = *topJsonObject();
  const std::string id = topJsonObjectId();
  Json wrapper;
  const Json* container = nullptr;
  if (value.is_array()) {
    if (value.empty()) return CodingValue::FromArray({});
    const Json& first = value.front();
    if (!first.is_object()) return decodeArrayOfPrimitives();
    if (first.size() >= 2 || (!class_name && isObjectForUnknownClass(first))) {
      wrapper = Json{{std::string(kObjectId), value}};
      container = &wrapper;
    } else {
      container = &first;
    }
  } else if (value.is_object()) {
    container = &value;
  }
  if (!container || !container->is_object() || container->empty()) return CodingValue::None();

  const std::string container_key = container->begin().key();
  const Json& items_value = container->begin().value();
  Json single;
  const Json* items = &items_value;
  // A single value under the container key is treated as a one-item list.
  if (!items_value.is_array()) {
    single = Json::array({items_value});
    items = &single;
  }

  // At the root, the id's class is used; deeper down, the singular of the key is used:
  // "categories" gives Category. With no registered class, the container key is used instead.
  // Under "object", members that are objects decode as raw JSON.
  std::string element_id =
      id == kRootId ? (class_name ? *class_name : std::string()) : Singular(id);
  if (!getClassForKey(element_id)) {
    platform::foundation::SystemLogf("Change arrays class from %s to %s", element_id.c_str(),
                                     container_key.c_str());
    element_id = container_key;
  }
  std::vector<CodingValue> decoded;
  for (const Json& item : *items) {
    pushObject(&item, element_id);
    CodingValue member = decodeObject();
    pop();
    // Members that decode to None are dropped.
    if (!member.is_none()) decoded.push_back(std::move(member));
  }
  return CodingValue::FromArray(std::move(decoded));
}

// Objects, arrays and nulls give None and are dropped, as are strings ending in '=' that fail
// base64.
CodingValue JSONDecoder::decodeArrayOfPrimitives() {
  std::vector<CodingValue> decoded;
  for (const Json& member : *topJsonObject()) {
    CodingValue value = decodeFoundationObject(member);
    if (!value.is_none()) decoded.push_back(std::move(value));
  }
  return CodingValue::FromArray(std::move(decoded));
}

// The three sql kinds are decoded as dates. For other objects, "@resolves-to" is tried before
// "@class", both through getClassForKey. Unknown classes give None.
CodingValue JSONDecoder::decodeHibernateProxy() {
  const Json& value = *topJsonObject();
  const Json& declared = value[std::string(kClassKey)];
  if (declared.is_string()) {
    const std::string& name = declared.get_ref<const std::string&>();
    if (name == "sql-timestamp" || name == "sql-time" || name == "sql-date") return decodeDate();
  }
  const std::string* class_name = nullptr;
  if (auto it = value.find(kResolvesToKey); it != value.end() && it->is_string()) {
    class_name = getClassForKey(it->get_ref<const std::string&>());
  }
  if (!class_name && declared.is_string()) {
    class_name = getClassForKey(declared.get_ref<const std::string&>());
  }
  if (!class_name) return CodingValue::None();
  // This node stays on top of the stack, so the factory reads its fields.
  return Instantiate(*class_name);
}

// The text sits under "$", and one trailing ".0" is dropped. sql-timestamp then needs exactly 19
// characters, sql-date 10 and sql-time 8. Any other fraction fails the length check. No zone is
// read, so the text is taken as UTC.
CodingValue JSONDecoder::decodeDate() {
  const Json& value = *topJsonObject();
  auto text_it = value.find("$");
  if (text_it == value.end() || !text_it->is_string()) return CodingValue::None();
  std::string_view text = text_it->get_ref<const std::string&>();
  if (text.size() >= 3 && text.substr(text.size() - 2) == ".0") text.remove_suffix(2);
  // Only called after decodeHibernateProxy has found a string here.
  const std::string& kind = value[std::string(kClassKey)].get_ref<const std::string&>();
  std::optional<Date> date;
  if (kind == "sql-timestamp") {
    auto day = text.size() == 19 && text[10] == ' ' ? ParseDay(text.substr(0, 10)) : std::nullopt;
    auto time = day ? ParseTime(text.substr(11), true) : std::nullopt;
    if (day && time) date = Date(*day) + *time;
  } else if (kind == "sql-date") {
    auto day = text.size() == 10 ? ParseDay(text) : std::nullopt;
    if (day) date = Date(*day);
  } else {
    auto time = text.size() == 8 ? ParseTime(text, true) : std::nullopt;
    if (time) date = Date(*time);  // a time of day alone falls on 1 January 1970
  }
  if (!date) return CodingValue::None();
  return CodingValue::FromDate(*date);
}

// A string ending in '=' is taken only as base64; if that fails, it gives None rather than the
// text. Base64 without padding stays a string. Next comes the encoder's minute-date form, and
// anything else is plain text.
CodingValue JSONDecoder::decodeFoundationObject(const Json& value) {
  if (value.is_number() || value.is_boolean()) return CodingValue::FromJson(value);
  if (!value.is_string()) return CodingValue::None();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return CodingValue::None();
  if (text.back() == '=') {
    if (auto bytes = platform::foundation::Base64Decode(text)) {
      return CodingValue::FromBytes(std::move(*bytes));
    }
    return CodingValue::None();
  }
  if (auto date = ParseMinuteDate(text)) return CodingValue::FromDate(*date);
  return CodingValue::FromJson(value);
}

// Some pointers point at locals of the caller (the wrapper and single list in decodeArrayOfClass).
// They are always popped before that caller returns.
void JSONDecoder::pushObject(const Json* value, std::string id) {
  json_object_stack_.push_back(value);
  object_id_stack_.push_back(std::move(id));
}

void JSONDecoder::pop() {
  if (json_object_stack_.empty()) return;
  json_object_stack_.pop_back();
  object_id_stack_.pop_back();
}

const Json* JSONDecoder::topJsonObject() const {
  return json_object_stack_.empty() ? nullptr : json_object_stack_.back();
}

std::string JSONDecoder::topJsonObjectId() const {
  return object_id_stack_.empty() ? std::string() : object_id_stack_.back();
}

// Returns a pointer to the key stored in classes_. "feedbackLog" looks up "FeedbackLog". An alias
// naming an unregistered class falls back to capitalizing the key itself.
const std::string* JSONDecoder::getClassForKey(std::string_view key) const {
  if (auto alias = mapping_classes_.find(key); alias != mapping_classes_.end()) {
    auto listed = classes_.find(alias->second);
    if (listed != classes_.end()) return &listed->first;
  }
  auto listed = classes_.find(NSStringAdditions::capitalizeFirstLetterString(key));
  return listed == classes_.end() ? nullptr : &listed->first;
}

// An empty object counts as unknown. A single key of "string", or one naming a registered class,
// does not.
bool JSONDecoder::isObjectForUnknownClass(const Json& value) const {
  if (!value.is_object() || value.size() >= 2) return false;
  if (value.empty()) return true;
  const std::string& key = value.begin().key();
  return key != "string" && !getClassForKey(key);
}

// Gives nullptr when the top node is not an object or lacks the key. A field holding JSON null is
// returned.
const Json* JSONDecoder::Field(std::string_view key) const {
  const Json* top = topJsonObject();
  if (!top || !top->is_object()) return nullptr;
  auto it = top->find(key);
  return it == top->end() ? nullptr : &*it;
}

// A registered class without a factory gives None. The factory is handed this decoder while the
// class's node is on top.
CodingValue JSONDecoder::Instantiate(const std::string& class_name) {
  auto factory = classes_.find(class_name);
  if (factory == classes_.end() || !factory->second) return CodingValue::None();
  return CodingValue::FromObject(factory->second(*this));
}
