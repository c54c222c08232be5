/*
 * Passes the arguments after the program path to Main with the standard streams.
 */
#include <iostream>

#include "cmd/kivora/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kivora::cli::Main(args, std::cout, std::cerr, kivora::Logger());
}
