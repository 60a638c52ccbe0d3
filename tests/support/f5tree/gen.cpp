// f5tree-gen FOLDER [NAME...]: writes the named Format5 fixture states (all of them without names) as
// FOLDER/<name>.state.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "f5tree.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: f5tree-gen FOLDER [NAME...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<std::string> names(argv + 2, argv + argc);
  if (names.empty()) names = f5tree::stateNames();
  for (const std::string& name : names) {
    try {
      f5tree::buildState(name)->save(folder + "/" + name + ".state");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "f5tree-gen: %s: %s\n", name.c_str(), e.what());
      return 1;
    }
  }
  return 0;
}
