// Marshalling between our plain values and sd-bus messages. Internal to the
// connection: call only on the connection's strand.
#pragma once

#include <vector>

#include <systemd/sd-bus.h>

#include "common/error.hpp"
#include "platform/src/dbus/value.hpp"

namespace vantrel::platform::dbus::detail {

// Appends `values` to `m`; a negative errno on failure.
int append_values(sd_bus_message* m, const std::vector<Value>& values);

// The header fields and body of `m`, read from its start.
Message decode_message(sd_bus_message* m);

// An error reply as an error: the D-Bus error name over its message.
Error error_of(const sd_bus_error* e);

}  // namespace vantrel::platform::dbus::detail
