// D-Bus values and messages as plain data.
//
// Callers build arguments and read replies and signals as these values; the
// connection marshals them on its own strand, so no sd-bus object ever leaves
// it. The types are the ones this client speaks: BYTE, BOOLEAN, INT32,
// UINT32, STRING, ARRAY and STRUCT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::platform::dbus {

struct Value;

// An ARRAY. The element signature is stated because an empty array has no
// item to take it from.
struct Array {
  std::string element_signature;
  std::vector<Value> items;
};

// A STRUCT.
struct Struct {
  std::vector<Value> fields;
};

using ValueVariant = std::variant<std::uint8_t, bool, std::int32_t, std::uint32_t, std::string, Array, Struct>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  const ValueVariant& base() const { return *this; }
};

bool operator==(const Value& a, const Value& b);
bool operator==(const Array& a, const Array& b);
bool operator==(const Struct& a, const Struct& b);

// The type signature of a value ("i", "ay", "(iay)") and of a value list.
std::string signature_of(const Value& value);
std::string signature_of(const std::vector<Value>& values);

// A method call to send.
struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// A received method reply or signal.
struct Message {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;  // of the whole body
  // The body; nullopt when it holds a type this client does not decode.
  std::optional<std::vector<Value>> body;
};

// The signals to subscribe to; an empty field matches anything.
struct SignalMatch {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
};

}  // namespace vantrel::platform::dbus
