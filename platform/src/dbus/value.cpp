/*
 * Compares Value trees and derives their D-Bus type signatures. Values compare by their underlying
 * variant, while Arrays also compare their element signature, so two empty arrays of different
 * types differ. SignatureOf maps each alternative to its type code and recurses through Struct
 * fields.
 */
#include "platform/src/dbus/value.hpp"

namespace vantrel::platform::dbus {

bool operator==(const Value& a, const Value& b) { return a.base() == b.base(); }
bool operator==(const Array& a, const Array& b) {
  return a.element_signature == b.element_signature && a.items == b.items;
}
bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }

namespace {
struct SignatureOf {
  std::string operator()(std::uint8_t) const { return "y"; }
  std::string operator()(bool) const { return "b"; }
  std::string operator()(std::int32_t) const { return "i"; }
  std::string operator()(std::uint32_t) const { return "u"; }
  std::string operator()(const std::string&) const { return "s"; }
  // The stored element signature is used and items are never inspected, so an empty array still
  // has a full type, such as "ay".
  std::string operator()(const Array& a) const { return "a" + a.element_signature; }
  std::string operator()(const Struct& s) const { return "(" + signature_of(s.fields) + ")"; }
};
}  // namespace

std::string signature_of(const Value& value) { return std::visit(SignatureOf{}, value.base()); }

std::string signature_of(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) out += signature_of(v);
  return out;
}

}  // namespace vantrel::platform::dbus
