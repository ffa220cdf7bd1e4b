/*
 * Hands every argument after the program name to aviconv::Run.
 */
#include <string>
#include <vector>

#include "aviconv/convert.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return aviconv::Run(args);
}
