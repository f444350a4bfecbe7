/*
 * Hands the command line to run and turns a returned error into one stderr line and exit status 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, so the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zelvora::Error err =
      zelvora::app::run(args, std::cout, std::cerr, zelvora::NewFdSink(2));
  if (err) {
    std::cout.flush();
    std::cerr << ("zelvora: " + err.text() + "\n");  // one write
    return 1;
  }
  return 0;
}
