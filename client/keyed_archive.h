#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/keyed_coding.h"
#include "platform/foundation/json.h"

// The keyed archive: an object graph written by the objects' own keyed coding, as a JSON value
// that reads back into equal objects (unlike the JSON object coder, whose output is for the
// script). Form:
//   {"$archiver": "KeyedArchiver", "$version": 1, "$root": OBJECT}
//   OBJECT = {"$class": class name, "$fields": {key: VALUE, ...}}
//   VALUE  = {"json": v} | {"data": base64} | {"date": milliseconds since 1970} |
//            {"array": [VALUE...]} | {"set": [VALUE...]} | {"object": OBJECT}
class KeyedArchiver : public KeyedEncoder {
 public:
  // nullopt when the graph has a cycle.
  static std::optional<platform::foundation::Json> Archive(const KeyedCoding& root);

  void encodeObjectForKey(const CodingValue& value, std::string_view key) override;
  void encodeString(std::optional<std::string_view> value, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeInt(int32_t value, std::string_view key) override;
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeFloat(float value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;

 private:
  std::optional<platform::foundation::Json> EncodeObject(const KeyedCoding& object);
  std::optional<platform::foundation::Json> EncodeValue(const CodingValue& value);

  std::vector<const KeyedCoding*> objects_;
  std::vector<platform::foundation::Json> fields_;
  bool failed_ = false;
};

// Reads a keyed archive back. Makes only the types listed in `classes`; nullptr when the archive
// is not in the form above, names a type that is not listed, or nests deeper than kMaxDepth.
class KeyedUnarchiver : public KeyedDecoder {
 public:
  static constexpr int kMaxDepth = 64;

  static std::shared_ptr<KeyedCoding> Unarchive(const platform::foundation::Json& archive,
                                                const KeyedCodingClasses& classes);

  CodingValue decodeObjectForKey(std::string_view key) override;
  bool decodeBoolForKey(std::string_view key) override;
  int32_t decodeIntForKey(std::string_view key) override;
  double decodeDoubleForKey(std::string_view key) override;
  float decodeFloatForKey(std::string_view key) override;

 private:
  explicit KeyedUnarchiver(const KeyedCodingClasses& classes) : classes_(classes) {}
  std::shared_ptr<KeyedCoding> DecodeObject(const platform::foundation::Json& object);
  CodingValue DecodeValue(const platform::foundation::Json& value);
  // The number stored under `key` ({"json": number or boolean}), or nullopt.
  std::optional<double> Number(std::string_view key) const;

  const KeyedCodingClasses& classes_;
  std::vector<const platform::foundation::Json*> fields_;
};
