#include "tools/hostctl/cli.h"

int main(int argc, char** argv) {
  return hostagent::hostctl::Main(argc, argv);
}
