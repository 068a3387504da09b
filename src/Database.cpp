#include "Database.h"

namespace ambrel {

Status InitDb(const DbSettings& /*settings*/) {
  return {};
}

void CloseDb() {}

}  // namespace ambrel
