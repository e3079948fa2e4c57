#include <exception>
#include <iostream>

#include "speech/cli/commands.h"

int main(int argc, char** argv) {
  try {
    return speech::cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "speech: " << e.what() << "\n";
    return 1;
  }
}
