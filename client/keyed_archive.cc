/*
 * Encodes KeyedCoding objects into a JSON tree and decodes them back. An archive holds an archiver
 * name, a version and a root. Each object is its class name plus a fields object, and each field
 * value is a one-key object whose key is a tag: json, data, date, array, set or object. The
 * archiver keeps stacks of open objects and of their fields: encodeWithCoder calls the encode
 * methods, which write into the top fields object, and a nested object pushes a new level. The
 * unarchiver keeps a stack of field objects and looks up a factory by class name; the factory
 * pulls its values through the decode methods, which read the top level.
 */
#include "client/keyed_archive.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/base64.h"

namespace {

using platform::foundation::Json;

// Both header values are checked on decode; Unarchive rejects an archive with any other name or
// version.
constexpr const char* kArchiverName = "KeyedArchiver";
constexpr int kVersion = 1;

Json Tagged(std::string_view tag, Json value) { return Json{{std::string(tag), std::move(value)}}; }

}  // namespace

std::optional<Json> KeyedArchiver::Archive(const KeyedCoding& root) {
  KeyedArchiver archiver;
  // Null when encoding failed anywhere below; no partial archive is returned.
  auto object = archiver.EncodeObject(root);
  if (!object) return std::nullopt;
  return Json{{"$archiver", kArchiverName}, {"$version", kVersion}, {"$root", std::move(*object)}};
}

std::optional<Json> KeyedArchiver::EncodeObject(const KeyedCoding& object) {
  // An object already on the open stack means a cycle. failed_ is never reset, so the whole
  // archive fails.
  for (const KeyedCoding* open : objects_) {
    if (open == &object) failed_ = true;
  }
  if (failed_) return std::nullopt;
  // Pushed before encodeWithCoder so its encode calls land in this object's fields, and popped
  // after so the parent's fields are on top again.
  objects_.push_back(&object);
  fields_.push_back(Json::object());
  object.encodeWithCoder(*this);
  // fields_.back() is moved out after encodeWithCoder has filled it and before the pop.
  Json encoded{{"$class", object.ClassName()}, {"$fields", std::move(fields_.back())}};
  objects_.pop_back();
  fields_.pop_back();
  // A failure in any nested object fails this one as well, all the way up to Archive.
  if (failed_) return std::nullopt;
  return encoded;
}

std::optional<Json> KeyedArchiver::EncodeValue(const CodingValue& value) {
  switch (value.kind) {
    case CodingValue::Kind::kNone:
      // kNone yields no entry, so encodeObjectForKey leaves the key absent.
      return std::nullopt;
    case CodingValue::Kind::kJson:
      return Tagged("json", value.json);
    case CodingValue::Kind::kBytes:
      return Tagged("data", platform::foundation::Base64Encode(value.bytes));
    case CodingValue::Kind::kDate:
      // Milliseconds since the epoch as a double; for example, 1.5 s after the epoch is stored as
      // 1500.
      return Tagged(
          "date", std::chrono::duration<double, std::milli>(value.date.time_since_epoch()).count());
    case CodingValue::Kind::kSet:
    case CodingValue::Kind::kArray: {
      Json members = Json::array();
      for (const CodingValue& member : value.members) {
        // Members that encode to nothing are dropped, so the array can come out shorter than the
        // input. A cycle in a member fails the whole value through failed_.
        if (auto encoded = EncodeValue(member)) members.push_back(std::move(*encoded));
      }
      if (failed_) return std::nullopt;
      return Tagged(value.kind == CodingValue::Kind::kSet ? "set" : "array", std::move(members));
    }
    case CodingValue::Kind::kObject: {
      auto object = EncodeObject(*value.object);
      if (!object) return std::nullopt;
      return Tagged("object", std::move(*object));
    }
  }
  return std::nullopt;
}

void KeyedArchiver::encodeObjectForKey(const CodingValue& value, std::string_view key) {
  // Outside encodeWithCoder no fields object is open, and the call is ignored.
  if (fields_.empty()) return;
  // A later call with the same key overwrites the earlier value.
  if (auto encoded = EncodeValue(value)) fields_.back()[std::string(key)] = std::move(*encoded);
}

void KeyedArchiver::encodeString(std::optional<std::string_view> value, std::string_view key) {
  // An absent string writes no key at all, unlike an empty string.
  if (value) encodeObjectForKey(CodingValue::FromJson(std::string(*value)), key);
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) {
  encodeObjectForKey(CodingValue::FromJson(value), key);
}

void KeyedArchiver::encodeInt(int32_t value, std::string_view key) {
  encodeObjectForKey(CodingValue::FromJson(value), key);
}

void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) {
  encodeObjectForKey(CodingValue::FromJson(value), key);
}

void KeyedArchiver::encodeFloat(float value, std::string_view key) {
  // Stored widened to double; decodeFloatForKey narrows it back.
  encodeObjectForKey(CodingValue::FromJson(static_cast<double>(value)), key);
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
  encodeObjectForKey(CodingValue::FromJson(value), key);
}

std::shared_ptr<KeyedCoding> KeyedUnarchiver::Unarchive(const Json& archive,
                                                        const KeyedCodingClasses& classes) {
  // Any missing or differing header field rejects the whole archive with nullptr.
  if (!archive.is_object()) return nullptr;
  auto archiver = archive.find("$archiver");
  auto version = archive.find("$version");
  auto root = archive.find("$root");
  if (archiver == archive.end() || *archiver != kArchiverName || version == archive.end() ||
      *version != kVersion || root == archive.end()) {
    return nullptr;
  }
  KeyedUnarchiver unarchiver(classes);
  return unarchiver.DecodeObject(*root);
}

std::shared_ptr<KeyedCoding> KeyedUnarchiver::DecodeObject(const Json& object) {
  // fields_ counts open objects and arrays, so nesting past kMaxDepth decodes to nullptr instead
  // of recursing further.
  if (!object.is_object() || fields_.size() >= static_cast<size_t>(kMaxDepth)) return nullptr;
  auto class_name = object.find("$class");
  auto fields = object.find("$fields");
  if (class_name == object.end() || !class_name->is_string() || fields == object.end() ||
      !fields->is_object()) {
    return nullptr;
  }
  auto factory = classes_.find(class_name->get_ref<const std::string&>());
  // An unknown class name, or a registered but empty factory, decodes to nullptr.
  if (factory == classes_.end() || !factory->second) return nullptr;
  // Points into the archive Json, which outlives this call, so the pointer stays valid while the
  // factory runs.
  fields_.push_back(&*fields);
  std::shared_ptr<KeyedCoding> decoded = factory->second(*this);
  fields_.pop_back();
  return decoded;
}

CodingValue KeyedUnarchiver::DecodeValue(const Json& value) {
  // A tagged value has exactly one key; anything else decodes as None.
  if (!value.is_object() || value.size() != 1) return CodingValue::None();
  const std::string& tag = value.begin().key();
  const Json& content = value.begin().value();
  // json content is passed through unchecked. Number and the typed getters check its type when it
  // is read.
  if (tag == "json") return CodingValue::FromJson(content);
  if (tag == "data" && content.is_string()) {
    auto bytes = platform::foundation::Base64Decode(content.get_ref<const std::string&>());
    return bytes ? CodingValue::FromBytes(std::move(*bytes)) : CodingValue::None();
  }
  // Non-finite numbers are refused, so the duration cast below only sees finite values.
  if (tag == "date" && content.is_number() && std::isfinite(content.get<double>())) {
    // For example, 1500 becomes 1.5 s after the epoch, truncated to Date's own duration.
    auto since_epoch = std::chrono::duration<double, std::milli>(content.get<double>());
    return CodingValue::FromDate(
        CodingValue::Date(std::chrono::duration_cast<CodingValue::Date::duration>(since_epoch)));
  }
  if ((tag == "array" || tag == "set") && content.is_array()) {
    if (fields_.size() >= static_cast<size_t>(kMaxDepth)) return CodingValue::None();
    std::vector<CodingValue> members;
    fields_.push_back(nullptr);  // counts the depth; arrays have no fields of their own
    for (const Json& member : content) {
      CodingValue decoded = DecodeValue(member);
      // None members are dropped, for example one with an unknown tag.
      if (!decoded.is_none()) members.push_back(std::move(decoded));
    }
    fields_.pop_back();
    return tag == "set" ? CodingValue::FromSet(std::move(members))
                        : CodingValue::FromArray(std::move(members));
  }
  // A failed object decode gives an object value holding nullptr, not None.
  if (tag == "object") return CodingValue::FromObject(DecodeObject(content));
  return CodingValue::None();
}

CodingValue KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  // A null top entry is an open array, which has no keyed fields.
  if (fields_.empty() || !fields_.back()) return CodingValue::None();
  auto it = fields_.back()->find(key);
  if (it == fields_.back()->end()) return CodingValue::None();
  return DecodeValue(*it);
}

std::optional<double> KeyedUnarchiver::Number(std::string_view key) const {
  if (fields_.empty() || !fields_.back()) return std::nullopt;
  auto it = fields_.back()->find(key);
  // Only a json-tagged value yields a number; other tags read as absent.
  if (it == fields_.back()->end() || !it->is_object()) return std::nullopt;
  auto json = it->find("json");
  if (json == it->end()) return std::nullopt;
  // Booleans read as 1 or 0, so decodeIntForKey on a stored true gives 1.
  if (json->is_boolean()) return json->get<bool>() ? 1.0 : 0.0;
  if (json->is_number()) return json->get<double>();
  return std::nullopt;
}

bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  // An absent key reads as false; any non-zero number reads as true, 0.5 included.
  return Number(key).value_or(0) != 0;
}

int32_t KeyedUnarchiver::decodeIntForKey(std::string_view key) {
  double number = Number(key).value_or(0);
  // Out-of-range values clamp before the cast: -3e9 gives the minimum and 3e9 the maximum. Values
  // in range truncate toward zero, so 2.9 gives 2.
  if (!(number > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(number < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(number);
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) { return Number(key).value_or(0); }

float KeyedUnarchiver::decodeFloatForKey(std::string_view key) {
  double number = Number(key).value_or(0);
  // Values beyond float's range become infinity of the same sign; for example, 1e40 gives
  // +infinity.
  if (number > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (number < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}
