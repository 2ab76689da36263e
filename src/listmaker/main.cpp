// brisko-listmaker <file>: the lists' one-pass sets, made apart from brisko (listmaker::Run),
// which starts it with the request on its standard input and reads its report.
#include <iostream>
#include <string>

#include "listmaker/ListMaker.h"

int main(int argc, char** argv) {
  const bool oneAtATime = argc == 3 && std::string(argv[1]) == listmaker::kOneAtATime;
  if (argc != 2 && !oneAtATime) {
    std::cerr << "usage: " << listmaker::kProgram << " [" << listmaker::kOneAtATime << "] <file of the compiled pieces>\n";
    return 2;
  }
  return listmaker::Run(std::cin, std::cout, argv[argc - 1], oneAtATime);
}
