/*
 * Hands over to orlixmail::main, which ends the process itself without returning.
 */
#include "lib/startup.hpp"

int main() {
  return orlixmail::main();
}
