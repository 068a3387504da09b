#include "Server.h"

int main() { return ambrel::runService(); }
