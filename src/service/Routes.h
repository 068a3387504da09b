#pragma once

#include <string>

#include "http/Connection.h"
#include "service/Sampler.h"
#include "service/ServerParts.h"
#include "store/Store.h"

namespace ambrel {

// The store's operations on `store` (which must outlive the parts), the sensor script reader
// and `writeToken`; with `sampling` (which must outlive them too), GET /data/now shares its
// runs of the script and its kept readings with the sampler.
[[nodiscard]] ServerParts serviceParts(Store& store, std::string writeToken,
                                       Sampling* sampling = nullptr);

// The whole request handler of the service: the front multiplexer, the router over the route
// table whose handlers call `parts`, and the request counts that GET /metrics shows.
[[nodiscard]] http::Handler makeServiceHandler(ServerParts parts);

}  // namespace ambrel
