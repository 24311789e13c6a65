// The TLS library, set up once, the first time a session is wanted.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hostagent::tls {

// Initialises the library without reading any configuration file, so that no engine or
// provider module is ever loaded from disk: the built-in default provider serves every
// algorithm. Safe from any thread; later calls do nothing.
Error InitLibrary();

// The reason text of the oldest queued library error, or `fallback` if none is queued; clears
// the calling thread's error queue.
std::string TakeLibraryError(const std::string& fallback);

}  // namespace hostagent::tls
