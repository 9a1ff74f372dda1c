#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/keyed_coding.h"
#include "platform/foundation/json.h"

// Text helpers that turn class names into JSON keys and back. Only an ASCII first character
// changes; an empty text stays empty.
struct NSStringAdditions {
  // The text with its first character in lower case: "SharedVehicleData" -> "sharedVehicleData".
  static std::string camelcaseString(std::string_view text);
  // The text with its first character in upper case.
  static std::string capitalizeFirstLetterString(std::string_view text);
};

// A keyed encoder whose output is a JSON tree. The root object becomes
// {camelCase(class name): {its fields}}; a nested object becomes {its fields, "@class": name};
// bytes become base64 text, dates "yyyy-MM-dd HH:mm:00 GMT" (minute precision), sets and arrays
// JSON arrays; an array of own objects in a field is wrapped as [{camelCase(class): [...]}].
// One encoder serves one thread at a time.
class JSONEncoder : public KeyedEncoder {
 public:
  struct Error {
    std::string name;    // "Circular Reference Not Allowed"
    std::string reason;  // "Found circular reference for <description> "
  };

  // The compact JSON text of `root`, or nullopt when the tree cannot be written: a circular
  // reference (described in `error` when given) or a value JSON cannot hold (a number that is
  // not finite, text that is not UTF-8).
  static std::optional<std::string> JSONValueOfObject(const KeyedCoding& root,
                                                      Error* error = nullptr);
  static std::unique_ptr<JSONEncoder> encoder();

  // Encodes `root` into finalJSONObject (none after a circular reference, see error()).
  void encodeObject(const KeyedCoding& root);
  // The compact text of finalJSONObject, or nullopt.
  std::optional<std::string> json() const;
  const std::optional<platform::foundation::Json>& finalJSONObject() const {
    return final_json_object_;
  }
  const std::optional<Error>& error() const { return error_; }
  // `key` is never written for objects of the class named `class_name`.
  void suppressKey(std::string key, std::string class_name);

  void encodeObjectForKey(const CodingValue& value, std::string_view key) override;
  void encodeString(std::optional<std::string_view> value, std::string_view key) override;
  void encodeBool(bool value, std::string_view key) override;
  void encodeInt(int32_t value, std::string_view key) override;
  void encodeInt64(int64_t value, std::string_view key) override;
  void encodeFloat(float value, std::string_view key) override;
  void encodeDouble(double value, std::string_view key) override;

 private:
  // One entry of the object stack: an object, or an array or set being encoded.
  struct StackEntry {
    const KeyedCoding* object = nullptr;
    const CodingValue* collection = nullptr;
  };

  void push(StackEntry entry);
  void pop();
  std::string topObjectClass() const;
  bool isKeySuppressed(std::string_view key, const std::string& class_name) const;
  void setObject(platform::foundation::Json value, std::string_view key);
  std::optional<platform::foundation::Json> getEncodingFor(const CodingValue& value);
  std::optional<platform::foundation::Json> getEncodingForArray(const CodingValue& value);
  static platform::foundation::Json getEncodingForDate(CodingValue::Date date);
  bool OnStack(const CodingValue& value) const;

  std::vector<StackEntry> object_stack_;
  std::vector<platform::foundation::Json> json_object_stack_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> suppressed_keys_;
  std::optional<platform::foundation::Json> final_json_object_;
  std::optional<Error> error_;
};

// A keyed decoder over a parsed JSON tree. It rebuilds objects only of the types in the class
// list it is given (by name, or through an alias), never a type merely named by the input;
// anything else decodes as none. Dates come from "$" fields of "sql-timestamp", "sql-date" and
// "sql-time" objects (GMT); texts ending in "=" decode as base64 bytes. One decoder serves one
// thread at a time.
class JSONDecoder : public KeyedDecoder {
 public:
  // The decoded root object, or none (with the log line "Error ...") when `data` is not JSON or
  // nests deeper than platform::foundation::kMaxJsonNesting arrays and objects.
  static CodingValue decodeWithData(std::string_view data, const KeyedCodingClasses& classes);
  // A decoder positioned at the root, or nullptr when `data` is not JSON.
  static std::unique_ptr<JSONDecoder> initWithResponse(std::string_view data,
                                                       KeyedCodingClasses classes);

  // Objects found under the JSON key `alias` are made of the listed class `class_name`.
  void addAlias(std::string alias, std::string class_name);
  // The value on top of the stack, decoded.
  CodingValue decodeObject();

  CodingValue decodeObjectForKey(std::string_view key) override;
  bool decodeBoolForKey(std::string_view key) override;
  int32_t decodeIntForKey(std::string_view key) override;
  double decodeDoubleForKey(std::string_view key) override;
  float decodeFloatForKey(std::string_view key) override;

 private:
  JSONDecoder(platform::foundation::Json root, KeyedCodingClasses classes);

  CodingValue decodeArrayOfClass(const std::string* class_name);
  CodingValue decodeArrayOfPrimitives();
  CodingValue decodeHibernateProxy();
  CodingValue decodeDate();
  static CodingValue decodeFoundationObject(const platform::foundation::Json& value);
  void pushObject(const platform::foundation::Json* value, std::string id);
  void pop();
  const platform::foundation::Json* topJsonObject() const;
  std::string topJsonObjectId() const;
  // The listed class name for a JSON key: its alias, else the key capitalized; nullptr for none.
  const std::string* getClassForKey(std::string_view key) const;
  bool isObjectForUnknownClass(const platform::foundation::Json& value) const;
  // The field `key` of the object on top of the stack, or nullptr.
  const platform::foundation::Json* Field(std::string_view key) const;
  CodingValue Instantiate(const std::string& class_name);

  const platform::foundation::Json root_;
  const KeyedCodingClasses classes_;
  std::vector<const platform::foundation::Json*> json_object_stack_;
  std::vector<std::string> object_id_stack_;
  std::map<std::string, std::string, std::less<>> mapping_classes_;
};
