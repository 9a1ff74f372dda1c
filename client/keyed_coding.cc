/*
 * Builds CodingValue instances and compares them. Each factory sets the kind tag and fills only
 * the member that matches it. Members that do not match the kind keep their defaults, and
 * operator== ignores them because it compares only the member chosen by the shared kind.
 */
#include "client/keyed_coding.h"

#include <utility>

CodingValue CodingValue::FromJson(platform::foundation::Json json) {
  CodingValue value;
  value.kind = Kind::kJson;
  value.json = std::move(json);
  return value;
}

CodingValue CodingValue::FromBytes(std::string bytes) {
  CodingValue value;
  value.kind = Kind::kBytes;
  value.bytes = std::move(bytes);
  return value;
}

CodingValue CodingValue::FromDate(Date date) {
  CodingValue value;
  value.kind = Kind::kDate;
  value.date = date;
  return value;
}

CodingValue CodingValue::FromSet(std::vector<CodingValue> members) {
  CodingValue value;
  value.kind = Kind::kSet;
  value.members = std::move(members);
  return value;
}

CodingValue CodingValue::FromArray(std::vector<CodingValue> members) {
  CodingValue value;
  value.kind = Kind::kArray;
  value.members = std::move(members);
  return value;
}

CodingValue CodingValue::FromObject(std::shared_ptr<KeyedCoding> object) {
  CodingValue value;
  // A null pointer leaves the value at kNone, so is_none() reports it and no kObject value ever
  // carries an empty pointer.
  if (!object) return value;
  value.kind = Kind::kObject;
  value.object = std::move(object);
  return value;
}

bool operator==(const CodingValue& a, const CodingValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case CodingValue::Kind::kNone:
      return true;
    case CodingValue::Kind::kJson:
      return a.json == b.json;
    case CodingValue::Kind::kBytes:
      return a.bytes == b.bytes;
    case CodingValue::Kind::kDate:
      return a.date == b.date;
    case CodingValue::Kind::kSet:
    // Sets and arrays both compare their members pairwise in stored order, recursing through this
    // operator.
    case CodingValue::Kind::kArray:
      return a.members == b.members;
    case CodingValue::Kind::kObject:
      // Compares pointer identity, not the objects' fields.
      return a.object == b.object;
  }
  // Reached only for a kind value outside the enumerators.
  return false;
}
