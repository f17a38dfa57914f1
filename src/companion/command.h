// `kwo client-scannerd`: the local wallet companion. Start-up: options (-h 0, a bad option 2),
// the ML-KEM self-check of the lattice library (status 1 without a listener when it fails), the
// server object, the listener, the listening line, then serving until the process is ended.
#pragma once

#include <span>
#include <string>

#include "http/server.h"

namespace kwo::companion {

int runClientScannerD(std::span<const std::string> args);

// The settings the companion's HTTP server runs with.
http::Options serverOptions();

}  // namespace kwo::companion
