// brisko-listmaker <file>: the lists' one-pass sets, made apart from brisko (listmaker::Run),
// which starts it with the request on its standard input and reads its report.
#include <iostream>

#include "listmaker/ListMaker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << listmaker::kProgram << " <file of the compiled pieces>\n";
    return 2;
  }
  return listmaker::Run(std::cin, std::cout, argv[1]);
}
