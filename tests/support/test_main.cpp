// The main of every test program that has no set-up of its own.
#include <gmock/gmock.h>

#include "run_tests.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return orlix_test::run_all_tests();
}
