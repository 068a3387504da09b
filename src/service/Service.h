#pragma once

namespace ambrel {

// The process: reads the settings, opens the store and hands it to the route handlers, the
// sampler and the rollup keeper, prints the listening line ("Listening on port 8001..." with
// the port of the settings) and serves HTTP until serving fails; then logs the failure and ends
// the process with status 1. Returns exit status 2 for bad settings, 0 when the store cannot be
// opened.
int runService();

}  // namespace ambrel
