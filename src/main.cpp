/*
 * Hands control to runService; its result becomes the exit status.
 */
#include "service/Service.h"

int main() {
  return ambrel::runService();
}
