/*
 * Converts between Value trees and the contents of sd-bus messages. Appending visits each Value
 * alternative and passes it with its D-Bus type code; arrays and structs open a container, append
 * each item through append_one and close it. Reading runs the other way: read_sequence peeks the
 * next type, read_one dispatches on its code, and containers are entered, read recursively and
 * exited. Every step stops at the first negative errno from sd-bus and returns it unchanged.
 */
#include "platform/src/dbus/codec.hpp"

#include <cerrno>
#include <string>

namespace vantrel::platform::dbus::detail {
namespace {

// Declared ahead because Appender::container recurses through it.
int append_one(sd_bus_message* m, const Value& value);

struct Appender {
  sd_bus_message* m;
  int operator()(std::uint8_t x) const { return sd_bus_message_append_basic(m, 'y', &x); }
  int operator()(bool x) const {
    // sd-bus carries a D-Bus boolean in an int, so the bool is widened first.
    int b = x ? 1 : 0;
    return sd_bus_message_append_basic(m, 'b', &b);
  }
  int operator()(std::int32_t x) const { return sd_bus_message_append_basic(m, 'i', &x); }
  int operator()(std::uint32_t x) const { return sd_bus_message_append_basic(m, 'u', &x); }
  // For 's' the string pointer itself is passed, not its address.
  int operator()(const std::string& x) const { return sd_bus_message_append_basic(m, 's', x.c_str()); }
  int operator()(const Array& a) const { return container('a', a.element_signature, a.items); }
  int operator()(const Struct& s) const { return container('r', signature_of(s.fields), s.fields); }

  // Returns the first negative result from opening, any item or closing; otherwise the result of
  // closing.
  int container(char type, const std::string& contents, const std::vector<Value>& items) const {
    int r = sd_bus_message_open_container(m, type, contents.c_str());
    if (r < 0) return r;
    for (const auto& item : items) {
      if ((r = append_one(m, item)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
  }
};

int append_one(sd_bus_message* m, const Value& value) { return std::visit(Appender{m}, value.base()); }

int read_sequence(sd_bus_message* m, std::vector<Value>& out);

template <class T>
int read_basic(sd_bus_message* m, char type, Value& out) {
  // Zero-initialised, and `out` is assigned only on success, so a failed read leaves it unchanged.
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r >= 0) out = v;
  return r;
}

int read_container(sd_bus_message* m, char type, const std::string& contents, std::vector<Value>& items) {
  int r = sd_bus_message_enter_container(m, type, contents.c_str());
  if (r < 0) return r;
  if ((r = read_sequence(m, items)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Only the codes y, i, u, b, s, a and r are handled; any other, such as a variant, yields
// -EOPNOTSUPP and aborts the whole read.
int read_one(sd_bus_message* m, char type, const std::string& contents, Value& out) {
  switch (type) {
    case 'y': return read_basic<std::uint8_t>(m, 'y', out);
    case 'i': return read_basic<std::int32_t>(m, 'i', out);
    case 'u': return read_basic<std::uint32_t>(m, 'u', out);
    case 'b': {
      int b = 0;
      int r = sd_bus_message_read_basic(m, 'b', &b);
      if (r >= 0) out = b != 0;
      return r;
    }
    case 's': {
      const char* s = nullptr;
      int r = sd_bus_message_read_basic(m, 's', &s);
      // A null string from sd-bus becomes an empty string.
      if (r >= 0) out = std::string(s ? s : "");
      return r;
    }
    case 'a': {
      // The array keeps its element signature, so an empty array can be appended back with the
      // same type.
      Array a{contents, {}};
      int r = read_container(m, 'a', contents, a.items);
      if (r >= 0) out = std::move(a);
      return r;
    }
    case 'r': {
      Struct s;
      int r = read_container(m, 'r', contents, s.fields);
      if (r >= 0) out = std::move(s);
      return r;
    }
    default: return -EOPNOTSUPP;
  }
}

// Reads values until the end of the current container (or body).
int read_sequence(sd_bus_message* m, std::vector<Value>& out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // Peek returns 0 at the end of the current container or body, which ends the loop with 0.
    if (r <= 0) return r;
    Value v;
    // Basic types report no contents signature, which becomes an empty string.
    if ((r = read_one(m, type, contents ? contents : "", v)) < 0) return r;
    out.push_back(std::move(v));
  }
}

std::string text(const char* s) { return s ? s : ""; }

}  // namespace

// Values appended before a failure stay in `m`.
int append_values(sd_bus_message* m, const std::vector<Value>& values) {
  for (const auto& v : values) {
    if (int r = append_one(m, v); r < 0) return r;
  }
  return 0;
}

// The header fields are read before the body; a field that is absent becomes an empty string.
Message decode_message(sd_bus_message* m) {
  Message msg{text(sd_bus_message_get_sender(m)),       text(sd_bus_message_get_path(m)),
              text(sd_bus_message_get_interface(m)),    text(sd_bus_message_get_member(m)),
              text(sd_bus_message_get_signature(m, 1)), std::nullopt};
  // Another subscriber may have read this message already.
  if (sd_bus_message_rewind(m, 1) < 0) return msg;
  std::vector<Value> body;
  // The body stays nullopt when rewinding or reading fails, so callers can tell an unreadable body
  // from an empty one.
  if (read_sequence(m, body) >= 0) msg.body = std::move(body);
  return msg;
}

Error error_of(const sd_bus_error* e) {
  std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
  // With no message, or an empty one, the error is the name alone; otherwise the message comes
  // first, with the name as its context.
  if (!e || !e->message || !*e->message) return Error(std::move(name));
  return Error(e->message).context(std::move(name));
}

}  // namespace vantrel::platform::dbus::detail
