#pragma once
// Ports for test servers that cannot listen on port 0 themselves (nginx, tinyproxy): the kernel
// picks one that is free now, and the caller starts its server there and tries again with another
// when something else took it meanwhile.

namespace kolvo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago. Fails the current test when none can be had.
int FreePort();

}  // namespace kolvo::testing
