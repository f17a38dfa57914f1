// Running an event loop on a thread of its own so that no exception ends it. Every callback on
// such a loop catches its own failure and ends only what it was for; this is the last guard, after
// which the loop goes on.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kwo::http {

// Runs io until its work is done (or it is stopped); onCaught, when given, hears each exception
// that reached the loop itself (and must not throw).
template <class OnCaught>
void RunLoopGuarded(boost::asio::io_context& io, OnCaught&& onCaught) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      onCaught();
    }
  }
}

inline void RunLoopGuarded(boost::asio::io_context& io) {
  RunLoopGuarded(io, [] {});
}

}  // namespace kwo::http
