// pkg_builder OUT.pkg VERSION ENTRY...
//   dir:PATH            create the folder PATH
//   file:PATH=SOURCE    deliver the bytes of SOURCE as PATH
//   del:PATH            delete the file PATH
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "pkg_builder/pkg_builder.h"

namespace {

bool ReadSource(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Usage() {
  std::cerr << "usage: pkg_builder OUT.pkg VERSION [dir:PATH | file:PATH=SOURCE | del:PATH]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  pkg_builder::Package package;
  package.version = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    pkg_builder::Entry e;
    if (arg.rfind("dir:", 0) == 0) {
      e.kind = 5;
      e.path = arg.substr(4);
    } else if (arg.rfind("del:", 0) == 0) {
      e.kind = 16;
      e.path = arg.substr(4);
    } else if (arg.rfind("file:", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq == std::string::npos) return Usage();
      e.kind = 7;
      e.path = arg.substr(5, eq - 5);
      if (!ReadSource(arg.substr(eq + 1), e.contents)) {
        std::cerr << "can't read " << arg.substr(eq + 1) << "\n";
        return 1;
      }
    } else {
      return Usage();
    }
    if (e.path.empty() || e.path.size() >= pkg_builder::kEntrySize - 16) return Usage();
    package.entries.push_back(std::move(e));
  }
  if (package.entries.size() > 32767) return Usage();
  const std::string bytes = pkg_builder::Build(package);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "can't write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
