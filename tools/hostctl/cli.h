// The hostctl program: command line, signals and terminal set-up around RunConsole.
#pragma once

namespace hostagent::hostctl {

// Returns the exit status.
int Main(int argc, char** argv);

}  // namespace hostagent::hostctl
