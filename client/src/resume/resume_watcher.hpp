// The resume watcher: one empty message on the resume channel for every
// system resume that systemd-logind announces (PrepareForSleep false).
//
// It is a detached actor: nobody joins or stops it. It owns the only sender
// of the resume channel, so the channel closes for the session when the
// watcher ends: it cannot reach the bus, its signal stream ends, or a send
// finds the session gone. It never restarts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"

namespace vantrel::client {

// Starts resume_watcher_task on a strand of its own of the current runtime
// and returns at once; keeps no handle to it.
void spawn_resume_watcher(Sender<Unit> resume_tx);

// The task body: runs watch_system_resume and logs its error, with the
// error's causes, as a WARN line.
boost::asio::awaitable<void> resume_watcher_task(Sender<Unit> resume_tx);

// Connects to the system bus, subscribes to PrepareForSleep and sends one
// message per resume, waiting for room (no signal is read meanwhile).
// Succeeds when the signal stream ends or the receiver is gone; fails with
// the D-Bus client's error when connecting or subscribing fails. Everything,
// `resume_tx` included, is released on return.
boost::asio::awaitable<Result<void>> watch_system_resume(Sender<Unit> resume_tx);

}  // namespace vantrel::client
