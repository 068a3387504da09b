#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/Service.h"
#include "support/TempDir.h"

namespace ambrel::testing {

// A fixture for tests of the real binary whose readings are only those the test stores: the
// service runs in `Work` with a PATH of the empty `Bin`, so its sampler finds no sensor script.
class SensorlessServiceTest : public ::testing::Test {
 protected:
  [[nodiscard]] ServiceOptions options(const std::map<std::string, std::string>& dbEnv) const {
    ServiceOptions options{.WorkDir = Work.Path, .Env = dbEnv};
    options.Env["PATH"] = Bin.Path;
    return options;
  }

  TempDir Work;
  TempDir Bin;
};

}  // namespace ambrel::testing
