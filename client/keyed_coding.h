#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"

// Keyed coding: an object writes its fields one by one under names into an encoder
// (encodeWithCoder) and is rebuilt from a decoder that reads them back (initWithCoder, a factory
// registered by class name). JSONEncoder / JSONDecoder and KeyedArchiver / KeyedUnarchiver are
// the coders.

class KeyedCoding;

// A value written to or read from a keyed coder.
struct CodingValue {
  enum class Kind {
    kNone,    // no value
    kJson,    // text, number, boolean, null, or an array / object made only of JSON values
    kBytes,   // raw bytes
    kDate,    // an instant
    kSet,     // unordered members
    kArray,   // ordered members that may be other than JSON values
    kObject,  // an object that codes itself
  };
  using Date = std::chrono::system_clock::time_point;

  static CodingValue None() { return CodingValue(); }
  static CodingValue FromJson(platform::foundation::Json json);
  static CodingValue FromBytes(std::string bytes);
  static CodingValue FromDate(Date date);
  static CodingValue FromSet(std::vector<CodingValue> members);
  static CodingValue FromArray(std::vector<CodingValue> members);
  // None for a null pointer.
  static CodingValue FromObject(std::shared_ptr<KeyedCoding> object);

  bool is_none() const { return kind == Kind::kNone; }

  Kind kind = Kind::kNone;
  platform::foundation::Json json;
  std::string bytes;
  Date date{};
  std::vector<CodingValue> members;
  std::shared_ptr<KeyedCoding> object;
};

// Values are equal when of one kind and equal contents; objects are equal only to themselves.
bool operator==(const CodingValue& a, const CodingValue& b);

class KeyedEncoder {
 public:
  virtual ~KeyedEncoder() = default;
  virtual void encodeObjectForKey(const CodingValue& value, std::string_view key) = 0;
  // No text writes no key.
  virtual void encodeString(std::optional<std::string_view> value, std::string_view key) = 0;
  virtual void encodeBool(bool value, std::string_view key) = 0;
  virtual void encodeInt(int32_t value, std::string_view key) = 0;
  virtual void encodeInt64(int64_t value, std::string_view key) = 0;
  virtual void encodeFloat(float value, std::string_view key) = 0;
  virtual void encodeDouble(double value, std::string_view key) = 0;
};

class KeyedDecoder {
 public:
  virtual ~KeyedDecoder() = default;
  // None when the field is absent or cannot be read.
  virtual CodingValue decodeObjectForKey(std::string_view key) = 0;
  // The field's number; 0 when it is absent or not a number.
  virtual bool decodeBoolForKey(std::string_view key) = 0;
  virtual int32_t decodeIntForKey(std::string_view key) = 0;
  virtual double decodeDoubleForKey(std::string_view key) = 0;
  virtual float decodeFloatForKey(std::string_view key) = 0;
};

class KeyedCoding {
 public:
  virtual ~KeyedCoding() = default;
  // The type's name as the coders write it. Own types use names that begin neither with "NS"
  // nor with "__" (those are the platform's value types).
  virtual std::string ClassName() const = 0;
  virtual void encodeWithCoder(KeyedEncoder& coder) const = 0;
};

// Rebuilds an object of one type from a decoder (the type's initWithCoder); nullptr on failure.
using KeyedCodingFactory = std::function<std::shared_ptr<KeyedCoding>(KeyedDecoder&)>;
// The types a decoder may make, by class name. A decoder makes no type that is not listed here.
using KeyedCodingClasses = std::map<std::string, KeyedCodingFactory, std::less<>>;
